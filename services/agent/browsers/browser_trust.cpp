/*
 * Proves that a file on disk is the installed browser a caller selected, and searches fixed places
 * for such browsers. A check holds the file open, has the package records inspected through that
 * descriptor, matches package, path and id against one table, and then cuts and parses the
 * package's version. Discovery walks the same table and asks an inspection about each path, so the
 * table rules both what is tried and what is accepted. No result is stored here, so each call
 * makes the check again.
 */
#include "browsers/browser_trust.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

namespace halvestra {
namespace {

// Set on a context derived from the caller's, so an earlier deadline or a cancel there still ends
// the inspection first.
constexpr auto kInspectionLimit = std::chrono::seconds(12);

// The row order is the search order: for "chrome", Google's own package is tried before Chromium,
// which is reported under the same id and product name.
constexpr browserCandidate kCandidates[] = {
    {"edge", "/opt/microsoft/msedge/msedge", "microsoft-edge-stable", "Microsoft Edge"},
    {"chrome", "/opt/google/chrome/chrome", "google-chrome-stable", "Google Chrome"},
    {"chrome", "/usr/lib/chromium/chromium", "chromium", "Google Chrome"},
};

Error unavailable() { return Error("browser executable unavailable"); }

}  // namespace

std::span<const browserCandidate> browserCandidates() { return kCandidates; }

std::string_view browserFixedName(std::string_view id) {
  if (id == "edge") return "Microsoft Edge";
  if (id == "chrome") return "Google Chrome";
  return {};
}

// Dots are counted before anything is split, so the loop can rely on finding four parts.
// "120.0.6099" has two dots, hence three parts, and is refused without a look at its digits.
Result<BrowserVersion> parseBrowserVersion(std::string_view text) {
  BrowserVersion out{};
  size_t parts = 1;
  for (char c : text) parts += c == '.';
  if (parts != 4 || text.size() > 64) return fail("invalid four-part browser version");
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    // After the last part this lies one past the end of the text, but the loop stops before substr
    // could be called with it.
    at = end + 1;
    // A lone "0" passes and "01" does not, so each version has a single spelling.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return fail("invalid browser version component");
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return fail("invalid browser version component");
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so the value multiplied next is at most 4294967295 and the
      // product always fits into 64 bits.
      if (value > 0xffffffffULL) return fail("invalid browser version component");
    }
    out[i] = static_cast<uint32_t>(value);
  }
  if (out[0] == 0) return fail("browser major version is missing");
  return out;
}

int compareBrowserVersions(const BrowserVersion& a, const BrowserVersion& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The epoch ends at the first colon and the revision starts at the last dash, since an upstream
// version may hold dashes itself. "1:156.0.8078.149-1~deb12u1" first loses "1:" and then
// "-1~deb12u1", leaving "156.0.8078.149".
std::string upstreamVersion(std::string_view packageVersion) {
  if (const size_t colon = packageVersion.find(':'); colon != std::string_view::npos) {
    packageVersion.remove_prefix(colon + 1);
  }
  if (const size_t dash = packageVersion.rfind('-'); dash != std::string_view::npos) {
    packageVersion = packageVersion.substr(0, dash);
  }
  return std::string(packageVersion);
}

Result<Browser> inspectTrustedBrowserHeld(const Context& ctx, const HeldExecutable& executable, const std::string& id,
                                          ExecutableIdentity* identity, const platform::PackageRecords& records) {
  const std::string& path = executable.path();
  auto [bounded, cancel] = withTimeout(ctx, kInspectionLimit);
  auto report = platform::inspectPackagedFile(bounded, executable.fd(), path, records);
  cancel();
  if (!report) return fail(wrap(report.error(), "browser signature/version inspection failed"));
  if (report->status != "Valid") return fail("browser signature invalid");
  // The package, the path and the selected id must be exactly one candidate: a package whose
  // name merely contains a candidate's, or the right package's other files, prove nothing.
  const browserCandidate* match = nullptr;
  for (const browserCandidate& c : kCandidates) {
    if (c.id == id && c.path == path && c.package == report->package) match = &c;
  }
  if (match == nullptr) return fail("browser product does not match selection");
  const std::string version = upstreamVersion(report->version);
  if (auto v = parseBrowserVersion(version); !v) return fail(v.error());
  // Written only after the last refusal, so a failed check leaves the caller's identity as it was.
  if (identity != nullptr) {
    const platform::FileIdentity& f = report->identity;
    *identity = ExecutableIdentity{f.device, f.inode, f.size, f.mtimeSeconds, f.mtimeNanoseconds};
  }
  return Browser{id, std::string(match->product), path, true, version};
}

Result<std::shared_ptr<HeldExecutable>> holdBrowserExecutable(const std::string& path) { return holdExecutable(path); }

Result<Browser> inspectTrustedBrowser(const Context& ctx, const std::string& path, const std::string& id,
                                      const platform::PackageRecords& records) {
  // Only a regular file is looked into; a missing path, a folder or a device never reaches the
  // records.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // This status follows links, so a link to a regular file gets past here and is dealt with below.
  if (ec || !std::filesystem::is_regular_file(status)) return fail(unavailable());
  auto held = holdExecutable(path);
  if (!held) {
    // A link at the last component leads to a file the records do not vouch for under this name.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      return fail("browser signature invalid");
    }
    return fail(wrap(held.error(), "browser signature/version inspection failed"));
  }
  return inspectTrustedBrowserHeld(ctx, **held, id, nullptr, records);
}

std::vector<Browser> discoverBrowsersFrom(const browserInspection& inspect) {
  std::vector<Browser> out = {Browser{"edge", "Microsoft Edge", "", false, ""},
                              Browser{"chrome", "Google Chrome", "", false, ""}};
  for (Browser& entry : out) {
    std::set<std::string> tried;
    for (const browserCandidate& c : kCandidates) {
      if (c.id != entry.ID) continue;
      // A path listed in several rows for one id is inspected once, as the inspection is given
      // only the path and the id.
      if (!tried.insert(std::string(c.path)).second) continue;
      auto found = inspect(std::string(c.path), entry.ID);
      if (found) {
        entry = std::move(*found);
        break;
      }
    }
  }
  return out;
}

std::vector<Browser> discoverBrowsers() {
  const Context background;
  return discoverBrowsersFrom([&](const std::string& path, const std::string& id) {
    return inspectTrustedBrowser(background, path, id);
  });
}

}  // namespace halvestra
