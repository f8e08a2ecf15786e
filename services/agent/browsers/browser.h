// The browser entry shared by the browser families: an installed browser proven by its package
// records, or the paired kernel's entry.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace halvestra {

struct Browser {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Available = false;
  std::string Version;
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
