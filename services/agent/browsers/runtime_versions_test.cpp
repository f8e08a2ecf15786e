/*
 * Checks the version guard on three levels: the bare rules, fed with hand-made records and
 * directory findings; the reading of a real user-data folder; and the reservation that joins both
 * and writes to a store. The first level is given no folder and no store, so a failing case there
 * points at the rules alone. The reservation tests compare the record and the number of audit rows
 * before and after a call. Refusals in the tables are spelled out as code and message, so a
 * changed text fails here too.
 */
#include "browsers/runtime_versions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/profiles.h"
#include "core/store_test_support.h"
#include "internal/platform/env_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// The callers differ in the version alone; id, name and path stay fixed so that a case turns on
// the number it passes.
Browser chrome(std::string version) { return Browser{"chrome", "Google Chrome", "/x", true, std::move(version)}; }

// Joins code and message into one comparable text. An error without an API code starts with "plain
// ", so it cannot pass for an expected refusal.
std::string codeOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? a->Code + " " + a->Message : "plain " + e.message();
}

// Each case is one call, and some let two rules apply at once to pin which answers first. In
// "format before product" the record has format 2, an unknown product and an unusable version, yet
// the format is what gets reported.
TEST(CompatibilityTest, RulesInOrder) {
  using Record = std::optional<ProfileRuntimeVersion>;
  const Record none;
  const Record chrome121 = ProfileRuntimeVersion{"chrome", "121.0.1.1", 1, "t"};
  // The two findings without a marker differ only in the empty flag. Without a record, that flag
  // decides between a new profile, which may start, and a used one of unknown history, which may
  // not.
  const profileDataVersion missing{true, std::nullopt};
  const profileDataVersion used{false, std::nullopt};
  const profileDataVersion marked{false, "120.0.6099.130"};
  // Expected only where there is no record and the marker is the sole bound; the cases with a
  // matching record expect an empty notice.
  const std::string oldNotice =
      "旧环境历史产品未经实测；本次按已保存的浏览器选择及 Last Version 下界续用，版本高水位保护从本版启动尝试起记录。"
      "升级不提供全目录回退。";
  struct Case {
    std::string name;
    std::string selected;
    Record record;
    profileDataVersion data;
    Browser browser;
    std::string outcome;  // "ok <notice>" or the code and message
  };
  const std::vector<Case> cases = {
      {"new profile", "chrome", none, missing, chrome("120.0.0.1"), "ok "},
      {"empty folder", "chrome", none, {true, std::nullopt}, chrome("120.0.0.1"), "ok "},
      {"old profile at its marker", "chrome", none, marked, chrome("120.0.6099.130"), "ok " + oldNotice},
      {"old profile above its marker", "chrome", none, marked, chrome("121.0.0.0"), "ok " + oldNotice},
      {"old profile below its marker", "chrome", none, marked, chrome("119.0.0.1"),
       "browser_downgrade 当前浏览器低于环境 Last Version 120.0.6099.130，已阻止降级打开"},
      {"old profile without marker", "chrome", none, used, chrome("120.0.0.1"),
       "browser_history_unknown 旧环境非空且缺少有效 Last Version，无法判断版本下界；未伪造历史，请保留目录并先核实版本"},
      {"recorded, same version", "chrome", chrome121, used, chrome("121.0.1.1"), "ok "},
      {"recorded, lower", "chrome", chrome121, used, chrome("121.0.1.0"),
       "browser_downgrade 当前浏览器低于环境已记录版本 121.0.1.1；请升级同一产品，原目录保持不变"},
      {"recorded, other product", "edge", chrome121, used, Browser{"edge", "Microsoft Edge", "/e", true, "999.0.0.0"},
       "browser_product_mismatch 已使用的环境不能换用另一浏览器产品，请新建环境"},
      {"format before product", "edge", ProfileRuntimeVersion{"nonsense", "x", 2, "t"}, used,
       Browser{"edge", "Microsoft Edge", "/e", true, "1.0.0.0"},
       "browser_data_format_unsupported 此环境的兼容记录格式不受当前 Agent 支持，请使用匹配的新版本"},
      {"record damaged", "chrome", ProfileRuntimeVersion{"chrome", "121.0.1", 1, "t"}, used, chrome("121.0.1.1"),
       "browser_runtime_record_invalid 环境运行版本记录损坏，已拒绝启动"},
      {"record product unknown", "chrome", ProfileRuntimeVersion{"firefox", "121.0.1.1", 1, "t"}, used,
       chrome("121.0.1.1"), "browser_runtime_record_invalid 环境运行版本记录损坏，已拒绝启动"},
      {"record and marker above", "chrome", chrome121, {false, "130.0.0.0"}, chrome("121.0.1.1"),
       "browser_downgrade 当前浏览器低于环境 Last Version 130.0.0.0，已阻止降级打开"},
      {"marker not a version", "chrome", none, {false, "abc"}, chrome("121.0.1.1"),
       "browser_version_marker_invalid 环境版本标记无效"},
      {"selection differs", "edge", none, missing, chrome("121.0.1.1"),
       "browser_version_unknown 无法确认已验证浏览器的产品和构建版本，已拒绝启动"},
      {"version unusable", "chrome", none, missing, chrome("121.0.1"),
       "browser_version_unknown 无法确认已验证浏览器的产品和构建版本，已拒绝启动"},
      {"unknown product", "firefox", none, missing, Browser{"firefox", "F", "/f", true, "1.0.0.0"},
       "browser_version_unknown 无法确认已验证浏览器的产品和构建版本，已拒绝启动"},
  };
  for (const Case& c : cases) {
    auto r = checkBrowserCompatibility(c.selected, c.record, c.data, c.browser);
    if (r) {
      // The "ok " prefix keeps a success with an empty notice distinct from any refusal text.
      EXPECT_EQ("ok " + *r, c.outcome) << c.name;
    } else {
      EXPECT_EQ(codeOf(r.error()), c.outcome) << c.name;
      EXPECT_EQ(findApiError(r.error())->Status, 409) << c.name;
    }
  }
}

