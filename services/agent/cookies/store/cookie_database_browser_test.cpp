// The inspection of a cookie database at rest against the store Chromium writes, and the
// shapes made from it with sqlite3.
#include "cookies/store/cookie_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cookies/store/chromium_store_test_support.h"
#include "internal/platform/cookie_files.h"
#include "internal/platform/data_tree.h"
#include "tests/support/sqlite_on_disk.h"

namespace halvestra {
namespace {

using namespace cookietest;

// API errors read as status and text, such as "409 ...", and other errors get a "plain: " prefix,
// so an expected string in a case table also fixes which kind of error came back.
std::string messageOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : "plain: " + e.message();
}

// Each test gets its own temporary directory, but the fixture does not create user-data below it.
// Tests make that entry themselves, because one needs it absent and another puts a link in its
// place.
class CookieDatabaseTest : public ::testing::Test {
 public:
  std::string userData() const { return dir.path() + "/user-data"; }
  std::string at(const std::string& rel) const { return userData() + "/" + rel; }
  halvestra::testing::TempDir dir;
};

TEST_F(CookieDatabaseTest, ChromiumStoreMeasuresAsSqliteAndSha256sumSeeIt) {
  // As Chromium left it: the store beside an empty rollback journal.
  fs::create_directories(userData());
  // The recursive copy creates Default itself but not its parent, which is why user-data is made
  // first.
  fs::copy(chromiumUserData() + "/user-data/Default", at("Default"), fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(at("Default/Cookies-journal")));
  ASSERT_EQ(fs::file_size(at("Default/Cookies-journal")), 0u);
  auto first = inspectCookieClearFile(userData());
  ASSERT_TRUE(first) << messageOf(first.error());
  EXPECT_EQ(first->preview.location, "Default/Cookies");
  EXPECT_EQ(first->path, at("Default/Cookies"));
  // The sqlite3 output is text, so the count is turned into text for the comparison. The expected
  // number comes from the store itself and not from a constant.
  EXPECT_EQ(std::to_string(first->preview.count), sqliteOut(at("Default/Cookies"), "SELECT count(*) FROM cookies"));
  EXPECT_GE(first->preview.count, 1505);
  // The kinds the pages set are all in the store: session, Secure HttpOnly, partitioned.
  const std::string store = at("Default/Cookies");
  EXPECT_EQ(sqliteOut(store, "SELECT count(*) FROM cookies WHERE name='session' AND is_persistent=0"), "1");
  EXPECT_EQ(sqliteOut(store, "SELECT count(*) FROM cookies WHERE is_secure=1 AND is_httponly=1"), "1");
  EXPECT_EQ(sqliteOut(store, "SELECT count(*) FROM cookies WHERE name='partitioned' AND top_frame_site_key<>''"), "1");
  EXPECT_EQ(first->preview.sha256, sha256File(at("Default/Cookies")));
  EXPECT_EQ(first->preview.sizeBytes, static_cast<int64_t>(fs::file_size(at("Default/Cookies"))));
  // A second inspection must give an equal record. As equality covers count, size, digest and
  // location, this also shows that inspecting leaves the file's bytes as they were.
  auto second = inspectCookieClearFile(userData());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->preview, first->preview);
  auto path = cookieLocationPath(userData(), first->preview.location);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, first->path);
}

