// A profile's browser product may change only while its user-data folder is unused, and the
// folder is read as a launch reads it: each fault of its version marker is named.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

class ProfileProductTest : public RestartableAgentTest {
 protected:
  std::string createProfile() {
    // Starts as edge, so the later PUT with chrome is a real change of product.
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":"edge"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return textMember(r.body, "id");
  }
  // Must match the folder the agent itself uses for the profile, since the cases prepare it behind
  // the agent's back.
  std::string userData(const std::string& id) const { return home.path() + "/Halvestra/profiles/" + id + "/user-data"; }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next request. Binary mode keeps them unchanged.
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
};

TEST_F(ProfileProductTest, EachFolderStateDecidesTheSwitch) {
  // Shared by the four cases whose marker is a link, a folder, too long or a pipe.
  const std::string unusual = "环境 Last Version 标记异常；不会覆盖或清理原数据";
  struct Case {
    std::string name;
    // Receives the user-data path, which the case itself must create if it needs it.
    std::function<void(const std::string& dir)> arrange;
    std::string code;  // empty: the switch is accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no folder", [](const std::string&) {}, "", ""},
      {"empty folder", [](const std::string& d) { fs::create_directories(d); }, "", ""},
      {"folder in use",
       [](const std::string& d) {
         fs::create_directories(d);
         // No version marker here: a single other file already makes the folder count as used.
         write(d + "/Local State", "{}");
       },
       "browser_product_mismatch", "已使用或非空环境不能切换 Chrome/Edge 产品，请新建环境；不会覆盖原目录"},
      {"marker with a version",
       [](const std::string& d) {
         fs::create_directories(d);
         // A well-formed marker leads to the same refusal as any other used folder, not to a
         // marker error.
         write(d + "/Last Version", "120.0.6099.130\n");
       },
       "browser_product_mismatch", "已使用或非空环境不能切换 Chrome/Edge 产品，请新建环境；不会覆盖原目录"},
      {"marker a link",
       [](const std::string& d) {
         fs::create_directories(d);
         // The target lies beside user-data and holds a plausible version, so it is the link
         // itself that is refused, not the text behind it.
         write(d + "/../elsewhere", "120.0.0.1");
         fs::create_symlink(d + "/../elsewhere", d + "/Last Version");
       },
       "browser_version_marker_invalid", unusual},
      {"marker a folder",
       [](const std::string& d) { fs::create_directories(d + "/Last Version"); },
       "browser_version_marker_invalid", unusual},
      {"marker too long",
       [](const std::string& d) {
         fs::create_directories(d);
         // The expected message is the one for an irregular marker, not the one for a marker
         // without a version.
         write(d + "/Last Version", std::string(129, '1'));
       },
       "browser_version_marker_invalid", unusual},
      {"marker a pipe",
       [](const std::string& d) {
         fs::create_directories(d);
         // Nothing ever writes to this pipe, so a plain blocking open for reading would hang; the
         // agent has to answer without waiting on it.
         ASSERT_EQ(::mkfifo((d + "/Last Version").c_str(), 0600), 0);
       },
       "browser_version_marker_invalid", unusual},
      {"marker without a version",
       [](const std::string& d) {
         fs::create_directories(d);
         // An ordinary short file, so the fault lies in its text and the message differs from the
         // four above.
         write(d + "/Last Version", "latest");
       },
       "browser_version_marker_invalid", "环境 Last Version 无有效版本，需先核实旧环境；不会改写标记"},
      {"folder is a file",
       [](const std::string& d) {
         // Creates just the parent, leaving the user-data name free to be taken by a file.
         fs::create_directories(fs::path(d).parent_path());
         write(d, "x");
       },
       "browser_data_unreadable", "无法读取环境目录，已停止启动以保护数据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile for each case keeps one folder state from affecting the next.
    const std::string id = createProfile();
    c.arrange(userData(id));
    // Read after the folder is arranged, so a later difference can come only from the refused PUT.
    const std::string before = call("GET", "/profiles/" + id).body;
    if (c.code.empty()) {
      HttpResponse r = call("PUT", "/profiles/" + id, R"({"name":"p","browser":"chrome"})");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(textMember(r.body, "browser"), "chrome");
      continue;
    }
    expectRefused("PUT", "/profiles/" + id, R"({"name":"p","browser":"chrome"})", 409, c.code, c.message);
    // The refusal must leave the profile as it was, with edge still its browser.
    EXPECT_EQ(call("GET", "/profiles/" + id).body, before);
  }
}

}  // namespace
}  // namespace halvestra::testing
