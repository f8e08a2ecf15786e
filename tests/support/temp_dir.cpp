#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace halvestra::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halvestra-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  // Canonical, so that tests comparing paths the agent prints see the same text.
  path_ = std::filesystem::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // remove_all does not follow symbolic links, so a link a test made to elsewhere stays safe.
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    TempDir gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

std::string TempDir::join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace halvestra::testing
