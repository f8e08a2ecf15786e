/*
 * Runs the extension inventory of ExtensionService against user-data trees written by hand, so
 * that each test controls the exact bytes, paths and file kinds the scan meets. Small text
 * builders make the Preferences and manifest, the fixture puts them into a profile, and inspect
 * calls the service and checks that nothing stays reserved afterwards. The tests cover profiles
 * with nothing to list, a mixed listing, many single departures that must each refuse the whole
 * reply, and changes made between the scan and its final verification. That last group depends on
 * a hook that is present only in builds with HALVESTRA_TEST_HOOKS.
 */
#include "extensions/extension_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/ids.h"
#include "core/profiles.h"
#include "extensions/extension_service.h"
#include "profiledata/profiledata_test_support.h"
#include "runtime/manager_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// Valid ids: 32 characters, each from "a" to "p". A letter past "p" would be refused as an id
// before the rest of its record was looked at.
const std::string kA = std::string(32, 'a');
const std::string kB = std::string(32, 'b');

// Joins status and code, as in "409 conflict", so one comparison checks both. An error that
// carries no apiError gives "plain", which matches none of the expected strings and so fails the
// test instead of dereferencing null.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code : "plain";
}

// The version goes into the name as well as the version member. What is passed as extra must be
// complete JSON members without a leading comma, since the comma is added here.
std::string manifestText(const std::string& version, const std::string& extra = "") {
  return R"({"name":"Ext )" + version + R"(","version":")" + version + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// An empty path leaves the "path" member out altogether. A test that needs the member present but
// empty has to pass it through extra, because the two are treated differently: a missing path is
// excluded, an empty one is refused.
std::string record(const std::string& id, const std::string& path, const std::string& extra = "") {
  std::string members = path.empty() ? "" : R"("path":)" + json::quote(path);
  if (!extra.empty()) members += (members.empty() ? "" : ",") + extra;
  return json::quote(id) + ":{" + members + "}";
}

// Records keep the order they are given in. The "browser" and "alerts" members are there so that
// the parser has to skip values it does not use, both at the top level and beside "settings".
std::string preferences(const std::vector<std::string>& records) {
  std::string settings;
  for (const auto& r : records) settings += (settings.empty() ? "" : ",") + r;
  return R"({"browser":{"x":1},"extensions":{"alerts":{},"settings":{)" + settings + "}}}";
}

class ExtensionInventoryTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    service = std::make_unique<ExtensionService>(*manager);
  }

  // Beyond the reply, this checks under the manager's lock that the profile's data gate is free
  // again and no task is still registered, on success and on refusal alike. It therefore cannot be
  // used while a test itself holds that profile's gate.
  Result<profileExtensionInventory> inspect(const std::string& id) {
    auto r = service->inspectChromeExtensionInventory(Context::background(), id);
    std::lock_guard lock(manager->mu);
    EXPECT_FALSE(manager->dataBusyLocked(id)) << "the gate stayed taken";
    EXPECT_EQ(ManagerTesting::registeredTasksLocked(*manager), 0u);
    return r;
  }

  // A chrome profile with one extension at Extensions/<id>/<dir> whose manifest names version.
  Profile withExtension(const std::string& dir = "1.0", const std::string& version = "1.0",
                        const std::string& recordExtra = "", const std::string& browser = "chrome") {
    Profile p = createProfile(browser);
    const std::string ud = userData(p.id);
    // The directory name goes into both the record's path and the tree on disk, while the manifest
    // takes version separately. The defaults agree; passing "1.0" and "1.1" makes a manifest that
    // contradicts its directory and changes nothing else.
    put(ud + "/Default/Preferences", preferences({record(kA, kA + "/" + dir, recordExtra)}));
    put(ud + "/Default/Extensions/" + kA + "/" + dir + "/manifest.json", manifestText(version));
    return p;
  }
  std::string extDir(const Profile& p, const std::string& dir = "1.0") {
    return userData(p.id) + "/Default/Extensions/" + kA + "/" + dir;
  }

  std::unique_ptr<ExtensionService> service;
};

