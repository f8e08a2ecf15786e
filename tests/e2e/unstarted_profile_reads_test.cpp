// Every read route of the agent on profiles whose browser never ran: a missing file or folder is
// a state of the profile, answered with an empty list or the route's own refusal, never as an
// internal error.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// Adds to the restartable agent the two things the test needs: the place of a profile's browser
// data on disk and a way to create profiles. The environment is set in the constructor because
// GoogleTest runs it before SetUp. An empty optional stands for a variable the agent must not see,
// which is different from one with an empty value.
class UnstartedProfileReadsE2E : public RestartableAgentTest {
 protected:
  // Without a display the display list answers its own refusal, whatever desktop runs the tests.
  UnstartedProfileReadsE2E() { agentEnv = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}; }

  // Builds the path and touches nothing, so the test can use it to ask whether the folder exists
  // as well as to make it.
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  // Creates a profile through the API and never starts its browser. The status is checked with
  // EXPECT because the ASSERT macros return without a value and cannot be used in a function that
  // returns a string. Both profiles get the same name, so they are told apart by the returned id
  // alone.
  std::string createProfile() {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
};

// The code of a failure envelope, "" for a reply that carries data.
std::string errorCode(const HttpResponse& r) {
  // A body that does not parse, is not an object, or has neither error nor data gives a marker
  // text that no row of the route table expects. Such a reply therefore fails the comparison even
  // if its status happens to be right. The error member is looked up first, so a body holding both
  // members counts as a failure.
  auto v = json::parse(r.body);
  if (!v || !v->isObject()) return "<not an envelope>";
  if (const json::Value* e = v->find("error")) return memberText(*e, "code");
  return v->find("data") ? "" : "<not an envelope>";
}

// Replaces each occurrence and goes on searching behind the inserted text, so a replacement that
// contains the searched text is not replaced again. With "{id}" and "ab",
// "/operations?profileId={id}" becomes "/operations?profileId=ab". The searched text must not be
// empty: it would match at each new position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One expected answer to a GET. Status and code are both needed, because the same status has
// several meanings: 404 comes with not_found for an unknown record, but with history_missing or
// cookies_missing for a profile whose browser has not written that file yet.
struct ReadRoute {
  std::string path;  // under /local/v1; {id} is the profile, {other} an id that names no record
  int status;
  std::string code;  // "" for a reply with data
};

