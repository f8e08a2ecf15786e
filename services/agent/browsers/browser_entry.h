// The browser runtime entry: one browser a profile may run with, as discovery, the trust check
// and the launch pass it along.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace halvestra {

struct Browser {
  std::string ID;       // "edge", "chrome" or "chromium" (the paired kernel)
  std::string Name;     // the product name the executable reports, or the fixed name
  std::string Path;     // the executable; empty when unavailable
  bool Available = false;  // true only for an entry that passed the trust check
  std::string Version;  // four-part product version; empty when unavailable

  template <class F>
  void fields(F&& f) {
    f("id", ID);
    f("name", Name);
    f("path", Path);
    f("available", Available);
    f("version", Version, json::omitEmpty);
  }
};

}  // namespace halvestra
