/*
 * Turns the parameters of a list request into a checked query, builds its SQL, reads one page of
 * profiles and writes it as JSON, and keeps running totals for the statistics. A request passes
 * readProfileQuery, which parses, then normalize, which fills defaults and checks ranges, then the
 * statement builder, which relies on normalize having accepted the sort. Count, ids, rows and last
 * runs are read in one transaction. The variants that take the manager hold its lock throughout
 * and add the running state from it. The totals live in a temporary table of the connection.
 */
#include "profiles/profile_page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// With the page size capped at 200 the largest offset is 999,999 * 200 = 199,999,800, far inside
// 64 bits.
constexpr int64_t kMaxPage = 1'000'000;
constexpr int64_t kMaxPageSize = 200;
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kSortBound = 1'000'000'000;
constexpr size_t kMaxSearchChars = 128;

constexpr std::string_view kPlainFrom = "profiles";
// An inner join, so a profile is listed only if it has a profile_sort row, while the total is
// counted from profiles alone; the two agree as long as every profile has one. The same holds for
// the number sort.
constexpr std::string_view kCustomFrom = "profile_sort ps JOIN profiles ON profiles.id=ps.profile_id";
// CROSS JOIN keeps profile_numbers outermost, so its rowid order (the number) serves the sort.
constexpr std::string_view kNumberFrom = "profile_numbers pn CROSS JOIN profiles ON profiles.id=pn.profile_id";
// The left join keeps profiles that have no row in runs; their started_at is null, which the order
// below uses to place them last.
constexpr std::string_view kLastOpenedFrom = "profiles LEFT JOIN runs lr ON lr.profile_id=profiles.id";

// Stamps drop trailing zeros of their fraction, and an exact second has no fraction at all, so
// their text does not order as their time: "…:05Z" sorts after "…:05.5Z". The order compares
// the date and time of day to the second, then the fraction padded to nine digits. Profiles
// that were never opened go last in either direction.
#define HALVESTRA_LAST_OPENED_ORDER(D)                                                          \
  "lr.started_at IS NULL ASC,substr(lr.started_at,1,19) " D                                    \
  ",substr(replace(substr(lr.started_at,21),'Z','') || '000000000',1,9) " D ",profiles.id " D

// One accepted sort key with the fixed SQL behind it. The caller's key is only compared with key;
// the texts that enter the statement come from the table.
struct SortChoice {
  std::string_view key;
  std::string_view from;
  std::string_view order;
};

// Every order ends in the id, so equal names, counts or stamps still have one order and
// neighbouring pages do not overlap on unchanged data. In the last-opened orders a stamp ending in
// :05Z has an empty fraction, padded to 000000000, and one ending in :05.5Z gives 500000000, so
// the exact second comes first when ascending.
constexpr std::array<SortChoice, 13> kSorts{{
    {"created_desc", kPlainFrom, "created_at DESC,id DESC"},
    {"created_asc", kPlainFrom, "created_at ASC,id ASC"},
    {"updated_desc", kPlainFrom, "updated_at DESC,id DESC"},
    {"name_asc", kPlainFrom, "name COLLATE NOCASE ASC,id ASC"},
    {"name_desc", kPlainFrom, "name COLLATE NOCASE DESC,id DESC"},
    {"custom_asc", kCustomFrom, "ps.sort_order ASC,profiles.id ASC"},
    {"custom_desc", kCustomFrom, "ps.sort_order DESC,profiles.id DESC"},
    {"number_asc", kNumberFrom, "pn.number ASC,profiles.id ASC"},
    {"number_desc", kNumberFrom, "pn.number DESC,profiles.id DESC"},
    {"launch_count_asc", kPlainFrom,
     "(SELECT count(*) FROM run_history WHERE profile_id=profiles.id) ASC,profiles.id ASC"},
    {"launch_count_desc", kPlainFrom,
     "(SELECT count(*) FROM run_history WHERE profile_id=profiles.id) DESC,profiles.id DESC"},
    {"last_opened_asc", kLastOpenedFrom, HALVESTRA_LAST_OPENED_ORDER("ASC")},
    {"last_opened_desc", kLastOpenedFrom, HALVESTRA_LAST_OPENED_ORDER("DESC")},
}};
#undef HALVESTRA_LAST_OPENED_ORDER