// Absence at any of these levels is an answer and not a failure. The reply stays complete with
// zero counts, and profileDataPresent is false only where the user-data directory itself is
// missing.
TEST_F(ExtensionInventoryTest, AnEmptyProfileAnswersCompleteWithNoItems) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool present;
  };
  const std::vector<Case> cases = {
      {"no user-data", [](const std::string&) {}, false},
      {"no Default", [](const std::string& ud) { fs::create_directories(ud); }, true},
      {"no Preferences", [](const std::string& ud) { fs::create_directories(ud + "/Default"); }, true},
      {"no extensions", [](const std::string& ud) { put(ud + "/Default/Preferences", "{}"); }, true},
      {"no settings", [](const std::string& ud) { put(ud + "/Default/Preferences", R"({"extensions":{}})"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = createProfile("chrome");
    c.make(userData(p.id));
    auto inv = inspect(p.id);
    ASSERT_TRUE(inv) << messageOf(inv.error());
    EXPECT_EQ(inv->profileDataPresent, c.present);
    EXPECT_TRUE(inv->complete);
    EXPECT_EQ(inv->coverage, "chrome_preferences_registered_internal_extensions_v1");
    EXPECT_EQ(inv->registeredCount + inv->listedCount + inv->excludedCount, 0);
    EXPECT_TRUE(inv->items.empty());
    EXPECT_GT(inv->checkedUnix, 0);
  }
}

TEST_F(ExtensionInventoryTest, ListsRecordsInPreferencesOrderAndCountsTheExcluded) {
  Profile p = createProfile("chrome");
  const std::string ud = userData(p.id);
  const std::string kC = std::string(32, 'c'), kD = std::string(32, 'd'), kE = std::string(32, 'e');
  // kB stands before kA, so a reply sorted by id would fail the order checks below. Its path uses
  // a backslash and the install suffix "_1", while its cached version is the bare "2.0". The other
  // four records are excluded for different reasons: no path, an absolute path, a drive letter and
  // a double-backslash share path. That gives 6 registered = 2 listed + 4 excluded.
  put(ud + "/Default/Preferences",
      preferences({record(kB, kB + "\\2.0_1", R"("state":1,"manifest":{"version":"2.0"})"),
                   record(kA, kA + "/1.0", R"("state":0)"), record(kC, ""), record(kD, "/usr/lib/chromium/resources/pdf"),
                   record(kE, "C:\\Users\\x"), record(std::string(32, 'f'), "\\\\server\\share")}));
  put(ud + "/Default/Extensions/" + kA + "/1.0/manifest.json", manifestText("1.0", R"("icons":{"16":"a","48":"b"})"));
  put(ud + "/Default/Extensions/" + kB + "/2.0_1/manifest.json", manifestText("2.0"));
  auto inv = inspect(p.id);
  ASSERT_TRUE(inv) << messageOf(inv.error());
  EXPECT_EQ(inv->registeredCount, 6);
  EXPECT_EQ(inv->listedCount, 2);
  EXPECT_EQ(inv->excludedCount, 4);
  ASSERT_EQ(inv->items.size(), 2u);
  EXPECT_EQ(inv->items[0].id, kB);
  EXPECT_EQ(inv->items[0].preferenceState, "enabled_recorded");
  EXPECT_EQ(inv->items[1].id, kA);
  EXPECT_EQ(inv->items[1].preferenceState, "disabled_recorded");
  const std::string a = json::write(json::toValue(inv->items[1]));
  const std::string b = json::write(json::toValue(inv->items[0]));
  // Only kA's manifest declares icons. For kB both icon members vanish from the JSON instead of
  // appearing empty, hence 125 members against 127.
  EXPECT_NE(a.find(R"("iconKeys":["16","48"],"iconKeysPresent":true)"), std::string::npos);
  EXPECT_EQ(b.find("iconKeys"), std::string::npos);
  EXPECT_EQ(json::toValue(inv->items[0]).members().size(), 125u);  // the two icon members left out
  EXPECT_EQ(json::toValue(inv->items[1]).members().size(), 127u);
  EXPECT_EQ(json::toValue(inv->items[1]).find("permissionDeclarations")->members().size(), 22u);
}

// Each case departs from an acceptable profile in one respect and must fail the entire inventory
// with the same code; no partial list is returned.
TEST_F(ExtensionInventoryTest, RefusesWhatItCannotAccountFor) {
  struct Case {
    std::string name;
    std::function<Profile()> make;
  };
  const std::vector<Case> cases = {
      {"manifest version differs from its directory", [&] { return withExtension("1.0", "1.1"); }},
      {"cached version differs", [&] { return withExtension("1.0", "1.0", R"("manifest":{"version":"1.1"})"); }},
      {"install suffix with a leading zero", [&] { return withExtension("1.0_01"); }},
      {"install suffix of 100", [&] { return withExtension("1.0_100"); }},
      {"install suffix not a number", [&] { return withExtension("1.0_a"); }},
      {"two install suffixes", [&] { return withExtension("1.0_1_2"); }},
      {"suffix whose version differs", [&] { return withExtension("1.0_3", "1.0.3"); }},
      {"path of another id",
       [&] {
         Profile p = withExtension();
         put(userData(p.id) + "/Default/Preferences", preferences({record(kA, kB + "/1.0")}));
         return p;
       }},
      {"mixed separators",
       [&] {
         Profile p = withExtension();
         put(userData(p.id) + "/Default/Preferences", preferences({record(kA, kA + "/x\\1.0")}));
         return p;
       }},
      {"empty path",
       [&] {
         Profile p = withExtension();
         // The path is present but empty, so the record is not excluded as a pathless one would
         // be; it fails because it has no separator between id and version directory.
         put(userData(p.id) + "/Default/Preferences", preferences({record(kA, "", R"("path":"")")}));
         return p;
       }},
      {"listed record without Extensions",
       [&] {
         Profile p = withExtension();
         // Preferences still lists the record, so the missing directory cannot pass as an empty
         // profile.
         fs::remove_all(userData(p.id) + "/Default/Extensions");
         return p;
       }},
      {"upper-case id",
       [&] {
         Profile p = withExtension();
         put(userData(p.id) + "/Default/Preferences", preferences({record(std::string(32, 'A'), "")}));
         return p;
       }},
      {"101 records",
       [&] {
         Profile p = withExtension();
         std::vector<std::string> records;
         for (int i = 0; i < 101; ++i) {
           std::string id(32, 'a');
           // Writes i in base 16 with the letters "a" to "p", which keeps all 101 ids valid and
           // distinct: i = 100 gives "g" and "e" (6 * 16 + 4). The records have no path, so only
           // their number can cause the refusal.
           id[0] = static_cast<char>('a' + i / 16);
           id[1] = static_cast<char>('a' + i % 16);
           records.push_back(record(id, ""));
         }
         put(userData(p.id) + "/Default/Preferences", preferences(records));
         return p;
       }},
      {"Preferences with a byte-order mark",
       [&] {
         Profile p = withExtension();
         put(userData(p.id) + "/Default/Preferences", "\xEF\xBB\xBF" + preferences({}));
         return p;
       }},
      {"Preferences of 8,388,609 bytes",
       [&] {
         Profile p = withExtension();
         // Two bytes of "{}" and 8,388,607 spaces make 8,388,609, one over the limit. Trailing
         // spaces are legal JSON, so the size alone is at fault.
         put(userData(p.id) + "/Default/Preferences", "{}" + std::string(8388607, ' '));
         return p;
       }},
      {"manifest of 262,145 bytes",
       [&] {
         Profile p = withExtension();
         put(extDir(p) + "/manifest.json", manifestText("1.0") + std::string(262145 - manifestText("1.0").size(), ' '));
         return p;
       }},
      {"manifest is a link",
       [&] {
         Profile p = withExtension();
         // The link leads to a valid manifest in the same directory, so a scan that followed it
         // would find nothing wrong.
         fs::rename(extDir(p) + "/manifest.json", extDir(p) + "/real.json");
         fs::create_symlink("real.json", extDir(p) + "/manifest.json");
         return p;
       }},
      {"manifest has a second name",
       [&] {
         Profile p = withExtension();
         // The second name lies outside the extension's directory; only the manifest's own link
         // count, now 2, shows that it exists.
         fs::create_hard_link(extDir(p) + "/manifest.json", userData(p.id) + "/other");
         return p;
       }},
      {"manifest is a FIFO",
       [&] {
         Profile p = withExtension();
         fs::remove(extDir(p) + "/manifest.json");
         ::mkfifo((extDir(p) + "/manifest.json").c_str(), 0600);
         return p;
       }},
      {"manifest is a directory",
       [&] {
         Profile p = withExtension();
         fs::remove(extDir(p) + "/manifest.json");
         fs::create_directory(extDir(p) + "/manifest.json");
         return p;
       }},
      {"Preferences is a directory",
       [&] {
         Profile p = withExtension();
         fs::remove(userData(p.id) + "/Default/Preferences");
         fs::create_directory(userData(p.id) + "/Default/Preferences");
         return p;
       }},
      {"version directory is a link",
       [&] {
         Profile p = withExtension();
         fs::rename(extDir(p), extDir(p, "real"));
         fs::create_directory_symlink("real", extDir(p));
         return p;
       }},
      {"Default is a link",
       [&] {
         Profile p = withExtension();
         fs::rename(userData(p.id) + "/Default", userData(p.id) + "/Elsewhere");
         fs::create_directory_symlink("Elsewhere", userData(p.id) + "/Default");
         return p;
       }},
      {"Extensions is a file",
       [&] {
         Profile p = withExtension();
         fs::remove_all(userData(p.id) + "/Default/Extensions");
         put(userData(p.id) + "/Default/Extensions", "x");
         return p;
       }},
      {"edge profile", [&] { return withExtension("1.0", "1.0", "", "edge"); }},
      {"chromium profile", [&] { return withExtension("1.0", "1.0", "", "chromium"); }},
      {"open run row",
       [&] {
         Profile p = withExtension();
         // Only the database row is added; the test starts no browser, and the files on disk stay
         // acceptable.
         exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES(?,?,?,'2026-01-01T00:00:00Z')", {p.id, int64_t{999999}, newID()});
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = c.make();
    auto inv = inspect(p.id);
    ASSERT_FALSE(inv);
    EXPECT_EQ(codeOf(inv.error()), "422 extensions_inventory_unverified");
  }
  // The edges those refusals sit beside.
  Profile prefs = withExtension();
  // 2 + 8,388,606 bytes is exactly the Preferences limit and must pass. The profiles after it do
  // the same for a manifest of exactly 262,144 bytes and for the lowest and highest install
  // suffixes, 0 and 99.
  put(userData(prefs.id) + "/Default/Preferences", "{}" + std::string(8388606, ' '));
  EXPECT_TRUE(inspect(prefs.id));
  Profile big = withExtension("1.0_99");
  put(extDir(big, "1.0_99") + "/manifest.json", manifestText("1.0") + std::string(262144 - manifestText("1.0").size(), ' '));
  EXPECT_TRUE(inspect(big.id));
  EXPECT_TRUE(inspect(withExtension("1.0_0").id));
}

// Refusals by the gate keep their own status, 404 for an unknown profile and 409 for a busy one,
// and are not folded into the inventory's 422. A malformed id does get the 422.
TEST_F(ExtensionInventoryTest, TheGatesRefusalPassesThroughUnchanged) {
  auto unknown = inspect(newID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(codeOf(unknown.error()), "404 not_found");
  Profile p = withExtension();
  auto held = manager->reserveSnapshotData(p.id);
  ASSERT_TRUE(held);
  // Calls the service directly, since inspect would also expect the gate to be free while this
  // test is holding it.
  auto busy = service->inspectChromeExtensionInventory(Context::background(), p.id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(codeOf(busy.error()), "409 conflict");
  held->release();
  auto malformed = inspect("ABC");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(codeOf(malformed.error()), "422 extensions_inventory_unverified");
}

#ifdef HALVESTRA_TEST_HOOKS
// The hook runs after the scan has read its files and before the result is verified, so each case
// starts from a scan that would have succeeded and changes one thing behind it.
TEST_F(ExtensionInventoryTest, AChangeBetweenScanAndVerificationFailsTheWhole) {
  struct Case {
    std::string name;
    std::function<void(const Profile&, const Context&)> change;
  };
  const std::vector<Case> cases = {
      {"manifest touched",
       [&](const Profile& p, const Context&) {
         fs::last_write_time(extDir(p) + "/manifest.json", fs::file_time_type::clock::now() + std::chrono::seconds(5));
       }},
      {"manifest rewritten with its old modification time",
       [&](const Profile& p, const Context&) {
         // The same bytes are written back and the modification time restored, so content, size
         // and that time all agree with the first look. Setting the time itself moves the inode's
         // change time, which a program cannot set back this way.
         const std::string m = extDir(p) + "/manifest.json";
         const auto before = fs::last_write_time(m);
         put(m, manifestText("1.0"));
         fs::last_write_time(m, before);
       }},
      {"entry added to a stamped directory", [&](const Profile& p, const Context&) { put(extDir(p) + "/new.js", ""); }},
      {"absent path created",
       [&](const Profile& p, const Context&) {
         // The scan saw no user-data at all. An absence it relied on is checked again like a file,
         // so a directory appearing later must fail the reply too.
         fs::remove_all(userData(p.id));
         fs::create_directories(userData(p.id));
       }},
      {"profile renamed",
       [&](const Profile& p, const Context&) {
         // The files stay as they were; what changes is the stored profile the request was made
         // for.
         ProfileInput in;
         in.name = "renamed";
         in.browser = "chrome";
         ASSERT_TRUE(saveProfile(*store, p.id, in));
       }},
      {"deadline passed", [&](const Profile&, const Context& ctx) { ctx.wait(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This case needs a profile without user-data, so that the scan records an absence; the others
    // need an extension to change.
    Profile p = c.name == "absent path created" ? createProfile("chrome") : withExtension();
    service->afterScanForTest = [&](const Context& ctx, const std::string&) { c.change(p, ctx); };
    auto inv = inspect(p.id);
    ASSERT_FALSE(inv);
    EXPECT_EQ(codeOf(inv.error()), "422 extensions_inventory_unverified");
  }
  // Shutdown begun while the scan runs cancels it and waits for it.
  Profile p = withExtension();
  std::thread stopping;
  service->afterScanForTest = [&](const Context& ctx, const std::string&) {
    // Shutdown needs its own thread: it waits for the running inventory, which is itself inside
    // this hook, so calling it here directly would block both. The wait on ctx then returns once
    // shutdown has cancelled the request.
    stopping = std::thread([&] { manager->shutdown(); });
    ctx.wait();
  };
  auto inv = inspect(p.id);
  // The join must come before the assertion that can leave the test early, as destroying a thread
  // that is still joinable ends the program.
  stopping.join();
  ASSERT_FALSE(inv);
  EXPECT_EQ(codeOf(inv.error()), "422 extensions_inventory_unverified");
  // The hook captures the local thread variable by reference, so it is cleared before that
  // variable goes out of scope.
  service->afterScanForTest = nullptr;
}
#endif

// Compares modification and change times of Preferences around a successful inventory. Access time
// is not compared, as an ordinary read may move it.
TEST_F(ExtensionInventoryTest, ReadsNothingButWritesNothingEither) {
  Profile p = withExtension();
  const std::string prefs = userData(p.id) + "/Default/Preferences";
  struct stat before {};
  ::stat(prefs.c_str(), &before);
  ASSERT_TRUE(inspect(p.id));
  struct stat after {};
  ::stat(prefs.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

}  // namespace
}  // namespace halvestra
