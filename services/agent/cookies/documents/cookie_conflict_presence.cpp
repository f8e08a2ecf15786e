// The presence of conflict keys in a cookie database at rest: the three key columns of every
// row, read through an immutable open between two inspections of the same file.
#include <chrono>

#include "cookies/documents/cookie_conflicts.h"
#include "cookies/store/cookie_database.h"
#include "core/sqlite.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

namespace {

constexpr auto presenceLimit = std::chrono::seconds(15);
// Rows read between two looks at the context.
constexpr int64_t rowsPerCheck = 4096;

Error invalidInput(std::string_view message) {
  return Error::fromApi(apiError{400, "invalid_input", std::string(message)});
}

Error fileChanged() { return Error::fromApi(apiError{409, "conflict", "Cookie 文件已变化，请重新预检"}); }

bool cookiesMissing(const Error& e) {
  const apiError* a = findApiError(e);
  return a && a->Status == 404 && a->Code == "cookies_missing";
}

// A key column as text, unless it is NULL or longer than its limit.
bool keyColumn(const Statement& st, int column, size_t limit, std::string& out) {
  if (st.storedAsText(column)) {
    std::string_view t = st.storedText(column);
    if (t.size() > limit) return false;
    out.assign(t);
    return true;
  }
  if (st.isNull(column)) return false;
  out = st.columnText(column);
  return out.size() <= limit;
}

// Counts the distinct keys of the set that rows of the database hold, flagging each.
Result<int64_t> markPresentKeys(const Context& ctx, const std::string& databasePath, cookieConflictPresence& set) {
  // The file was there a moment ago: one that is gone or replaced by a link has changed.
  auto fd = platform::openReadHandle(databasePath);
  if (!fd) return fail(fileChanged());
  auto db = openImmutableCookieDatabase(fd->fd());
  if (!db) return fail(invalidInput("浏览器 Cookie 格式暂不支持或文件不可读取"));
  auto st = (*db)->prepare("SELECT host_key, name, path FROM cookies");
  if (!st) return fail(invalidInput("浏览器 Cookie 格式暂不支持或文件不可读取"));
  int64_t existing = 0;
  cookieConflictKey probe;
  std::string host;
  for (int64_t rows = 0;; ++rows) {
    if (rows % rowsPerCheck == 0) {
      if (auto e = ctx.err()) return fail(*e);
    }
    auto more = st->step();
    if (!more) return fail(invalidInput("浏览器 Cookie 对照读取失败"));
    if (!*more) break;
    if (!keyColumn(*st, 0, 4096, host) || !keyColumn(*st, 1, 1024, probe.name) || !keyColumn(*st, 2, 4096, probe.path))
      return fail(invalidInput("浏览器 Cookie 条目无效或过大"));
    lowerCookieHostInto(probe.host, host);
    auto at = set.find(probe);
    if (at != set.end() && !at->second) {
      at->second = true;
      ++existing;
    }
  }
  return existing;
}

}  // namespace

Result<cookieConflictPreview> inspectCookieConflictsWithPresence(
    const Context& ctx, const std::string& userDataDir, const std::vector<cookieConflictKey>& keys,
    const std::function<void(cookieConflictPresence&)>& receiver) {
  cookieConflictPresence set;
  cookieConflictPreview preview;
  if (auto n = normalizeCookieConflictKeys(keys, set, preview); !n) return fail(n.error());
  auto [limited, cancel] = withTimeout(ctx, presenceLimit);
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  if (auto e = limited.err()) return fail(*e);
  auto first = inspectCookieClearFile(userDataDir);
  if (!first) {
    if (!cookiesMissing(first.error())) return fail(first.error());
    preview.candidateNewCount = preview.sourceUniqueCount;
    if (receiver) receiver(set);
    return preview;
  }
  preview.targetExists = true;
  preview.targetCookieCount = first->preview.count;
  preview.targetSHA256 = first->preview.sha256;

  if (auto e = limited.err()) return fail(*e);
  auto existing = markPresentKeys(limited, first->path, set);
  if (!existing) return fail(existing.error());

  if (auto e = limited.err()) return fail(*e);
  auto second = inspectCookieClearFile(userDataDir);
  if (!second || second->path != first->path || second->preview.sha256 != first->preview.sha256)
    return fail(fileChanged());
  preview.existingKeyCount = *existing;
  preview.candidateNewCount = preview.sourceUniqueCount - preview.existingKeyCount;
  if (receiver) receiver(set);
  return preview;
}

}  // namespace halvestra