// Each case builds one directory shape and names its single expected outcome, so accepted and
// refused shapes share one table.
TEST_F(CookieDatabaseTest, LocationsAndTheirRefusals) {
  struct Case {
    const char* name;
    std::function<void(const CookieDatabaseTest&)> arrange;
    std::string want;  // the location found, or the refusal
  };
  const std::vector<Case> cases = {
      {"legacy only", [](auto& t) { placeStore(t.userData()); }, "Default/Cookies"},
      {"current only", [](auto& t) { placeStore(t.userData(), "Default/Network/Cookies"); }, "Default/Network/Cookies"},
      {"both", [](auto& t) { placeStore(t.userData(), "Default/Network/Cookies"); placeStore(t.userData()); },
       "409 同时发现新旧 Cookie 数据库，无法安全清空全部记录"},
      {"legacy an empty directory",
       [](auto& t) { placeStore(t.userData(), "Default/Network/Cookies"); fs::create_directories(t.at("Default/Cookies")); },
       "409 同时发现新旧 Cookie 数据库，无法安全清空全部记录"},
      {"current a directory",
       [](auto& t) { fs::create_directories(t.at("Default/Network/Cookies")); placeStore(t.userData()); },
       "400 浏览器 Cookie 文件类型无效"},
      {"current a link", [](auto& t) {
         // The link leads to an existing, valid store, so the refusal can only come from the link
         // itself and not from a missing or unreadable target.
         placeStore(t.userData());
         fs::create_directories(t.at("Default/Network"));
         fs::create_symlink(t.at("Default/Cookies"), t.at("Default/Network/Cookies"));
       }, "plain: directory redirects through a link"},
      {"none", [](auto& t) { fs::create_directories(t.at("Default")); }, "404 此环境尚无浏览器 Cookie 文件"},
      {"empty wal accepted", [](auto& t) { placeStore(t.userData()); putText(t.at("Default/Cookies-wal"), ""); },
       "Default/Cookies"},
      {"wal of one byte", [](auto& t) { placeStore(t.userData()); putText(t.at("Default/Cookies-wal"), "x"); },
       "409 Cookie 数据库仍有事务附属文件，请关闭浏览器并等待写入完成"},
      // A browser that ended without closing its store leaves a journal of some kilobytes whose
      // header a commit zeroed: no transaction in it, the store beside it whole.
      {"empty journal accepted", [](auto& t) { placeStore(t.userData()); putText(t.at("Default/Cookies-journal"), ""); },
       "Default/Cookies"},
      {"inert journal accepted",
       [](auto& t) { placeStore(t.userData()); halvestra::testing::leaveInertJournal(t.at("Default/Cookies")); },
       "Default/Cookies"},
      {"live journal",
       [](auto& t) { placeStore(t.userData()); halvestra::testing::leaveLiveJournal(t.at("Default/Cookies")); },
       "409 浏览器上次写入 Cookie 数据库时被中断；请启动并关闭一次此环境，由浏览器完成恢复后再试"},
      {"journal a directory",
       [](auto& t) { placeStore(t.userData()); fs::create_directories(t.at("Default/Cookies-journal")); },
       "409 Cookie 数据库仍有事务附属文件，请关闭浏览器并等待写入完成"},
      {"text file", [](auto& t) { putText(t.at("Default/Cookies"), "not a database\n"); },
       "400 浏览器 Cookie 格式暂不支持或文件不可读取"},
      {"no cookies table", [](auto& t) {
         placeStore(t.userData());
         // Dropping the table leaves a well-formed SQLite file, so this case reaches the row count
         // and fails there, yet gives the same message as the text file above.
         sqliteEdit(t.at("Default/Cookies"), "DROP TABLE cookies;");
       }, "400 浏览器 Cookie 格式暂不支持或文件不可读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary directory, so each starts from nothing. Without this, the
    // store left by "legacy only" would turn "current only" into the "both" refusal.
    fs::remove_all(userData());
    c.arrange(*this);
    auto r = inspectCookieClearFile(userData());
    EXPECT_EQ(r ? r->preview.location : messageOf(r.error()), c.want);
  }
}

// Zero rows is a valid count: a store whose table is empty is inspected like any other, unlike one
// whose table is missing.
TEST_F(CookieDatabaseTest, EmptyTableCountsZero) {
  placeStore(userData());
  sqliteEdit(at("Default/Cookies"), "DELETE FROM cookies;");
  auto r = inspectCookieClearFile(userData());
  ASSERT_TRUE(r) << messageOf(r.error());
  EXPECT_EQ(r->preview.count, 0);
}

TEST_F(CookieDatabaseTest, FileChangedWhileReadIsRefused) {
  // Between the count and the digest: appended, touched, or replaced by another file of the same
  // size with the same modification time (only the identity and change time tell).
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "x"; }},
      {"touched", [](const std::string& p) {
         // Content and size stay the same here, so the refusal has to come from the file's times.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       }},
      {"replaced alike", [](const std::string& p) {
         const auto when = fs::last_write_time(p);
         // The copy lies in the same directory, so the rename below stays within one file system
         // and swaps the file in a single step.
         fs::copy_file(p, p + ".other");
         sqliteEdit(p + ".other", "DELETE FROM cookies WHERE rowid = (SELECT max(rowid) FROM cookies);");
         // Brings the edited copy back to the original length should the edit have changed it, so
         // that size cannot give the swap away.
         fs::resize_file(p + ".other", fs::file_size(p));
         // The time is set after the edit and the resize, since both would move it. The rename
         // that follows keeps a file's modification time.
         fs::last_write_time(p + ".other", when);
         fs::rename(p + ".other", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(userData());
    placeStore(userData());
    bool once = true;
    setCookieStateProbeForTesting([&](const std::string& p) {
      // The exchange gives true on the first call and false afterwards, so the change is made once
      // even if the probe runs again during the same inspection.
      if (std::exchange(once, false)) c.change(p);
    });
    auto r = inspectCookieClearFile(userData());
    // The probe holds references to this iteration's locals, so it is removed before they go out
    // of scope and before another test reads a store.
    setCookieStateProbeForTesting({});
    EXPECT_EQ(r ? "ok" : messageOf(r.error()), "409 Cookie 文件已变化，请重新预览");
  }
}

// Not even the parent directories exist here. The error must still be recognisable as a missing
// file, which lets a caller tell absence from an unreadable store.
TEST_F(CookieDatabaseTest, StateOfMissingFileCarriesNotFound) {
  auto r = readCookieDatabaseState(at("Default/Cookies.halvestra-before-clear-x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::isFileNotFound(r.error()));
}

TEST_F(CookieDatabaseTest, LocationPathTakesOnlyTheTwoLocations) {
  // The match is exact: backslashes, other letter case, a trailing slash and the empty string are
  // each refused and not normalised.
  for (const char* bad : {"Default\\Cookies", "default/cookies", "Default/Cookies/", "Default/Network\\Cookies", ""}) {
    auto r = cookieLocationPath(userData(), bad);
    EXPECT_EQ(r ? "ok" : messageOf(r.error()), "400 Cookie 备份位置无效") << bad;
  }
  // The layout this platform's Chromium writes is one of the two, the one the store above is in.
  EXPECT_EQ(platform::currentCookieLocation(), "Default/Cookies");
  EXPECT_TRUE(cookieLocationPath(userData(), platform::currentCookieLocation()));
  // No directory has been created yet, so this shows that the path is composed without the
  // database having to exist.
  auto network = cookieLocationPath(userData(), "Default/Network/Cookies");
  ASSERT_TRUE(network);
  EXPECT_EQ(*network, at("Default/Network/Cookies"));
  fs::create_directories(dir.path() + "/elsewhere");
  // The link replaces the user-data directory itself, a level above the location, and is still
  // refused. This step comes last because the earlier calls need a path without links.
  fs::create_symlink(dir.path() + "/elsewhere", userData());
  auto linked = cookieLocationPath(userData(), "Default/Cookies");
  EXPECT_EQ(linked ? "ok" : messageOf(linked.error()), "plain: directory redirects through a link");
}

}  // namespace
}  // namespace halvestra
