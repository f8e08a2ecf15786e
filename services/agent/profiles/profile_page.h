// The paged profile list and the figures shown beside it. A page request is checked, turned into
// one counting and one page statement over the profile tables (one read-only transaction), and
// each listed profile gets its runtime status from the manager's tables. Both only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;
class Manager;

// One page request, one member per query parameter. An integer of 0 for page and pageSize means
// "not given"; an optional integer is present whenever its key occurred in the query string.
struct ProfileQuery {
  int64_t page = 0;
  int64_t pageSize = 0;
  bool deleted = false;
  std::string q;
  std::string searchField;
  std::string nameMatch;
  std::string platform;
  std::string platformUsername;
  std::string groupId;
  std::string groupName;
  std::string proxyId;
  std::string proxyName;
  std::string proxyHost;
  std::optional<int64_t> proxyPort;
  std::string proxyScheme;
  std::string tagId;
  std::string browser;
  std::string status;
  std::string sort;
  std::optional<int64_t> sortMin;
  std::optional<int64_t> sortMax;
  std::optional<int64_t> numberMin;
  std::optional<int64_t> numberMax;
  std::string createdFrom;
  std::string createdTo;
  std::string lastOpenedFrom;
  std::string lastOpenedTo;
  bool favorite = false;
};

struct ProfilePage {
  std::vector<Profile> items;
  int64_t total = 0;
  int64_t page = 0;
  int64_t pageSize = 0;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("total", total);
    f("page", page);
    f("pageSize", pageSize);
  }
};

struct ProfileStats {
  int64_t active = 0;
  int64_t deleted = 0;
  int64_t running = 0;
  std::string launchDayUtc;
  int64_t todayLaunches = 0;
  int64_t totalLaunches = 0;
  std::map<std::string, int64_t> groups;
  std::map<std::string, int64_t> proxies;

  template <class F>
  void fields(F&& f) {
    f("active", active);
    f("deleted", deleted);
    f("running", running);
    f("launchDayUtc", launchDayUtc);
    f("todayLaunches", todayLaunches);
    f("totalLaunches", totalLaunches);
    f("groups", groups);
    f("proxies", proxies);
  }
};

// Reads a page request from its query parameters: param gives the first value of a name, or none
// when the name does not occur. Parses the numbers; the first malformed one answers 400
// "invalid_input" with its message. The rules of the values are left to normalize.
Result<ProfileQuery> readProfileQuery(const std::function<std::optional<std::string>(std::string_view)>& param);

// Whether the sort key is one of the thirteen the page knows.
bool knownProfileSort(std::string_view sort);

// Applies the defaults, trims (and lower-cases the proxy scheme) and checks every rule; the
// first failed rule answers 400 "invalid_input" with its message.
Result<void> normalize(ProfileQuery& query);

// Checked steps of the page statement: runs normalize, then counts and reads the page in one
// read-only transaction. statusIds are the profiles the status filter selects ("running") or
// excludes ("stopped"); status and pid of the items stay as stored ("stopped", 0).
Result<ProfilePage> profilePage(Store& store, ProfileQuery query, const std::vector<std::string>& statusIds);

// The page with runtime versions and each item's status and pid, all taken under the manager's
// mutex (mutex first, then the database connection).
Result<ProfilePage> listProfilePage(Manager& manager, const ProfileQuery& query);

// The canonical JSON text of a page, the same bytes as json::write(json::toValue(page)), built
// one item at a time so that the documents of all items are never held at once.
std::string profilePageText(const ProfilePage& page);
// The same text appended to out.
void appendProfilePageText(std::string& out, const ProfilePage& page);

// The count and the page-of-ids statements of a normalized query, with their arguments (the
// page's LIMIT and OFFSET last).
struct ProfilePageStatements {
  std::string countSql;
  std::vector<SqlValue> countArgs;
  std::string pageSql;
  std::vector<SqlValue> pageArgs;
};
ProfilePageStatements profilePageStatements(const ProfileQuery& query, const std::vector<std::string>& statusIds);

// The statements of the statistics in the order they run; the day's launches take the UTC
// day's start and the next day's start.
// The active count is the whole table's, which SQLite reads from the table's pages without
// visiting each row, less the recycle bin's, a short range of the index on deleted_at.
inline constexpr std::string_view profileStatsCountsSql =
    "SELECT (SELECT count(*) FROM profiles)-deleted,deleted FROM "
    "(SELECT count(*) AS deleted FROM profiles WHERE deleted_at IS NOT NULL)";
inline constexpr std::string_view profileStatsLaunchesSql = "SELECT count(*) FROM run_history";
inline constexpr std::string_view profileStatsTodaySql =
    "SELECT count(*) FROM run_history WHERE started_at>=? AND started_at<?";
// "+deleted_at" keeps the planner off the index on deleted_at alone: that one would visit every
// active row of the table, where the index that leads with the grouped column answers the count
// by itself.
inline constexpr std::string_view profileStatsGroupsSql =
    "SELECT group_id,count(*) FROM profiles WHERE group_id IS NOT NULL AND +deleted_at IS NULL GROUP BY group_id";
inline constexpr std::string_view profileStatsProxiesSql =
    "SELECT proxy_id,count(*) FROM profiles WHERE proxy_id IS NOT NULL AND +deleted_at IS NULL GROUP BY proxy_id";

// The statements that fill the totals anew from the tables, each around one of the statements
// above; they write the connection's temporary totals table, so they run only after the
// statistics have set it up.
std::vector<std::string> profileStatsRebuildStatements();

// The figures of the store, with running left 0. The counts come from totals that this
// connection keeps in its temporary schema: triggers of its own follow every change it makes
// to the profiles and the launches, and a change committed by another connection (which the
// database's data version shows) rebuilds them from the tables with the statements above. The
// day's launches are always counted anew, since the day moves on without any write.
Result<ProfileStats> profileStats(Store& store);
// The same figures counted from the tables with the statements above alone.
Result<ProfileStats> profileStatsFromTables(Store& store);
// The figures with running set from the manager's run table, under its mutex.
Result<ProfileStats> profileStats(Manager& manager);

}  // namespace halvestra
