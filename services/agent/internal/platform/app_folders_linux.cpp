/*
 * Picks the per-user data folder from environment variables in a fixed order. The first usable one
 * goes to absoluteClean, whose failure is returned without trying the next variable.
 */
#include "internal/platform/app_folders.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/platform/paths.h"

namespace halvestra::platform {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the next candidate gets its turn.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Result<std::string> absoluteClean(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    auto wd = workingDirectory();
    if (!wd) return fail(wrap(wd.error(), "make application data folder absolute"));
    p = std::filesystem::path(*wd) / p;
  }
  // lexically_normal keeps a trailing slash: "/data/x/../app/" becomes "/data/app/", and the loop
  // below makes it "/data/app".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<std::string> userAppDataFolder() {
  if (auto v = variable("LOCALAPPDATA")) return absoluteClean(*v);
  if (auto v = variable("APPDATA")) return absoluteClean(*v);
  // The XDG base directory rules ignore a relative XDG_DATA_HOME.
  if (auto v = variable("XDG_DATA_HOME"); v && v->front() == '/') return absoluteClean(*v);
  if (auto home = variable("HOME")) return absoluteClean(*home + "/.local/share");
  return fail("no application data folder: LOCALAPPDATA, APPDATA and HOME are all unset");
}

}  // namespace halvestra::platform
