// The installed-browser check: whether the installations on the machine still are what start-up
// found. It runs the same search and proof again, strictly, one read at a time and within 30
// seconds, and never changes the catalogue the launches use. Any doubt in the search refuses the
// whole answer rather than giving a partial one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "core/runtime_authority.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"

namespace halvestra {

class Store;

struct installedBrowserFact {
  std::string id;
  std::string name;
  bool available = false;
  std::string version;  // empty when unavailable, never left out
  bool matchesStartup = false;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
    f("available", available);
    f("version", version);
    f("matchesStartup", matchesStartup);
  }
};

struct installedBrowserFacts {
  int64_t checkedUnix = 0;
  std::string scope = "current-installed-browsers";
  bool catalogUpdated = false;
  std::vector<installedBrowserFact> browsers;

  template <class F>
  void fields(F&& f) {
    f("checkedUnix", checkedUnix);
    f("scope", scope);
    f("catalogUpdated", catalogUpdated);
    f("browsers", browsers);
  }
};

// 409 "browser_installed_unconfirmed" "当前浏览器安装检查未完整确认；启动目录未更新".
Error installedBrowserUnconfirmed();

// Whether a candidate path holds a file, following links: false when nothing is there, true for a
// regular file, installedBrowserUnconfirmed for anything else (a folder, a device, a failed look).
using existenceProbe = std::function<Result<bool>(const std::string& path)>;
using contextInspection =
    std::function<Result<Browser>(const Context& ctx, const std::string& path, const std::string& id)>;

// The strict search: discovery over the fixed candidates, where a candidate that exists but
// fails its proof (or cannot be probed) makes its browser doubtful, and an unavailable doubtful
// browser refuses the whole answer. A browser found available is kept even after a doubtful
// earlier candidate.
Result<std::vector<Browser>> installedBrowsersFrom(const Context& ctx, const existenceProbe& probe,
                                                   const contextInspection& inspect);
// installedBrowsersFrom with the file-system probe and inspectTrustedBrowser.
Result<std::vector<Browser>> readInstalledBrowsers(const Context& ctx);

class installedBrowserReader {
 public:
  using readFunc = std::function<Result<std::vector<Browser>>(const Context&)>;
  // heldByManagerLocked answers, under the manager's mutex, whether the manager still holds this
  // reader as its installed-browser reader.
  installedBrowserReader(RuntimeAuthority& manager, Store& store, std::vector<Browser> startup, readFunc read,
                         std::function<bool(const installedBrowserReader&)> heldByManagerLocked);
  installedBrowserReader(const installedBrowserReader&) = delete;
  installedBrowserReader& operator=(const installedBrowserReader&) = delete;

  // Runs body as the one read in progress, under a token that ends after 30 seconds, close() or
  // the caller's token. Refused at once, without waiting, while another read runs, once closing,
  // when the manager closes or no longer holds this reader.
  Result<void> withRead(const Context& ctx, const std::function<Result<void>(const Context&)>& body);
  // One read and its answer; every doubt is installedBrowserUnconfirmed.
  Result<installedBrowserFacts> inspect(const Context& ctx);
  // Refuses every later read and cancels the one in progress; the latch fires once it has ended.
  // Every call returns the same latch.
  std::shared_ptr<Latch> close();
  // Whether the reader was built for this manager and store.
  bool belongsTo(const RuntimeAuthority& manager, const Store& store) const {
    return &manager_ == &manager && &store_ == &store;
  }

 private:
  RuntimeAuthority& manager_;
  Store& store_;
  const std::vector<Browser> startup_;
  const readFunc read_;
  const std::function<bool(const installedBrowserReader&)> heldByManagerLocked_;

  std::mutex mu_;
  bool active_ = false;
  bool closing_ = false;
  CancelFunc cancel_;
  std::shared_ptr<Latch> closed_;
};

}  // namespace halvestra