// Every GET route the agent registers, and every route registered without a method (which a GET
// reaches too), with what each answers while the profile's browser has never written a file.
const std::vector<ReadRoute> kReadRoutes = {
    {"/health", 200, ""},
    {"/capabilities", 200, ""},
    {"/settings", 200, ""},
    {"/cache-cleanup-preferences", 200, ""},
    {"/audit", 200, ""},
    {"/tags", 200, ""},
    {"/groups", 200, ""},
    {"/groups/{other}", 404, "not_found"},
    {"/desktop-create-template", 200, ""},
    {"/browsers", 200, ""},
    {"/browsers/installed-check", 200, ""},
    {"/runtime-resource-preferences", 200, ""},
    {"/vip-route", 200, ""},
    {"/vip-route/lines", 409, "vip_route_unconfirmed"},
    {"/proxies", 200, ""},
    {"/proxies/import", 200, ""},
    {"/proxies/{other}/metadata", 404, "not_found"},
    {"/proxies/metadata-match", 400, "invalid_input"},
    {"/proxies/check-batches", 422, "proxy_check_invalid"},
    {"/proxies/system-config", 200, ""},
    {"/profiles", 200, ""},
    {"/profiles/page", 200, ""},
    {"/profiles/stats", 200, ""},
    {"/profile-list-preferences", 200, ""},
    {"/profile-batches", 200, ""},
    {"/profile-batches/{other}", 404, "not_found"},
    {"/profile-changes", 200, ""},
    {"/profile-changes/{other}", 404, "not_found"},
    {"/operations", 200, ""},
    {"/operations?profileId={id}", 200, ""},
    {"/operations/{other}", 404, "not_found"},
    {"/runs", 200, ""},
    {"/profiles/{id}", 200, ""},
    {"/profiles/{id}/account-password", 200, ""},
    {"/profiles/{id}/account-password/reveal", 404, "not_found"},
    {"/profiles/{id}/totp", 200, ""},
    {"/profiles/{id}/totp/code", 404, "not_found"},
    {"/snapshot-jobs", 200, ""},
    {"/snapshot-jobs?profileId={id}", 200, ""},
    {"/snapshot-jobs/{other}", 404, "not_found"},
    {"/profiles/{id}/snapshots", 200, ""},
    {"/profiles/{id}/snapshots/{other}/preview", 404, "not_found"},
    {"/profiles/{id}/data-inventory", 200, ""},
    {"/profiles/{id}/cache-inventory", 200, ""},
    {"/profiles/{id}/extensions/inventory", 200, ""},
    {"/profiles/{id}/cache-recovery/clear", 405, "method_not_allowed"},
    {"/profiles/{id}/cache-recovery/restore", 405, "method_not_allowed"},
    {"/profiles/{id}/cache-recovery/resolve-gates", 405, "method_not_allowed"},
    {"/profiles/{id}/bookmarks/export", 404, "bookmarks_missing"},
    {"/profiles/{id}/bookmarks/summary", 404, "bookmarks_missing"},
    {"/profiles/{id}/bookmarks/page", 404, "bookmarks_missing"},
    {"/profiles/{id}/bookmarks/backups", 200, ""},
    {"/profiles/{id}/bookmarks/latest-backup", 404, "bookmarks_backup_missing"},
    {"/profiles/{id}/bookmarks/backup-preview", 400, "invalid_input"},
    {"/profiles/{id}/bookmarks/backup-preview?name=Bookmarks.halvestra-before-import-{other}", 404,
     "bookmarks_backup_missing"},
    {"/profiles/{id}/history/page", 404, "history_missing"},
    {"/profiles/{id}/history/export", 404, "history_missing"},
    {"/profiles/{id}/history/search", 400, "invalid_input"},
    {"/profiles/{id}/history/search?q=a", 404, "history_missing"},
    {"/profiles/{id}/cookies/page", 404, "cookies_missing"},
    {"/profiles/{id}/cookies/metadata-export", 404, "cookies_missing"},
    {"/profiles/{id}/cookies/schema-preview", 404, "cookies_missing"},
    {"/profiles/{id}/cookies/clear-preview", 404, "cookies_missing"},
    {"/profiles/{id}/cookies/backups", 200, ""},
    {"/profiles/{id}/cookies/backup-preview", 400, "invalid_input"},
    {"/profiles/{id}/cookies/backup-preview?location=Default/Cookies&name=Cookies.halvestra-before-clear-{other}", 404,
     "cookies_backup_missing"},
    {"/profiles/{id}/cookies/backup-preview?location=Default/Network/Cookies&name=Cookies.halvestra-before-clear-{other}",
     404, "cookies_backup_missing"},
    {"/profiles/{id}/cookies/json-v2-export-preview", 409, "conflict"},
    {"/cookie-json-v2-export-jobs", 200, ""},
    {"/cookie-json-v2-export-jobs/{other}", 404, "not_found"},
    {"/cookie-import-jobs", 200, ""},
    {"/cookie-import-jobs/{other}", 404, "not_found"},
    {"/cookie-import-skip-jobs", 200, ""},
    {"/cookie-import-skip-jobs/{other}", 404, "not_found"},
    {"/cookie-json-v2-import-jobs", 200, ""},
    {"/cookie-json-v2-import-jobs/{other}", 404, "not_found"},
    {"/cookie-rehearsal-jobs", 200, ""},
    {"/cookie-rehearsal-jobs/{other}", 404, "not_found"},
    {"/cookie-json-v2-rehearsal-jobs", 200, ""},
    {"/cookie-json-v2-rehearsal-jobs/{other}", 404, "not_found"},
    {"/cookie-persistent-rehearsal-jobs", 200, ""},
    {"/cookie-persistent-rehearsal-jobs/{other}", 404, "not_found"},
    {"/current-cookie-runs/{other}/preview", 422, "current_cookie_public_contract_invalid"},
    {"/cookie-batch-publication-agent", 200, ""},
    {"/cookie-batch-publication-sources/{other}", 422, "cookie_batch_public_contract_invalid"},
    {"/cookie-batch-publication-tasks/{other}", 422, "cookie_batch_public_contract_invalid"},
    {"/cookie-batch-publication-history/{other}", 422, "cookie_batch_publication_history_invalid"},
    {"/cookie-batch-publication-directory", 422, "cookie_batch_publication_directory_invalid"},
    {"/cookie-batch-recovery-gate-history/{other}", 422, "cookie_batch_recovery_gate_history_invalid"},
    {"/cookie-batch-recovery-gate-directory", 422, "cookie_batch_recovery_gate_directory_invalid"},
    {"/cookie-batch-recovery-gate-instance", 200, ""},
    {"/cookie-batch-recovery-gate-capabilities/{other}", 422, "cookie_batch_recovery_gate_service_invalid"},
    {"/cookie-batch-recovery-gate-creations/{other}", 422, "cookie_batch_recovery_gate_service_invalid"},
    {"/cookie-batch-original-recovery-history/{other}", 422, "cookie_batch_recovery_history_invalid"},
    {"/cookie-batch-original-recovery-directory", 422, "cookie_batch_recovery_directory_invalid"},
    {"/cookie-batch-original-recovery-tasks/{other}", 422, "cookie_batch_recovery_task_invalid"},
    {"/cookie-batch-original-recovery-instance", 200, ""},
    {"/cookie-batch-original-recovery-capabilities/{other}", 422, "cookie_batch_recovery_create_invalid"},
    {"/cookie-batch-original-recovery-creations/{other}", 422, "cookie_batch_recovery_create_invalid"},
    {"/extension-sessions/{other}", 409, "extension_session_unavailable"},
    {"/extension-sessions/{other}/state", 409, "extension_session_unavailable"},
    {"/window-layout/displays", 409, "conflict"},
    {"/window-layout/preferences", 200, ""},
    {"/window-layout/owned/{id}", 409, "conflict"},
    {"/window-layout/memory/{id}", 200, ""},
};

