// The installed browsers the agent will start: the proof that an executable is the product the
// caller selected, the four-part version rule every browser version obeys, and the search of the
// fixed places where the browsers are installed.
//
// The proof comes from the system's package records: the executable must be a root-owned file in
// folders no one else can write, owned by one installed package whose recorded digest it still
// has, and that package and path must be exactly one of the known candidates of the selected
// browser. It is made again before every start; nothing is remembered between checks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/held_executable.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/package_records.h"

namespace halvestra {

// A browser runtime entry: an installed browser, or the paired kernel.
struct Browser {
  std::string ID;    // "edge", "chrome" or "chromium"
  std::string Name;  // the product, or the fixed name when unavailable
  std::string Path;  // empty when unavailable
  bool Available = false;
  std::string Version;  // four parts; empty when unavailable

  template <class F>
  void fields(F&& f) {
    f("id", ID);
    f("name", Name);
    f("path", Path);
    f("available", Available);
    f("version", Version, json::omitEmpty);
  }
  friend bool operator==(const Browser&, const Browser&) = default;
};

// Where a browser may be installed, in the order tried, with the package that must own it and
// the product it proves.
struct browserCandidate {
  std::string_view id;
  std::string_view path;
  std::string_view package;
  std::string_view product;
};
std::span<const browserCandidate> browserCandidates();

// The fixed name of an installed browser id ("Microsoft Edge", "Google Chrome"); empty for others.
std::string_view browserFixedName(std::string_view id);

// Four unsigned 32-bit parts, major first.
using BrowserVersion = std::array<uint32_t, 4>;

// "invalid four-part browser version" (not four parts, over 64 bytes), "invalid browser version
// component" (a part empty, with a leading zero, not ASCII digits or above 4294967295), "browser
// major version is missing" (major 0).
Result<BrowserVersion> parseBrowserVersion(std::string_view text);
// Part by part from the major on; both texts must parse. Negative, zero or positive.
int compareBrowserVersions(const BrowserVersion& a, const BrowserVersion& b);

// The version as the package records hold it with the epoch ("1:") and the revision ("-1~deb12u1")
// taken off: the product's own version.
std::string upstreamVersion(std::string_view packageVersion);

// The proof of one executable, opened here, as the product id names: on success
// {id, product, path, true, version}. Plain errors with the texts of the failure table; ctx may
// carry a deadline and is bounded here by 12 seconds.
Result<Browser> inspectTrustedBrowser(const Context& ctx, const std::string& path, const std::string& id,
                                      const platform::PackageRecords& records = {});
// The same proof of an executable the caller holds: the digest is read through its descriptor,
// and identity receives what was verified, so a start can run exactly the file that was proven.
Result<Browser> inspectTrustedBrowserHeld(const Context& ctx, const HeldExecutable& executable, const std::string& id,
                                          ExecutableIdentity* identity,
                                          const platform::PackageRecords& records = {});

// Holds a browser executable from before its check until its process has started (or the start
// failed): a read-only descriptor that a start executes, never the path again.
Result<std::shared_ptr<HeldExecutable>> holdBrowserExecutable(const std::string& path);

// One inspection of a candidate path for an id.
using browserInspection = std::function<Result<Browser>(const std::string& path, const std::string& id)>;

// The two entries edge then chrome, each the first of its candidates that the inspection
// accepts, else unavailable ({id, fixed name}). Candidates are tried one after another.
std::vector<Browser> discoverBrowsersFrom(const browserInspection& inspect);
// discoverBrowsersFrom with inspectTrustedBrowser under a token that never ends (each check
// keeps its own 12-second bound). Never fails.
std::vector<Browser> discoverBrowsers();

}  // namespace halvestra
