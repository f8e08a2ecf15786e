/*
 * Decides which folder may serve as the data root and keeps other paths inside it. Paths are first
 * compared as cleaned text and then again with their links resolved, because a path that looks
 * confined can still lead out through a link. prepareRoot runs the whole sequence for the root
 * itself: choose, compare, resolve, create. profileDataPath repeats the resolved comparison for
 * one profile's folder, while sameResolvedPath is the stricter check that accepts no link at all.
 */
#include "core/data_root.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/ids.h"
#include "internal/platform/app_folders.h"
#include "internal/platform/paths.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// A checkout's top holds services/agent/CMakeLists.txt declaring the agent's own executable.
constexpr const char* kManifest = "services/agent/CMakeLists.txt";
// Left open after the name, so the source files may follow it in the manifest.
constexpr std::string_view kAgentDeclaration = "add_executable(halvestra-agent";

// Lexical clean: "." and ".." taken out, separators collapsed, no trailing separator.
std::string cleanPath(std::string_view path) {
  // lexically_normal keeps a trailing separator ("/a/b/" stays so), hence the loop below; its size
  // test leaves "/" itself alone.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  // System calls end a path at the first NUL, so the path checked here and the one opened later
  // would differ.
  if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  // An empty path is not absolute and ends up as the working directory.
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  auto wd = platform::workingDirectory();
  if (!wd) return fail(wd.error());
  return cleanPath((fs::path(*wd) / fs::path(path)).string());
}

std::string joinPath(std::string_view base, std::string_view rest) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

bool declaresAgent(const std::string& manifest) {
  // Only a plain file is read: a FIFO would block the start, and a read error (a directory)
  // would throw out of the stream iterator.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(manifest, ec)) || ec) return false;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().find(kAgentDeclaration) != std::string::npos;
}

}  // namespace

// Takes the path relative to the base and looks at its first component: "/a/b/c" in "/a/b" gives
// "c" and passes, "/a/bc" gives "../bc" and fails. Whole components are compared, so a folder
// named "..x" is still inside.
bool within(std::string_view path, std::string_view base) {
  const fs::path rel = fs::path(cleanPath(path)).lexically_relative(fs::path(cleanPath(base)));
  // An absolute path and a relative one have no relative form, which shows as an empty result.
  if (rel.empty() || rel.is_absolute()) return false;
  const auto first = rel.begin();
  return *first != "..";
}

Result<std::string> resolvedPath(std::string_view path) {
  auto abs = absolutePath(path);
  if (!abs) return fail(abs.error());
  std::string candidate = *abs;
  std::vector<std::string> removed;  // components taken off, last first
  // Climbs until something exists, resolves that, and puts the removed names back. With /r/link
  // pointing to /r/real, "/r/link/x/y" removes "y" and "x" and comes back as "/r/real/x/y".
  for (;;) {
    auto exists = platform::pathExists(candidate);
    // A failed lookup is returned and not taken for a missing component; climbing past it could
    // hide where the path really leads.
    if (!exists) return fail(exists.error());
    if (*exists) {
      auto resolved = platform::resolveLinks(candidate);
      if (!resolved) return fail(resolved.error());
      std::string out = *resolved;
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) out = joinPath(out, *it);
      return out;
    }
    if (candidate == "/") return fail(*abs + " does not exist");
    const size_t slash = candidate.find_last_of('/');
    removed.push_back(candidate.substr(slash + 1));
    // The parent of "/x" is "/"; the plain substr would give an empty string.
    candidate = slash == 0 ? "/" : candidate.substr(0, slash);
  }
}

Error linkRedirectError() { return Error("directory redirects through a link"); }

Result<void> sameResolvedPath(std::string_view path) {
  auto abs = absolutePath(path);
  if (!abs) return fail(abs.error());
  std::string candidate = cleanPath(*abs);
  for (;;) {
    auto kind = platform::pathKind(candidate);
    if (!kind) return fail(kind.error());
    if (*kind == platform::PathKind::Link) return fail(linkRedirectError());
    if (candidate == "/") return {};
    const size_t slash = candidate.find_last_of('/');
    candidate = slash == 0 ? "/" : candidate.substr(0, slash);
  }
}

Result<std::string> userDataRoot() {
  auto folder = platform::userAppDataFolder();
  if (!folder) return fail(wrap(folder.error(), "no default data root"));
  return joinPath(*folder, "Halvestra");
}

// The nearest folder with a matching manifest wins, from the working directory upward. An
// unreadable working directory counts as no checkout.
std::string workspaceRuntime() {
  auto wd = platform::workingDirectory();
  if (!wd) return {};
  std::string dir = cleanPath(*wd);
  for (;;) {
    if (declaresAgent(joinPath(dir, kManifest))) return joinPath(dir, ".runtime");
    if (dir == "/") return {};
    const size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

Result<std::string> prepareRoot(std::string_view requested) {
  // Looked up even for an explicit request, so without a default root every request is refused.
  auto defaultRoot = userDataRoot();
  if (!defaultRoot) return fail(defaultRoot.error());

  std::string root;
  if (requested.empty()) {
    root = *defaultRoot;
  } else {
    auto abs = absolutePath(requested);
    if (!abs) return fail(wrap(abs.error(), "make data root absolute"));
    root = *abs;
  }

  // The default root comes first, and the order matters: a linked boundary that contains the root
  // ends the search with a refusal.
  std::vector<std::string> boundaries{*defaultRoot};
  if (std::string runtime = workspaceRuntime(); !runtime.empty()) boundaries.push_back(std::move(runtime));

  bool accepted = false;
  for (const std::string& boundary : boundaries) {
    // A boundary that does not contain the root as text is skipped before its links are examined.
    if (!within(root, boundary)) continue;
    auto resolvedRoot = resolvedPath(root);
    if (!resolvedRoot) return fail(wrap(resolvedRoot.error(), "resolve data root"));
    auto resolvedBoundary = resolvedPath(boundary);
    if (!resolvedBoundary) return fail(wrap(resolvedBoundary.error(), "resolve data root boundary"));
    // A boundary reached through a link could be redirected anywhere; refuse outright rather
    // than try the next boundary.
    if (!platform::samePathText(cleanPath(*resolvedBoundary), cleanPath(boundary))) {
      return fail("data root boundary " + boundary + " passes through a link");
    }
    // Catches a root such as <boundary>/away/x where "away" is a link leading outside; a link that
    // stays inside the boundary passes.
    if (within(*resolvedRoot, *resolvedBoundary)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return fail("data root " + root + " is outside the allowed folders");

  // Creation comes after all checks, so a refused request leaves no folders behind.
  if (auto made = platform::createPrivateDirectories(root); !made) {
    return fail(wrap(made.error(), "create data root"));
  }
  return root;
}

Result<RootLock> lockRoot(const std::string& lockPath) {
  auto lock = platform::lockFile(lockPath);
  if (!lock) return fail(lock.error());
  return RootLock(std::move(*lock));
}

Result<std::string> profileDataPath(std::string_view dataRoot, std::string_view profileId) {
  // Checked before the id enters a path, so separators and ".." never reach the join.
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  const std::string joined = joinPath(joinPath(joinPath(dataRoot, "profiles"), profileId), "user-data");
  auto resolved = resolvedPath(joined);
  if (!resolved) return fail(resolved.error());
  auto resolvedRoot = resolvedPath(dataRoot);
  if (!resolvedRoot) return fail(resolvedRoot.error());
  if (!within(*resolved, *resolvedRoot)) return fail("profile path escapes data root");
  // Returns the unresolved path; the resolved form serves only the comparison.
  return joined;
}

}  // namespace halvestra