// Gives each test its own temporary root. The user-data folder below it is only named, not
// created, so a test can start from a missing one.
class MarkerTest : public ::testing::Test {
 protected:
  std::string dir() const { return root / "user-data"; }
  std::string marker() const { return dir() + "/Last Version"; }
  // The stream is a temporary, so the text is flushed and the file closed before the call returns.
  // An existing file is replaced; the parent folder has to exist.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  platform::testing::TempDir root;
};

// The cases share one folder and run in order, each building on what the one before left behind.
// Moving one changes what it tests: "missing folder" must precede the case that creates it, and
// "Local State" stays in place for all that follow it.
TEST_F(MarkerTest, WhatTheDirectoryShows) {
  const std::string first = "browser_version_marker_invalid 环境 Last Version 标记异常；不会覆盖或清理原数据";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;  // "empty|used [marker]" or the refusal
  };
  // The limit counts raw bytes before trimming: the version has 14 characters, so 114 blanks make
  // 128 bytes and pass, and 115 make 129 and are refused.
  const std::vector<Case> cases = {
      {"missing folder", [] {}, "empty"},
      {"empty folder", [&] { fs::create_directory(dir()); }, "empty"},
      {"entries, no marker", [&] { write(dir() + "/Local State", "{}"); }, "used"},
      {"marker with white space", [&] { write(marker(), "  120.0.6099.130\n"); }, "used 120.0.6099.130"},
      {"marker of 128 bytes", [&] { write(marker(), "120.0.6099.130" + std::string(114, ' ')); },
       "used 120.0.6099.130"},
      {"marker of 129 bytes", [&] { write(marker(), "120.0.6099.130" + std::string(115, ' ')); }, first},
      {"marker not a version",
       [&] { write(marker(), "latest"); },
       "browser_version_marker_invalid 环境 Last Version 无有效版本，需先核实旧环境；不会改写标记"},
      {"marker a link",
       [&] {
         // The old marker has to go first, since a link cannot be created over it. The target
         // holds a usable version, so the refusal can only come from the link.
         fs::remove(marker());
         write(root / "elsewhere", "120.0.0.1");
         fs::create_symlink(root / "elsewhere", marker());
       },
       first},
      {"marker a folder",
       [&] {
         // Removes the link itself, not the file it points to.
         fs::remove(marker());
         fs::create_directory(marker());
       },
       first},
      // A pipe is refused at once: opening it waits for no writer and reading it never starts.
      {"marker a pipe",
       [&] {
         // The folder is empty, so a plain remove is enough to free the name for the pipe.
         fs::remove(marker());
         // A failed assertion leaves only this lambda; the loop still goes on to inspect the
         // folder.
         ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
       },
       first},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = inspectProfileDataVersion(dir());
    std::string got;
    if (!r) {
      got = codeOf(r.error());
    } else {
      got = r->empty ? "empty" : "used";
      if (r->marker) got += " " + *r->marker;
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// The counterpart of the refused marker link: here the folder is the link and the marker inside it
// is an ordinary file, which is accepted.
TEST_F(MarkerTest, AUserDataFolderReachedThroughALinkIsJudgedInItsTarget) {
  fs::create_directory(root / "real");
  write(root / "real/Last Version", "120.0.0.1");
  fs::create_directory_symlink(root / "real", dir());
  auto r = inspectProfileDataVersion(dir());
  ASSERT_TRUE(r) << r.error().message();  // the resolved folder holds the marker itself
  EXPECT_EQ(r->marker, "120.0.0.1");
}

class ReservationTest : public StoreTest {
 protected:
  // Must return a value, so it cannot use ASSERT; a failed save is reported and yields an empty
  // profile instead of reading a missing result.
  Profile create(const std::string& browser) {
    ProfileInput in;
    in.name = "p";
    in.browser = browser;
    auto p = saveProfile(*store, "", in);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Profile{};
  }
  std::string recordOf(const Profile& p) {
    Row r = row("SELECT browser_product||' '||browser_version||' '||data_format_version FROM profile_runtime_versions "
                "WHERE profile_id=?",
                {p.id});
    return r.empty() ? "" : textOf(r[0]);
  }
};

TEST_F(ReservationTest, HighWaterMarkOnlyRisesAndIsAudited) {
  Profile p = create("chrome");
  // Counted after the profile is created, so rows written by its creation do not disturb the
  // difference.
  const int64_t before = auditCount();
  auto r = reserveBrowserVersionWithData(*store, {true, std::nullopt}, "", p, chrome("121.0.1.1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first.browserVersion, "121.0.1.1");
  EXPECT_EQ(r->second, "");
  EXPECT_EQ(recordOf(p), "chrome 121.0.1.1 1");
  EXPECT_EQ(auditCount(), before + 1);
  EXPECT_EQ(text("SELECT action||'|'||detail FROM audit ORDER BY id DESC LIMIT 1"),
            "runtime_version_reserved|浏览器启动前版本高水位已保留；并非成功运行或全目录备份证明");

  // A lower version and another product are refused and change nothing.
  auto lower = reserveBrowserVersionWithData(*store, {false, std::nullopt}, "", p, chrome("121.0.1.0"));
  // Only the last part is lower, 0 against 1, and the folder shows no marker, so the record alone
  // causes this refusal.
  ASSERT_FALSE(lower);
  EXPECT_EQ(findApiError(lower.error())->Code, "browser_downgrade");
  // The setting is changed along with the browser. Otherwise selection and verified browser would
  // disagree, which is a refusal of its own, and the recorded product would not be what is tested.
  Profile asEdge = p;
  asEdge.browser = "edge";
  auto other = reserveBrowserVersionWithData(*store, {false, std::nullopt}, "", asEdge,
                                             Browser{"edge", "Microsoft Edge", "/e", true, "200.0.0.0"});
  ASSERT_FALSE(other);
  EXPECT_EQ(findApiError(other.error())->Code, "browser_product_mismatch");
  EXPECT_EQ(recordOf(p), "chrome 121.0.1.1 1");
  EXPECT_EQ(auditCount(), before + 1);

  // The same version again only moves the time of use.
  freezeClock();
  auto again = reserveBrowserVersionWithData(*store, {false, std::nullopt}, "", p, chrome("121.0.1.1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(recordOf(p), "chrome 121.0.1.1 1");
}

TEST_F(ReservationTest, AReasonAddsASecondRowOrNothingRemains) {
  Profile p = create("chrome");
  const int64_t before = auditCount();
  auto r = reserveBrowserVersionWithData(*store, {true, std::nullopt}, "bookmarks_clear_existing", p,
                                         chrome("121.0.1.1"));
  ASSERT_TRUE(r) << r.error().message();
  // One row for the reservation and one for the reason; the query below shows that the reason's
  // row comes last.
  EXPECT_EQ(auditCount(), before + 2);
  EXPECT_EQ(text("SELECT action||'|'||detail FROM audit ORDER BY id DESC LIMIT 1"),
            "bookmarks_clear_existing|用户清空已有的三个本地书签根；原文件已备份，不记录名称或网址");

  Profile q = create("chrome");
  // Blocks only the row of this reason, so the reservation's own row is inserted before the
  // failure. An empty record and an unchanged count then prove that everything was rolled back
  // together.
  exec("CREATE TRIGGER refuse_reason BEFORE INSERT ON audit WHEN NEW.action='bookmarks_import_empty' "
       "BEGIN SELECT RAISE(ABORT,'refused'); END");
  const int64_t mid = auditCount();
  auto failed = reserveBrowserVersionWithData(*store, {true, std::nullopt}, "bookmarks_import_empty", q,
                                              chrome("121.0.1.1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(recordOf(q), "");
  EXPECT_EQ(auditCount(), mid);
}

TEST_F(ReservationTest, ReadsTheFolderFirst) {
  Profile p = create("chrome");
  platform::testing::TempDir data;
  // Any entry makes the folder used, and without record or marker its history is unknown.
  std::ofstream(data / "Local State") << "{}";
  auto r = reserveBrowserVersion(*store, data.path(), p, chrome("121.0.1.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Code, "browser_history_unknown");
  std::ofstream(data / "Last Version") << "120.0.0.1\n";
  r = reserveBrowserVersion(*store, data.path(), p, chrome("121.0.1.1"));
  ASSERT_TRUE(r) << r.error().message();
  // The notice also shows that the refused first call left no record: with one, the profile would
  // no longer be judged by its marker alone.
  EXPECT_FALSE(r->second.empty());
}

}  // namespace
}  // namespace halvestra