// Runs the whole route table twice, once for each way in which browser data can be missing: no
// user-data folder at all, and a folder with nothing in it. Code that copes with a missing folder
// may still fail on a missing file inside it, or the other way round, so both states must give the
// same answers. A new read route needs a row in the table, or it is not tested here.
TEST_F(UnstartedProfileReadsE2E, EveryReadRouteAnswersAMissingFileAsAStateOfTheProfile) {
  // Has the usual form of an id, 32 hex digits, but belongs to no record. Routes that check the
  // form first can therefore get as far as the lookup and answer 404.
  const std::string other = "0123456789abcdef0123456789abcdef";
  // Both profiles exist before the first request, so the list routes see the same records in both
  // rounds.
  const std::string neverRan = createProfile();
  const std::string emptyUserData = createProfile();
  // Makes the second state by hand: the folder is there, but no browser has put a file into it.
  fs::create_directories(userData(emptyUserData));
  // The text of each pair goes into the traces, so a failure tells which of the two states caused
  // it. Both pairs hold a C string and a std::string, which gives the list the single element type
  // it needs.
  for (const auto& [state, id] : {std::pair{"never ran", neverRan}, std::pair{"empty user-data", emptyUserData}}) {
    // Some routes appear twice to separate bad input from missing data. History search without q
    // is refused with 400, while with q=a it reaches the lookup and answers 404 history_missing.
    // The backup previews do the same: 400 without a name, 404 with a well-formed name that
    // matches no backup.
    for (const ReadRoute& route : kReadRoutes) {
      // The order of the two replacements does not matter, since neither id contains braces. For
      // the profile "ab", "/profiles/{id}/snapshots/{other}/preview" becomes
      // "/profiles/ab/snapshots/0123456789abcdef0123456789abcdef/preview".
      const std::string path = replaced(replaced(route.path, "{id}", id), "{other}", other);
      // The trace lasts for one pass of the inner loop, so it names just the request being
      // checked. The checks use EXPECT, so one wrong route does not hide the results of the routes
      // after it.
      SCOPED_TRACE(std::string(state) + ": GET " + path);
      HttpResponse r = call("GET", path);
      // No row expects 500, so the next check would fail as well. This one marks an internal error
      // as such, whatever status the row has.
      EXPECT_NE(r.status, 500) << r.body;
      EXPECT_EQ(r.status, route.status) << r.body;
      // For a row with an empty code this also demands a data member, so a 200 with a malformed
      // body does not pass. The content of the data is not compared here.
      EXPECT_EQ(errorCode(r), route.code) << r.body;
    }

    // The answers the desktop client tells apart by their messages and members.
    SCOPED_TRACE(state);
    // From here on the checks cover what the table leaves out: the message text of a refusal and
    // the exact members of an empty list.
    const std::string profile = "/profiles/" + id;
    // The profile exists and the snapshot does not; the client gets the general message for a
    // missing record.
    EXPECT_EQ(call("GET", profile + "/snapshots/" + other + "/preview").body, errorBody("not_found", "记录不存在"));
    // A profile without backups gets a complete, empty listing with its total and truncated
    // members, not a refusal. Asking for the latest backup, just below, is refused instead,
    // because there is no single record to return.
    HttpResponse backups = call("GET", profile + "/bookmarks/backups");
    EXPECT_EQ(backups.body, R"({"data":{"items":[],"total":0,"truncated":false}})"
                            "\n");
    EXPECT_EQ(call("GET", profile + "/bookmarks/latest-backup").body,
              errorBody("bookmarks_backup_missing", "当前环境没有可恢复的本地书签备份"));
  }
  // Reading made nothing of either profile's browser data.
  EXPECT_FALSE(fs::exists(userData(neverRan)));
  // The folder must still exist as well as be empty, because is_empty throws for a path that is
  // not there. Together with the check before it, this shows that the reads neither created the
  // missing folder nor left files in, or removed, the empty one.
  EXPECT_TRUE(fs::is_empty(userData(emptyUserData)));
}

}  // namespace
}  // namespace halvestra::testing
