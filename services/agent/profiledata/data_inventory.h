// Which kinds of browser data a closed profile holds, told by the presence of fixed Chromium
// locations below user-data/Default; no file is opened and the answer never claims to be
// complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra {

struct dataCategoryPresence {
  std::string category;
  bool storageDetected = false;
  int64_t recognizedLocations = 0;

  template <class F>
  void fields(F&& f) {
    f("category", category);
    f("storageDetected", storageDetected);
    f("recognizedLocations", recognizedLocations);
  }
};

struct profileDataInventory {
  std::string profileId;
  std::string browser;
  std::string coverage;
  bool complete = false;
  bool profileDataPresent = false;
  std::vector<dataCategoryPresence> categories;

  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("browser", browser);
    f("coverage", coverage);
    f("complete", complete);
    f("profileDataPresent", profileDataPresent);
    f("categories", categories);
  }
};

}  // namespace halvestra