const SortChoice* findSort(std::string_view key) {
  for (const SortChoice& s : kSorts) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Code points of the text; a byte that starts no well-formed sequence counts as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = json::measureUtf8Sequence(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// A real calendar day written exactly as "YYYY-MM-DD".
bool validDate(std::string_view s) {
  // Length, dashes and digits are settled first, so num reads only digits and cannot overflow.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year because 400 divides it; 1900 is not, as 100 divides it and 400 does not,
  // so its February ends on the 28th.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

Result<void> checkDatePair(const std::string& from, const std::string& to, std::string_view label) {
  for (const std::string* d : {&from, &to}) {
    if (!d->empty() && !validDate(*d)) return fail(bad(std::string(label) + "日期须为 YYYY-MM-DD 格式"));
  }
  // Both dates have passed validDate, so their fixed width and leading zeros make text order the
  // order of days. Equal dates are allowed and select one day.
  if (!from.empty() && !to.empty() && from > to) {
    return fail(bad(std::string(label) + "起始日期不能晚于结束日期"));
  }
  return {};
}

void appendPlaceholders(std::string& sql, size_t n) {
  for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
}

// Conditions and their bound arguments, in the fixed order of the filters. Only fixed texts and
// placeholders go into the statement.
struct Conditions {
  std::string sql;
  // Bound by position: each value must be appended in the order in which its placeholder enters
  // sql.
  std::vector<SqlValue> args;

  void add(std::string_view text) {
    if (!sql.empty()) sql += " AND ";
    sql += text;
  }
};

// "<column> IN (SELECT profile_id FROM <table> WHERE lo AND hi)" for the present bounds.
void addRange(Conditions& c, std::string_view head, std::string_view column, const std::optional<int64_t>& lo,
              const std::optional<int64_t>& hi) {
  // Without bounds no condition is added, so profiles that have no row in the table stay in the
  // result. With both, 5 and 9 give column>=? AND column<=? and the values 5 and 9 in that order.
  if (!lo && !hi) return;
  std::string text(head);
  if (lo) {
    text += column;
    text += ">=?";
    c.args.emplace_back(*lo);
  }
  if (hi) {
    if (lo) text += " AND ";
    text += column;
    text += "<=?";
    c.args.emplace_back(*hi);
  }
  text += ")";
  c.add(text);
}

// Builds the condition shared by the count and the page statement. It expects a normalized query:
// the fixed words tested here, such as ungrouped, none or exact, are matched as they stand. The
// deleted condition is always present, so the text is never empty and can follow WHERE directly.
Conditions buildConditions(const ProfileQuery& q, const std::vector<std::string>& statusIds) {
  Conditions c;
  c.add(q.deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL");
  if (!q.q.empty()) {
    if (q.searchField == "id") {
      // The value is used as a LIKE pattern without escaping; normalize has allowed hexadecimal
      // digits only, so no wildcard can be in it. The trailing percent sign makes it a prefix
      // search.
      c.add("profiles.id LIKE ?");
      c.args.emplace_back(lowerAscii(q.q) + "%");
    } else if (q.searchField.empty() || q.searchField == "all") {
      c.add("(instr(lower(name),lower(?))>0 OR instr(lower(config_json),lower(?))>0 OR id=?)");
      for (int i = 0; i < 3; ++i) c.args.emplace_back(q.q);
    } else if (q.searchField == "name" && q.nameMatch == "exact") {
      c.add("name=? COLLATE NOCASE");
      c.args.emplace_back(q.q);
    } else if (q.searchField == "name") {
      c.add("instr(lower(name),lower(?))>0");
      c.args.emplace_back(q.q);
    } else if (q.searchField == "notes") {
      c.add("instr(lower(COALESCE(json_extract(config_json,'$.notes'),'')),lower(?))>0");
      c.args.emplace_back(q.q);
    } else if (q.searchField == "startUrl") {
      // startUrls is an array, so json_each opens it and one matching entry is enough; EXISTS
      // keeps the profile from being listed once per match.
      c.add(
          "EXISTS (SELECT 1 FROM json_each(profiles.config_json,'$.startUrls') AS url WHERE "
          "instr(lower(CAST(url.value AS TEXT)),lower(?))>0)");
      c.args.emplace_back(q.q);
    } else if (q.searchField == "platformUsername") {
      c.add("lower(json_extract(config_json,'$.platformUsername'))=lower(?)");
      c.args.emplace_back(q.q);
    }
  }
  // These two texts are those of the expression indexes on the platform account; an index
  // serves only a textually identical expression.
  if (!q.platform.empty()) {
    c.add("lower(json_extract(config_json,'$.platform'))=lower(?)");
    c.args.emplace_back(q.platform);
  }
  if (!q.platformUsername.empty()) {
    c.add("lower(json_extract(config_json,'$.platformUsername'))=lower(?)");
    c.args.emplace_back(q.platformUsername);
  }
  if (q.groupId == "ungrouped") {
    c.add("group_id IS NULL");
  } else if (!q.groupId.empty()) {
    c.add("group_id=?");
    c.args.emplace_back(q.groupId);
  }
  if (!q.groupName.empty()) {
    c.add("group_id IN (SELECT id FROM groups WHERE instr(lower(name),lower(?))>0)");
    c.args.emplace_back(q.groupName);
  }
  if (q.proxyId == "none") {
    c.add("proxy_id IS NULL");
  } else if (!q.proxyId.empty()) {
    c.add("proxy_id=?");
    c.args.emplace_back(q.proxyId);
  }
  if (!q.proxyName.empty() || !q.proxyHost.empty() || q.proxyPort || !q.proxyScheme.empty()) {
    // The proxy filters go into one subquery, so a single proxy has to meet them all. Its values
    // are collected apart and appended to c together with the subquery's text, which keeps values
    // and placeholders in step.
    Conditions inner;
    if (!q.proxyName.empty()) {
      inner.add("instr(lower(name),lower(?))>0");
      inner.args.emplace_back(q.proxyName);
    }
    if (!q.proxyHost.empty()) {
      inner.add("lower(host)=lower(?)");
      inner.args.emplace_back(q.proxyHost);
    }
    if (q.proxyPort) {
      inner.add("port=?");
      inner.args.emplace_back(*q.proxyPort);
    }
    if (!q.proxyScheme.empty()) {
      inner.add("scheme=?");
      inner.args.emplace_back(q.proxyScheme);
    }
    c.add("proxy_id IN (SELECT id FROM proxies WHERE " + inner.sql + ")");
    for (SqlValue& v : inner.args) c.args.push_back(std::move(v));
  }
  if (!q.tagId.empty()) {
    c.add("id IN (SELECT profile_id FROM profile_tags WHERE tag_id=?)");
    c.args.emplace_back(q.tagId);
  }
  if (!q.browser.empty()) {
    c.add("json_extract(config_json,'$.browser')=?");
    c.args.emplace_back(q.browser);
  }
  // The meaning of the ids depends on the status: to include for running, to exclude for stopped.
  // With nothing to exclude, stopped adds no condition; running without ids is answered by
  // readProfilePage before any SQL is built.
  if (q.status == "running" || (q.status == "stopped" && !statusIds.empty())) {
    std::string text = q.status == "running" ? "id IN (" : "id NOT IN (";
    appendPlaceholders(text, statusIds.size());
    text += ")";
    c.add(text);
    for (const std::string& id : statusIds) c.args.emplace_back(id);
  }
  addRange(c, "id IN (SELECT profile_id FROM profile_sort WHERE ", "sort_order", q.sortMin, q.sortMax);
  addRange(c, "profiles.id IN (SELECT profile_id FROM profile_numbers WHERE ", "number", q.numberMin, q.numberMax);
  if (!q.createdFrom.empty()) {
    c.add("created_at>=?");
    c.args.emplace_back(q.createdFrom);
  }
  if (!q.createdTo.empty()) {
    // "T24" sorts after every time of that day, so the whole day is kept.
    c.add("created_at<?");
    c.args.emplace_back(q.createdTo + "T24");
  }
  if (!q.lastOpenedFrom.empty() || !q.lastOpenedTo.empty()) {
    std::string text = "profiles.id IN (SELECT profile_id FROM runs WHERE ";
    if (!q.lastOpenedFrom.empty()) {
      // The day is cut out of the stamp, so both ends are inclusive without the T24 suffix.
      text += "substr(started_at,1,10)>=?";
      c.args.emplace_back(q.lastOpenedFrom);
    }
    if (!q.lastOpenedTo.empty()) {
      if (!q.lastOpenedFrom.empty()) text += " AND ";
      text += "substr(started_at,1,10)<=?";
      c.args.emplace_back(q.lastOpenedTo);
    }
    text += ")";
    c.add(text);
  }
  if (q.favorite) c.add("id IN (SELECT profile_id FROM profile_favorites)");
  return c;
}

// A decimal integer: an optional sign and at least one digit, nothing else, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus, so the plus is dropped here. A second sign, as in
  // +-5, has already failed the digit test, and 9223372036854775808 fails below with a range
  // error.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Copies the text parameters unchanged and parses the numbers; trimming, ranges and allowed words
// are left to normalize, so the result must pass it before SQL is built from it.
Result<ProfileQuery> readProfileQuery(const std::function<std::optional<std::string>(std::string_view)>& param) {
  auto text = [&](std::string_view name) { return param(name).value_or(std::string()); };
  ProfileQuery q;
  q.deleted = text("deleted") == "1";
  q.q = text("q");
  q.searchField = text("searchField");
  q.nameMatch = text("nameMatch");
  q.platform = text("platform");
  q.platformUsername = text("platformUsername");
  q.groupId = text("groupId");
  q.groupName = text("groupName");
  q.proxyId = text("proxyId");
  q.proxyName = text("proxyName");
  q.proxyHost = text("proxyHost");
  q.proxyScheme = text("proxyScheme");
  q.tagId = text("tagId");
  q.browser = text("browser");
  q.status = text("status");
  q.sort = text("sort");
  q.createdFrom = text("createdFrom");
  q.createdTo = text("createdTo");
  q.lastOpenedFrom = text("lastOpenedFrom");
  q.lastOpenedTo = text("lastOpenedTo");
  const std::string favorite = text("favorite");
  // Refused here because the bool could no longer show a bad value to normalize; deleted is not
  // refused, and any text but 1 means false.
  if (!favorite.empty() && favorite != "0" && favorite != "1") return fail(bad("收藏筛选条件无效"));
  q.favorite = favorite == "1";

  // Page, page size and the sort bounds share one message; the first malformed one stops the
  // parsing of the rest, the port included.
  bool failed = false;
  auto pageNumber = [&](std::string_view name, int64_t& out) {
    const std::string v = text(name);
    if (v.empty()) return;
    auto n = parseInteger(v);
    // An explicit 0 is refused here, because normalize takes 0 as not given and would silently
    // replace it with the default. An empty parameter does count as not given.
    if (!n || *n == 0) {
      failed = true;
      return;
    }
    out = *n;
  };
  auto sortBound = [&](std::string_view name, std::optional<int64_t>& out) {
    auto v = param(name);
    if (!v) return;
    // Unlike the page numbers, a bound that is present but empty is malformed, as parseInteger
    // needs a digit.
    auto n = parseInteger(*v);
    if (!n) {
      failed = true;
      return;
    }
    out = *n;
  };
  pageNumber("page", q.page);
  if (!failed) pageNumber("pageSize", q.pageSize);
  if (!failed) sortBound("sortMin", q.sortMin);
  if (!failed) {
    if (auto v = param("proxyPort")) {
      auto n = parseInteger(trimSpace(*v));
      if (!n) return fail(bad("代理端口筛选条件须为 1–65535 的整数"));
      q.proxyPort = *n;
    }
  }
  if (!failed) sortBound("sortMax", q.sortMax);
  if (failed) return fail(bad("页码、每页数量或排序范围无效"));

  for (auto [name, out] : {std::pair{"numberMin", &q.numberMin}, std::pair{"numberMax", &q.numberMax}}) {
    auto v = param(name);
    if (!v) continue;
    auto n = parseInteger(trimSpace(*v));
    if (!n) return fail(bad("环境序号范围无效"));
    *out = *n;
  }
  return q;
}

bool knownProfileSort(std::string_view sort) { return findSort(sort) != nullptr; }

// Works on the query in place, and the first failed check decides the message. Defaults and
// trimming come before the checks that depend on them, so a failed call may leave the query partly
// changed; readProfilePage passes its own copy.
Result<void> normalize(ProfileQuery& q) {
  if (q.page == 0) q.page = 1;
  if (q.pageSize == 0) q.pageSize = kDefaultPageSize;
  if (q.page < 1 || q.page > kMaxPage || q.pageSize < 1 || q.pageSize > kMaxPageSize) {
    return fail(bad("页码或每页数量超出范围"));
  }
  for (std::string* s : {&q.q, &q.nameMatch, &q.platform, &q.platformUsername, &q.groupName, &q.proxyName,
                         &q.proxyHost, &q.proxyScheme, &q.createdFrom, &q.createdTo, &q.lastOpenedFrom,
                         &q.lastOpenedTo}) {
    *s = trimSpace(*s);
  }
  // The condition compares scheme with a plain equals sign, so HTTP must become http before it is
  // checked and bound.
  q.proxyScheme = lowerAscii(q.proxyScheme);

  if (!validText(q.platform, 60) || !validText(q.platformUsername, 100)) {
    return fail(bad("平台或平台用户名筛选条件无效"));
  }
  if (!validText(q.groupName, 100)) return fail(bad("分组名称筛选条件无效"));
  if (!validText(q.proxyHost, 253)) return fail(bad("代理主机筛选条件无效"));
  if (!validText(q.proxyName, 100) || (q.proxyPort && (*q.proxyPort < 1 || *q.proxyPort > 65535))) {
    return fail(bad("代理名称或端口筛选条件无效"));
  }
  if (!q.proxyScheme.empty() && q.proxyScheme != "http" && q.proxyScheme != "https" && q.proxyScheme != "socks5") {
    return fail(bad("代理协议筛选条件无效"));
  }
  if (codePoints(q.q) > kMaxSearchChars) return fail(bad("搜索内容不能超过 128 个字符"));
  static constexpr std::string_view kFields[] = {"all", "id", "name", "notes", "startUrl", "platformUsername"};
  if (!q.searchField.empty() && std::ranges::find(kFields, q.searchField) == std::end(kFields)) {
    return fail(bad("搜索字段无效"));
  }
  // An empty search text is fine, since buildConditions then adds no search. This check also keeps
  // LIKE wildcards out of the id pattern.
  if (q.searchField == "id" && !q.q.empty() &&
      (q.q.size() > 32 || !std::ranges::all_of(q.q, isHexDigit))) {
    return fail(bad("环境 ID 只能输入 1–32 位十六进制字符"));
  }
  // A match mode makes sense for the name field alone; given with another field, or with none, it
  // is refused rather than ignored.
  if (!q.nameMatch.empty() && (q.searchField != "name" || (q.nameMatch != "contains" && q.nameMatch != "exact"))) {
    return fail(bad("名称匹配方式无效"));
  }
  if (!q.groupId.empty() && q.groupId != "ungrouped" && !isID(q.groupId)) return fail(bad("分组 ID 无效"));
  if (!q.proxyId.empty() && q.proxyId != "none" && !isID(q.proxyId)) return fail(bad("代理 ID 无效"));
  if (!q.tagId.empty() && !isID(q.tagId)) return fail(bad("标签 ID 无效"));
  if (!q.browser.empty() && q.browser != "edge" && q.browser != "chrome" && q.browser != "chromium") {
    return fail(bad("浏览器类型无效"));
  }
  if (!q.status.empty() && q.status != "running" && q.status != "stopped") return fail(bad("环境状态无效"));
  if (q.sort.empty()) q.sort = "created_desc";
  if (!knownProfileSort(q.sort)) return fail(bad("排序方式无效"));
  auto outOfSortBounds = [](const std::optional<int64_t>& v) { return v && (*v < -kSortBound || *v > kSortBound); };
  if (outOfSortBounds(q.sortMin) || outOfSortBounds(q.sortMax) || (q.sortMin && q.sortMax && *q.sortMax < *q.sortMin)) {
    return fail(bad("自定义排序范围无效"));
  }
  if ((q.numberMin && *q.numberMin < 1) || (q.numberMax && *q.numberMax < 1) ||
      (q.numberMin && q.numberMax && *q.numberMax < *q.numberMin)) {
    return fail(bad("环境序号范围无效"));
  }
  if (auto r = checkDatePair(q.createdFrom, q.createdTo, "创建"); !r) return r;
  return checkDatePair(q.lastOpenedFrom, q.lastOpenedTo, "上次打开");
}

// Builds both statements from one condition, so the total and the page filter alike. The query
// must have passed normalize, since findSort gives null for an unknown sort and its result is
// followed untested.
ProfilePageStatements profilePageStatements(const ProfileQuery& query, const std::vector<std::string>& statusIds) {
  const Conditions cond = buildConditions(query, statusIds);
  const SortChoice& sort = *findSort(query.sort);
  ProfilePageStatements st;
  st.countSql = "SELECT count(*) FROM profiles WHERE " + cond.sql;
  st.countArgs = cond.args;
  // The page is chosen by id first and its rows are read afterwards: a sort that no index
  // serves then sorts only the key and the id of each match, and the full row (configuration
  // text and the counts hanging off it) is read for the listed profiles alone, not for every
  // match the offset skips.
  st.pageSql = "SELECT profiles.id FROM ";
  st.pageSql += sort.from;
  st.pageSql += " WHERE ";
  st.pageSql += cond.sql;
  st.pageSql += " ORDER BY ";
  st.pageSql += sort.order;
  st.pageSql += " LIMIT ? OFFSET ?";
  st.pageArgs = cond.args;
  st.pageArgs.emplace_back(query.pageSize);
  // Page 3 with 50 rows skips (3 - 1) * 50 = 100. Limit and offset are bound last, as their
  // placeholders stand after the condition's.
  st.pageArgs.emplace_back((query.page - 1) * query.pageSize);
  return st;
}

namespace {

// The page, and with withRuntimeVersions the items' runtime versions too, read in the page's
// own transaction rather than in one more of their own.
Result<ProfilePage> readProfilePage(Store& store, ProfileQuery query, const std::vector<std::string>& statusIds,
                                    bool withRuntimeVersions) {
  if (auto r = normalize(query); !r) return fail(r.error());
  ProfilePage page;
  page.page = query.page;
  page.pageSize = query.pageSize;
  // Nothing runs, so the page is empty with a total of 0 and the database is not asked.
  if (query.status == "running" && statusIds.empty()) return page;

  const ProfilePageStatements statements = profilePageStatements(query, statusIds);
  const std::string& pageSql = statements.pageSql;
  const std::vector<SqlValue>& pageArgs = statements.pageArgs;

  return store.withConnection([&](Database& db) -> Result<ProfilePage> {
    // A transaction of reads: count, ids and rows come from one snapshot, so a profile deleted by
    // another connection in between cannot leave a listed id without its row.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto counted = db.queryRow(statements.countSql, statements.countArgs);
    if (!counted) return fail(counted.error());
    page.total = *counted ? intOf((**counted)[0]) : 0;

    // Every statement's rows are read in place, each text copied once, into the record.
    std::vector<SqlValue> ids;
    ids.reserve(static_cast<size_t>(query.pageSize));
    auto listed = db.forEachRow(pageSql, pageArgs, [&](const Statement& row) -> Result<void> {
      ids.emplace_back(std::string(row.storedText(0)));
      return {};
    });
    if (!listed) return fail(listed.error());
    if (!ids.empty()) {
      // The keys are views into the strings in ids, so ids must not grow or change while position
      // is in use.
      std::unordered_map<std::string_view, size_t> position;
      position.reserve(ids.size());
      std::string rowSql(profileQuery);
      rowSql += "profiles.id IN (";
      appendPlaceholders(rowSql, ids.size());
      rowSql += ")";
      for (size_t i = 0; i < ids.size(); ++i) position.emplace(std::get<std::string>(ids[i]), i);
      std::vector<std::optional<Profile>> ordered(ids.size());
      // An IN list does not fix the order of the rows, so each profile goes into the slot of its
      // id. For ids b, a, c, the row of a lands in slot 1 whenever it arrives.
      auto rows = db.forEachRow(rowSql, ids, [&](const Statement& row) -> Result<void> {
        auto p = scanProfile(row);
        if (!p) return fail(p.error());
        if (auto it = position.find(p->id); it != position.end()) ordered[it->second] = std::move(*p);
        return {};
      });
      if (!rows) return fail(rows.error());
      page.items.reserve(ordered.size());
      for (std::optional<Profile>& p : ordered) {
        // Both statements read in one transaction, so every listed id has its row.
        if (!p) return fail("profile page: a listed profile has no row");
        page.items.push_back(std::move(*p));
      }

      // The items stand in the order of the listed ids, so the same arguments and positions
      // serve their last runs.
      std::string sql = "SELECT profile_id,started_at FROM runs WHERE profile_id IN (";
      appendPlaceholders(sql, ids.size());
      sql += ")";
      auto opened = db.forEachRow(sql, ids, [&](const Statement& row) -> Result<void> {
        if (auto it = position.find(row.storedText(0)); it != position.end()) {
          page.items[it->second].lastOpenedAt = row.storedText(1);
        }
        return {};
      });
      if (!opened) return fail(opened.error());
    }
    if (withRuntimeVersions) {
      if (auto r = attachRuntimeVersionsTx(db, page.items); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    // The page lives outside the call; moving it out spares a copy of every item.
    return std::move(page);
  });
}

}  // namespace

Result<ProfilePage> profilePage(Store& store, ProfileQuery query, const std::vector<std::string>& statusIds) {
  return readProfilePage(store, std::move(query), statusIds, false);
}

Result<ProfilePage> listProfilePage(Manager& manager, const ProfileQuery& query) {
  // Held until the return, so the ids used for filtering and the status applied to the items at
  // the end are both taken under the same lock.
  std::lock_guard lock(manager.mu);
  std::vector<std::string> statusIds;
  if (query.status == "running" || query.status == "stopped") {
    statusIds = manager.runtimeProfileIdsLocked(query.status == "stopped");
  }
  auto page = readProfilePage(manager.store, query, statusIds, true);
  if (!page) return page;
  for (Profile& p : page->items) manager.applyRuntimeStatusLocked(p);
  return page;
}

namespace {

// The totals table of the connection's temporary schema: one row per figure ("active",
// "deleted", "launches", key ''), per group and per proxy of active profiles (key the id, rows
// that fall to 0 stay and are skipped), and "version", the data version they were counted at.
// The triggers keep it in step with this connection's own writes, inside their transactions,
// so a rollback takes its changes back with the rest.
constexpr std::string_view kTotalsExistSql =
    "SELECT count(*) FROM sqlite_temp_master WHERE type='table' AND name='profile_stats_totals'";
constexpr std::string_view kTotalsReadSql = "SELECT kind,key,n FROM temp.profile_stats_totals";
// SQLite changes this number when another connection commits to the database, not for this
// connection's own writes. The triggers cover the latter, so an unchanged number means that the
// totals still hold.
constexpr std::string_view kDataVersionSql = "PRAGMA main.data_version";

// The rows a profile adds to the totals (sign "1") or takes away ("-1"); row is NEW or OLD.
std::string profileContribution(std::string_view row, std::string_view sign) {
  // An active profile in group g without a proxy adds one row each for active and for group g; a
  // deleted one adds to deleted alone. The table name has no schema, because SQLite allows none in
  // a trigger's INSERT.
  const std::string r(row), n(sign);
  return "INSERT INTO profile_stats_totals(kind,key,n) "
         "SELECT 'active',''," + n + " WHERE " + r + ".deleted_at IS NULL "
         "UNION ALL SELECT 'deleted',''," + n + " WHERE " + r + ".deleted_at IS NOT NULL "
         "UNION ALL SELECT 'group'," + r + ".group_id," + n + " WHERE " + r + ".deleted_at IS NULL AND " + r +
         ".group_id IS NOT NULL "
         "UNION ALL SELECT 'proxy'," + r + ".proxy_id," + n + " WHERE " + r + ".deleted_at IS NULL AND " + r +
         ".proxy_id IS NOT NULL "
         "ON CONFLICT(kind,key) DO UPDATE SET n=n+excluded.n;";
}

constexpr std::string_view kLaunchContribution =
    "INSERT INTO profile_stats_totals(kind,key,n) VALUES('launches','',%) "
    "ON CONFLICT(kind,key) DO UPDATE SET n=n+excluded.n;";

std::string launchContribution(std::string_view sign) {
  std::string s(kLaunchContribution);
  s.replace(s.find('%'), 1, sign);
  return s;
}

// Creates the empty table and its triggers once per connection. It writes no version row, so the
// caller's version test fails and the first count follows in the same transaction.
Result<void> installTotals(Database& db) {
  std::string sql =
      "CREATE TEMP TABLE profile_stats_totals(kind TEXT NOT NULL,key NOT NULL,n INTEGER NOT NULL,"
      "PRIMARY KEY(kind,key)) WITHOUT ROWID;";
  sql += "CREATE TEMP TRIGGER profile_stats_profile_insert AFTER INSERT ON main.profiles BEGIN ";
  sql += profileContribution("NEW", "1");
  sql += " END;";
  sql += "CREATE TEMP TRIGGER profile_stats_profile_delete AFTER DELETE ON main.profiles BEGIN ";
  sql += profileContribution("OLD", "-1");
  sql += " END;";
  // Limited to the three columns that decide what a row counts for, so an update that sets none of
  // them does not fire it. Moving an active profile from group a to group b takes 1 from a and
  // from active, then gives 1 to b and to active; active ends unchanged.
  sql += "CREATE TEMP TRIGGER profile_stats_profile_update AFTER UPDATE OF group_id,proxy_id,deleted_at ON "
         "main.profiles BEGIN ";
  sql += profileContribution("OLD", "-1");
  sql += profileContribution("NEW", "1");
  sql += " END;";
  sql += "CREATE TEMP TRIGGER profile_stats_launch_insert AFTER INSERT ON main.run_history BEGIN ";
  sql += launchContribution("1");
  sql += " END;";
  sql += "CREATE TEMP TRIGGER profile_stats_launch_delete AFTER DELETE ON main.run_history BEGIN ";
  sql += launchContribution("-1");
  sql += " END;";
  return db.exec(sql);
}

// Counts the totals anew from the tables, at the data version given.
Result<void> rebuildTotals(Database& db, int64_t version) {
  // Clears the old version row along with the counts. All of it has to run in the caller's
  // transaction, so that counts never stand beside a version they were not taken at.
  if (auto r = db.execute("DELETE FROM temp.profile_stats_totals"); !r) return fail(r.error());
  for (const std::string& sql : profileStatsRebuildStatements()) {
    if (auto r = db.execute(sql); !r) return fail(r.error());
  }
  const SqlValue args[] = {version};
  if (auto r = db.execute("INSERT INTO temp.profile_stats_totals(kind,key,n) VALUES('version','',?)", args); !r) {
    return fail(r.error());
  }
  return {};
}

Result<int64_t> todayLaunchesOf(Database& db, const std::string& day) {
  const SqlValue range[] = {day, day + "T24"};
  auto today = db.queryRow(profileStatsTodaySql, range);
  if (!today) return fail(today.error());
  return *today ? intOf((**today)[0]) : 0;
}

}  // namespace

// The statements are built on the same count queries that profileStatsFromTables runs, so both
// ways count by the same rules. The first splits one row of two counts into two rows, one per
// kind.
std::vector<std::string> profileStatsRebuildStatements() {
  const std::string head = "INSERT INTO temp.profile_stats_totals(kind,key,n) ";
  return {
      "WITH c(active,deleted) AS (" + std::string(profileStatsCountsSql) + ") " + head +
          "SELECT 'active','',active FROM c UNION ALL SELECT 'deleted','',deleted FROM c",
      head + "SELECT 'launches','',* FROM (" + std::string(profileStatsLaunchesSql) + ")",
      head + "SELECT 'group',* FROM (" + std::string(profileStatsGroupsSql) + ")",
      head + "SELECT 'proxy',* FROM (" + std::string(profileStatsProxiesSql) + ")",
  };
}

// Counts everything from the tables on each call and neither reads nor creates the temporary
// totals, which makes it a yardstick for profileStats.
Result<ProfileStats> profileStatsFromTables(Store& store) {
  ProfileStats stats;
  stats.launchDayUtc = formatStamp(currentTime()).substr(0, 10);
  return store.withConnection([&](Database& db) -> Result<ProfileStats> {
    auto counts = db.queryRow(profileStatsCountsSql);
    if (!counts) return fail(counts.error());
    if (*counts) {
      stats.active = intOf((**counts)[0]);
      stats.deleted = intOf((**counts)[1]);
    }
    auto total = db.queryRow(profileStatsLaunchesSql);
    if (!total) return fail(total.error());
    if (*total) stats.totalLaunches = intOf((**total)[0]);
    auto today = todayLaunchesOf(db, stats.launchDayUtc);
    if (!today) return fail(today.error());
    stats.todayLaunches = *today;
    auto groups = db.query(profileStatsGroupsSql);
    if (!groups) return fail(groups.error());
    for (const Row& row : *groups) stats.groups[textOf(row[0])] = intOf(row[1]);
    auto proxies = db.query(profileStatsProxiesSql);
    if (!proxies) return fail(proxies.error());
    for (const Row& row : *proxies) stats.proxies[textOf(row[0])] = intOf(row[1]);
    return std::move(stats);
  });
}

Result<ProfileStats> profileStats(Store& store) {
  ProfileStats stats;
  // Fixed before the database is read, so the day reported and the day counted are the same even
  // if midnight passes in between.
  stats.launchDayUtc = formatStamp(currentTime()).substr(0, 10);
  return store.withConnection([&](Database& db) -> Result<ProfileStats> {
    // One read transaction: the data version and the tables it describes are one snapshot.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto version = db.queryRow(kDataVersionSql);
    if (!version) return fail(version.error());
    const int64_t current = *version ? intOf((**version)[0]) : 0;
    auto exists = db.queryRow(kTotalsExistSql);
    if (!exists) return fail(exists.error());
    if (!*exists || intOf((**exists)[0]) == 0) {
      if (auto r = installTotals(db); !r) return fail(r.error());
    }
    auto rows = db.query(kTotalsReadSql);
    if (!rows) return fail(rows.error());
    auto versionOf = [](const std::vector<Row>& rows) -> std::optional<int64_t> {
      for (const Row& row : rows) {
        if (textOf(row[0]) == "version") return intOf(row[2]);
      }
      return std::nullopt;
    };
    // A missing version row gives an empty optional, which differs from each number, so a new
    // table is always counted. With 7 stored, a current 7 uses the rows as read and an 8 forces a
    // recount.
    if (versionOf(*rows) != current) {
      if (auto r = rebuildTotals(db, current); !r) return fail(r.error());
      rows = db.query(kTotalsReadSql);
      if (!rows) return fail(rows.error());
    }
    // The version row matches no branch and is dropped. A group whose last profile left has a row
    // with 0, which is skipped, so the maps name only groups and proxies in use.
    for (const Row& row : *rows) {
      const std::string kind = textOf(row[0]);
      const int64_t n = intOf(row[2]);
      if (kind == "active") {
        stats.active = n;
      } else if (kind == "deleted") {
        stats.deleted = n;
      } else if (kind == "launches") {
        stats.totalLaunches = n;
      } else if (n != 0 && kind == "group") {
        stats.groups[textOf(row[1])] = n;
      } else if (n != 0 && kind == "proxy") {
        stats.proxies[textOf(row[1])] = n;
      }
    }
    // Not part of the totals, since its value would change at midnight without any write.
    auto today = todayLaunchesOf(db, stats.launchDayUtc);
    if (!today) return fail(today.error());
    stats.todayLaunches = *today;
    // Commits a new table or a recount; without it these would be undone and the next call would
    // count again.
    if (auto r = tx->commit(); !r) return fail(r.error());
    return std::move(stats);
  });
}

namespace {

// Canonical JSON of a value, written straight from the record's fields: the same bytes as
// json::write(json::toValue(v)), without building the value tree of every item first.
template <class T>
void appendCanonical(std::string& out, const T& v);

// A member name and its colon. The names are the records' own identifiers, which need no escape.
void appendName(std::string& out, std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (plain) {
    out += '"';
    out += name;
    out += '"';
  } else {
    json::appendQuoted(out, name);
  }
  out += ':';
}

// The branches are chosen at compile time and the first that fits is taken, so a type that writes
// itself is never treated as a plain record. Byte vectors and the kinds not named here end in the
// value tree, which keeps their format in one place.
template <class T>
void appendCanonical(std::string& out, const T& v) {
  namespace bind = json::bind;
  if constexpr (bind::WritesItself<T>) {
    json::writeTo(out, v.toJson());
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (bind::isInteger<T> && std::is_signed_v<T>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::appendQuoted(out, v);
  } else if constexpr (bind::IsOptional<T>::value) {
    if (v) {
      appendCanonical(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (bind::IsVector<T>::value && !bind::Bytes<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      appendCanonical(out, v[i]);
    }
    out += ']';
  } else if constexpr (bind::Record<T> && !std::is_same_v<T, json::Value>) {
    out += '{';
    bool first = true;
    // fields() is declared once for reading and writing; this visitor only reads.
    const_cast<T&>(v).fields([&](std::string_view name, const auto& member, auto... options) {
      constexpr bool omit = (std::is_same_v<decltype(options), json::OmitEmpty> || ...);
      if constexpr (omit) {
        if (bind::isEmpty(member)) return;
      }
      // The comma depends on members written, not visited, so an omitted first member leaves no
      // leading comma.
      if (!first) out += ',';
      first = false;
      appendName(out, name);
      appendCanonical(out, member);
    });
    out += '}';
  } else {
    // Every other kind of member goes through its value.
    json::writeTo(out, json::toValue(v));
  }
}

}  // namespace

// Adds to out without clearing it, so a caller can place the page inside a larger text. The
// reserved size is only an estimate that spares regrowing; a longer page still fits, as the string
// grows on demand.
void appendProfilePageText(std::string& out, const ProfilePage& page) {
  out.reserve(out.size() + 64 + page.items.size() * 640);
  out += "{\"items\":[";
  for (size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) out += ',';
    appendCanonical(out, page.items[i]);
  }
  out += "],\"total\":";
  out += std::to_string(page.total);
  out += ",\"page\":";
  out += std::to_string(page.page);
  out += ",\"pageSize\":";
  out += std::to_string(page.pageSize);
  out += '}';
}

std::string profilePageText(const ProfilePage& page) {
  std::string out;
  appendProfilePageText(out, page);
  return out;
}

Result<ProfileStats> profileStats(Manager& manager) {
  // The lock covers both the stored totals and the run count. The call below picks the overload
  // for a store, which does not take this lock again and leaves running unset; that figure comes
  // from the manager alone.
  std::lock_guard lock(manager.mu);
  auto stats = profileStats(manager.store);
  if (!stats) return stats;
  stats->running = static_cast<int64_t>(manager.runCountLocked());
  return stats;
}

}  // namespace halvestra
