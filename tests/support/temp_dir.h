// A fresh temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace halvestra::testing {

class TempDir {
 public:
  // Creates a new directory (mode 0700) under $TMPDIR, or /tmp. Throws std::runtime_error when
  // that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace halvestra::testing
