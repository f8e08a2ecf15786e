/*
 * Reads a kernel manifest from raw bytes and gives back a filled structure only when every rule
 * holds. The bytes are measured and hashed before the JSON reader sees them, then the shape of the
 * document is checked, then the types while values are copied, and last the meaning: build, paths,
 * sizes and digests. Later steps rely on earlier ones, for example by dereferencing members that
 * the shape checks have found, so the order must be kept. Failures pass through bad() and
 * kernelUnverified, which give them one public error and keep the reason as its cause.
 */
#include "browsers/kernel_manifest.h"

#include <set>

#include "browsers/kernel_digest.h"
#include "internal/base/json.h"

namespace halvestra {

namespace {

// The same text for every cause. It asks the user to keep the files and reinstall a verified
// kernel, and says that no other browser path will be used instead; the rule that failed is told
// by the wrapped cause.
constexpr const char* unverifiedMessage =
    "配套 Chromium 内核文件、目录身份或沙箱访问权限未完整确认；请保留原文件并重新安装已验证的内核，不会改用任意浏览器路径";

// Folds ASCII letters only and does not depend on the locale. The bytes of other UTF-8 characters
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only the part before the first dot counts, in any letter case: "aux.dll" gives AUX and is
// reserved, while "console.dll" gives CONSOLE and is not. The numbered names need exactly four
// characters, so "Lpt0" is reserved and "COM10" is not.
bool reservedDeviceName(std::string_view component) {
  std::string stem = upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Every object of the document names each member once.
bool uniqueMembers(const json::Value& v) {
  if (v.isArray()) {
    for (const auto& item : v.items())
      if (!uniqueMembers(item)) return false;
  } else if (v.isObject()) {
    // A new set for each object, so the same name may appear in different objects, as "path" does
    // in every file entry. The views point into the document, which outlives the walk.
    std::set<std::string_view> seen;
    for (const auto& [name, value] : v.members()) {
      if (!seen.insert(name).second) return false;
      if (!uniqueMembers(value)) return false;
    }
  }
  return true;
}

// Lower-case digits are refused too, so a digest has one spelling and can be compared as plain
// text.
bool isUpperHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Callers that return another Result type take the error out with .error() and wrap it again with
// fail.
Result<void> bad(const std::string& why) { return fail(kernelUnverified("kernel manifest: " + why)); }

}  // namespace

Error kernelUnverified(std::string_view cause) { return kernelUnverified(Error(std::string(cause))); }

Error kernelUnverified(const Error& cause) {
  return wrapBoth(Error::fromApi({422, "bundled_kernel_unverified", unverifiedMessage}), cause);
}

// Without built-in pins both fields are empty, and the parser refuses an empty expected build.
kernelBuild builtInKernelBuild() { return {builtInKernelPins().sourceCommit, builtInKernelPins().version}; }

std::string kernelSHA256Hex(std::string_view bytes) {
  kernelSHA256 h;
  h.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return h.finishHex();
}

bool validKernelRelativePath(std::string_view path) {
  // The limit counts bytes, not characters.
  if (path.empty() || path.size() > 1024 || !json::isValidUtf8(path)) return false;
  for (char c : path)
    if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == '\0' ||
        c == '\r' || c == '\n')
      return false;
  if (path.front() == '/') return false;
  size_t components = 0;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Counted before the component is examined, so 32 components pass and the 33rd fails.
    if (++components > 32) return false;
    // An empty part covers "a//b" and the trailing slash of "a/b/". Refusing a final dot also
    // refuses "." and "..", which is what keeps a path from climbing.
    if (part.empty() || part.back() == '.' || part.back() == ' ') return false;
    // Unsigned on purpose: with a signed char the bytes of a non-ASCII character would be negative
    // and fail the test for control characters.
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f) return false;
    if (reservedDeviceName(part)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

Result<bundledKernelManifest> parseBundledKernelManifest(std::string_view bytes, std::string_view pinnedDigest,
                                                         const kernelBuild& expected) {
  // The size is bounded before any hashing or parsing is done.
  if (bytes.empty() || bytes.size() > kernelManifestMaxBytes || !json::isValidUtf8(bytes))
    return fail(bad("size or encoding").error());
  // The comparison is exact and the computed digest is in upper case, so a pin in lower case does
  // not match. An absent pin fails on its length.
  if (pinnedDigest.size() != 64 || kernelSHA256Hex(bytes) != pinnedDigest) return fail(bad("digest differs from the pinned one").error());

  // No value deeper than 8 levels below the top; the reader keeps every repeated member, so the
  // uniqueness walk sees them all.
  auto doc = json::parse(bytes, {.maxDepth = 8});
  if (!doc) return fail(bad(doc.error().message()).error());
  if (!uniqueMembers(*doc)) return fail(bad("a repeated member").error());
  // Eight members, none repeated and each of the eight names below found, together mean that there
  // is no unknown member.
  if (!doc->isObject() || doc->members().size() != 8) return fail(bad("not an object of eight members").error());
  static const char* names[] = {"format", "id", "version", "sourceCommit", "platform", "componentBuild", "entrypoint", "files"};
  for (const char* n : names)
    if (!doc->find(n)) return fail(bad(std::string("missing member ") + n).error());
  if (!doc->find("componentBuild")->isBool()) return fail(bad("componentBuild is not a literal").error());
  const json::Value& files = *doc->find("files");
  if (!files.isArray()) return fail(bad("files is not a list").error());
  // Three members with these three names, already known to be unique, leave no room for a fourth.
  for (const auto& f : files.items()) {
    if (!f.isObject() || f.members().size() != 3 || !f.find("path") || !f.find("bytes") || !f.find("sha256"))
      return fail(bad("a file entry is not path, bytes and sha256").error());
  }

  bundledKernelManifest m;
  // Dereferences the member without a null check, which the search for all eight names above makes
  // possible.
  auto text = [&](const char* name, std::string& out) -> bool {
    const json::Value* v = doc->find(name);
    if (!v->isString()) return false;
    out = v->asString();
    return true;
  };
  auto format = doc->find("format")->isNumber() ? doc->find("format")->asInt64() : std::nullopt;
  if (!format || !text("id", m.ID) || !text("version", m.Version) || !text("sourceCommit", m.SourceCommit) ||
      !text("platform", m.Platform) || !text("entrypoint", m.Entrypoint))
    return fail(bad("a member of the wrong type").error());
  m.Format = *format;
  m.ComponentBuild = doc->find("componentBuild")->asBool();
  for (const auto& f : files.items()) {
    bundledKernelFile file;
    const json::Value* p = f.find("path");
    const json::Value* b = f.find("bytes");
    const json::Value* h = f.find("sha256");
    auto n = b->isNumber() ? b->asInt64() : std::nullopt;
    if (!p->isString() || !n || !h->isString()) return fail(bad("a file entry of the wrong type").error());
    file.Path = p->asString();
    file.Bytes = *n;
    file.SHA256 = h->asString();
    m.Files.push_back(std::move(file));
  }

  // The tests for empty expected values matter: without them a manifest with an empty version and
  // commit would equal the build of an agent without pins.
  if (m.Format != 1 || m.ID != kernelBuildID || m.Version != expected.version || expected.version.empty() ||
      m.SourceCommit != expected.sourceCommit || expected.sourceCommit.empty() || m.Platform != kernelPlatform ||
      m.Entrypoint != kernelEntrypoint || m.ComponentBuild)
    return fail(bad("not the expected build").error());
  if (m.Files.empty() || m.Files.size() > kernelMaxFiles) return fail(bad("file count out of range").error());

  // Starts with the manifest's own name, already in lower case, so that no entry can list it.
  // Paths are folded before insertion, so "chrome" and "Chrome" collide.
  std::set<std::string> taken{kernelManifestName};
  uint64_t sum = 0;
  bool entrypoint = false;
  for (const auto& f : m.Files) {
    if (!validKernelRelativePath(f.Path)) return fail(bad("bad path " + f.Path).error());
    if (!taken.insert(lower(f.Path)).second) return fail(bad("repeated path " + f.Path).error());
    // A negative size reads as a huge unsigned one and fails here.
    if (static_cast<uint64_t>(f.Bytes) > static_cast<uint64_t>(kernelFileMaxBytes)) return fail(bad("file too large").error());
    if (!isUpperHex64(f.SHA256)) return fail(bad("bad digest of " + f.Path).error());
    // Cannot overflow: each size is at most 512 MiB and the total is checked after every addition.
    sum += static_cast<uint64_t>(f.Bytes);
    if (sum > kernelTreeMaxBytes) return fail(bad("tree too large").error());
    // The name must match in exact case and the file must not be empty; "Chrome" or a zero-byte
    // "chrome" does not count.
    if (f.Path == m.Entrypoint && f.Bytes > 0) entrypoint = true;
  }
  if (!entrypoint) return fail(bad("no entrypoint").error());
  return m;
}

}  // namespace halvestra
