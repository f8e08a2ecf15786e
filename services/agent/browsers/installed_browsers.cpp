/*
 * Searches again for installed browsers and compares the result with the list given at start-up.
 * installedBrowsersFrom runs discovery through a probe and an inspection, noting the ids that met
 * doubt; readInstalledBrowsers supplies the real pair. In the reader, withRead admits one body at
 * a time under a deadline, and inspect turns a list into facts without taking that slot itself.
 * withRead and close share the state under mu_, so that closing can cancel the running body and
 * learn when it has ended.
 */
#include "browsers/installed_browsers.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

namespace halvestra {
namespace {

constexpr auto kReadLimit = std::chrono::seconds(30);

// Compares the id alone; inspect checks the current entry's name separately.
bool sameIdAndName(const Browser& b, std::string_view id) { return b.ID == id; }

}  // namespace

Error installedBrowserUnconfirmed() {
  return Error::fromApi(apiError{409, "browser_installed_unconfirmed", "当前浏览器安装检查未完整确认；启动目录未更新"});
}

Result<std::vector<Browser>> installedBrowsersFrom(const Context& ctx, const existenceProbe& probe,
                                                   const contextInspection& inspect) {
  std::set<std::string> doubtful;
  auto found = discoverBrowsersFrom([&](const std::string& path, const std::string& id) -> Result<Browser> {
    // Failing here rejects just this candidate. The check after the search is what ends the whole
    // read.
    if (auto err = ctx.err()) return fail(*err);
    auto present = probe(path);
    if (!present) {
      doubtful.insert(id);
      return fail(present.error());
    }
    // An absent file is a plain miss and raises no doubt, so a machine without the browser still
    // gets an answer.
    if (!*present) return fail("browser executable unavailable");
    auto b = inspect(ctx, path, id);
    if (!b) doubtful.insert(id);
    return b;
  });
  // Comes before the doubt check, because an ended token may itself have made an inspection fail;
  // the caller then gets the token's error.
  if (auto err = ctx.err()) return fail(*err);
  for (const Browser& b : found) {
    if (!b.Available && doubtful.contains(b.ID)) return fail(installedBrowserUnconfirmed());
  }
  return found;
}

Result<std::vector<Browser>> readInstalledBrowsers(const Context& ctx) {
  auto probe = [](const std::string& path) -> Result<bool> {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
      // A missing file can show as this error or as the not_found type below, and both answer
      // false. Another error, such as a folder that may not be searched, is doubt.
      if (ec == std::errc::no_such_file_or_directory) return false;
      return fail(installedBrowserUnconfirmed());
    }
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (status.type() != std::filesystem::file_type::regular) return fail(installedBrowserUnconfirmed());
    return true;
  };
  auto inspect = [](const Context& c, const std::string& path, const std::string& id) {
    return inspectTrustedBrowser(c, path, id);
  };
  return installedBrowsersFrom(ctx, probe, inspect);
}

installedBrowserReader::installedBrowserReader(RuntimeAuthority& manager, Store& store, std::vector<Browser> startup,
                                               readFunc read,
                                               std::function<bool(const installedBrowserReader&)> heldByManagerLocked)
    : manager_(manager),
      store_(store),
      startup_(std::move(startup)),
      read_(std::move(read)),
      heldByManagerLocked_(std::move(heldByManagerLocked)) {}

Result<void> installedBrowserReader::withRead(const Context& ctx,
                                              const std::function<Result<void>(const Context&)>& body) {
  if (ctx.done() || !read_) return fail(installedBrowserUnconfirmed());
  {
    // The manager's mutex only for its state; it is released before the reader's own is taken.
    std::lock_guard lock(manager_.mu);
    // The callback runs with the manager's mutex held, so it must not take that mutex itself.
    if (manager_.closing || &manager_.store != &store_ || !heldByManagerLocked_ || !heldByManagerLocked_(*this)) {
      return fail(installedBrowserUnconfirmed());
    }
  }
  auto [bounded, cancel] = withTimeout(ctx, kReadLimit);
  {
    std::lock_guard lock(mu_);
    if (closing_ || active_) {
      cancel();
      return fail(installedBrowserUnconfirmed());
    }
    // Set under the same lock as the check of closing_, so close() either finds this read and its
    // cancel function or has already caused its refusal.
    active_ = true;
    cancel_ = cancel;
  }
  // Runs with neither mutex held; otherwise close() could not reach cancel_ and a second caller
  // would wait instead of being refused.
  Result<void> result = body(bounded);
  cancel();
  std::shared_ptr<Latch> fire;
  {
    std::lock_guard lock(mu_);
    active_ = false;
    cancel_ = nullptr;
    if (closing_) fire = closed_;
  }
  if (fire) fire->trigger();
  return result;
}

Result<installedBrowserFacts> installedBrowserReader::inspect(const Context& ctx) {
  auto current = read_ ? read_(ctx) : Result<std::vector<Browser>>(fail(installedBrowserUnconfirmed()));
  // The list must hold exactly two entries, Edge first and Chrome second, because they are
  // compared with start-up by position.
  if (!current || ctx.done() || current->size() != 2 || startup_.size() != 2) {
    return fail(installedBrowserUnconfirmed());
  }
  installedBrowserFacts facts;
  const std::string_view ids[] = {"edge", "chrome"};
  for (size_t i = 0; i < 2; ++i) {
    const Browser& c = (*current)[i];
    const Browser& s = startup_[i];
    if (!sameIdAndName(c, ids[i]) || !sameIdAndName(s, ids[i]) || c.Name != browserFixedName(ids[i])) {
      return fail(installedBrowserUnconfirmed());
    }
    // An available entry needs a path and a version that parses; an unavailable one must have
    // neither.
    if (c.Available) {
      if (c.Path.empty() || !parseBrowserVersion(c.Version)) return fail(installedBrowserUnconfirmed());
    } else if (!c.Path.empty() || !c.Version.empty()) {
      return fail(installedBrowserUnconfirmed());
    }
    // The path counts in the comparison but is not part of the fact. Two unavailable entries
    // match, since their paths and versions are empty.
    facts.browsers.push_back(installedBrowserFact{c.ID, c.Name, c.Available, c.Version,
                                                  c.Available == s.Available && c.Version == s.Version &&
                                                      c.Path == s.Path});
  }
  facts.checkedUnix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return facts;
}

std::shared_ptr<Latch> installedBrowserReader::close() {
  CancelFunc cancel;
  std::shared_ptr<Latch> done;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_;
    closing_ = true;
    closed_ = std::make_shared<Latch>();
    done = closed_;
    cancel = cancel_;
    // With no read running, no withRead is left to fire the latch, so it fires here.
    if (!active_) closed_->trigger();
  }
  // Called on a copy after mu_ is released, so cancelling does not hold up the read, which needs
  // mu_ to finish.
  if (cancel) cancel();
  return done;
}

}  // namespace halvestra
