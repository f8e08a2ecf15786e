// The extension inventory route of a closed Chrome profile: the reply for what lies on disk, its
// size bound, every request form it refuses with its one error, and a kill in the middle of a
// scan that leaves the profile free and its files as they were.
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

const char* const kUnverified =
    "Chrome 扩展清单未完整核对：配置、固定目录、文件身份或版本发生变化；未返回部分清单";

int64_t memberInt(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->asInt64() ? *m->asInt64() : -1;
}

std::string idOf(int i) {
  std::string id(32, 'a');
  id[30] = static_cast<char>('a' + i / 16);
  id[31] = static_cast<char>('a' + i % 16);
  return id;
}

class ExtensionInventoryRouteTest : public RestartableAgentTest {
 protected:
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string userData(const std::string& id) const {
    return home.path() + "/Halvestra/profiles/" + id + "/user-data";
  }
  std::string createProfile(const std::string& browser) {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  static std::string path(const std::string& id) { return "/local/v1/profiles/" + id + "/extensions/inventory"; }
  // n extensions listed in Preferences, each with a manifest of name, version and the extra
  // members that extra(i) gives.
  void writeExtensions(const std::string& profile, int n, const std::function<std::string(int)>& extra) {
    std::string settings;
    for (int i = 0; i < n; ++i) {
      const std::string id = idOf(i);
      settings += (i ? "," : "") + json::quote(id) + R"(:{"path":")" + id + R"(/1.0.0_0","state":1})";
      put(userData(profile) + "/Default/Extensions/" + id + "/1.0.0_0/manifest.json",
          R"({"name":"Extension )" + std::to_string(i) + R"(","version":"1.0.0")" + extra(i) + "}");
    }
    put(userData(profile) + "/Default/Preferences", R"({"extensions":{"settings":{)" + settings + "}}}");
  }
};

TEST_F(ExtensionInventoryRouteTest, AnswersTheRegisteredExtensionsOfAChromeProfile) {
  const std::string empty = createProfile("chrome");
  HttpResponse none = http->request("GET", path(empty), {}, "");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.header("Pragma"), "no-cache");
  EXPECT_EQ(none.header("Cache-Control"), "no-store");
  EXPECT_EQ(none.header("X-Content-Type-Options"), "nosniff");
  const std::string checked = std::to_string(memberInt(replyData(none), "checkedUnix"));
  EXPECT_EQ(none.body, R"({"data":{"profileId":")" + empty +
                           R"(","browser":"chrome","coverage":"chrome_preferences_registered_internal_extensions_v1",)"
                           R"("complete":true,"checkedUnix":)" + checked +
                           R"(,"profileDataPresent":false,"registeredCount":0,"listedCount":0,"excludedCount":0,)"
                           R"("items":[],"writeAuthority":false,"managementAuthority":false}})"
                           "\n");

  const std::string id = createProfile("chrome");
  writeExtensions(id, 2, [](int i) { return i == 0 ? R"(,"description":"<b>&")" : ""; });
  std::string prefs = slurp(userData(id) + "/Default/Preferences");
  prefs.insert(prefs.size() - 3, R"(,"pppppppppppppppppppppppppppppppp":{"path":"/usr/lib/chromium/resources/pdf"})");
  put(userData(id) + "/Default/Preferences", prefs);
  const int64_t audits = auditCount();
  HttpResponse r = http->request("GET", path(id), {{"Content-Length", "0"}}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value data = replyData(r);
  EXPECT_EQ(memberInt(data, "registeredCount"), 3);
  EXPECT_EQ(memberInt(data, "listedCount"), 2);
  EXPECT_EQ(memberInt(data, "excludedCount"), 1);
  ASSERT_EQ(data.find("items")->items().size(), 2u);
  const json::Value& first = data.find("items")->items()[0];
  EXPECT_EQ(memberText(first, "id"), idOf(0));
  EXPECT_EQ(first.members().size(), 125u);
  EXPECT_EQ(first.find("permissionDeclarations")->members().size(), 22u);
  EXPECT_NE(r.body.find(R"("description":"\u003cb\u003e\u0026")"), std::string::npos);
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(ExtensionInventoryRouteTest, RefusesEveryOtherRequestWithItsOneError) {
  const std::string id = createProfile("chrome");
  writeExtensions(id, 1, [](int) { return ""; });
  const std::string edge = createProfile("edge");
  const std::string chromium = createProfile("chromium");
  const std::string binned = createProfile("chrome");
  ASSERT_EQ(call("DELETE", "/profiles/" + binned).status, 200);
  const std::string unverified = errorBody("extensions_inventory_unverified", kUnverified);
  struct Case {
    std::string method;
    std::string target;
    HttpHeaders headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD", path(id), {}, ""},
      {"GET", path(id) + "?", {}, ""},
      {"GET", path(id) + "?x=1", {}, ""},
      {"GET", "/local/v1/profiles/" + id + "/extensions/%69nventory", {}, ""},
      {"GET", path("ABCDEF0123456789ABCDEF0123456789"), {}, ""},
      {"GET", path("abc"), {}, ""},
      {"GET", path(id), jsonType, "{}"},
      {"GET", path(std::string(32, 'a')), {}, ""},
      {"GET", path(edge), {}, ""},
      {"GET", path(chromium), {}, ""},
      {"GET", path(binned), {}, ""},
  };
  const int64_t audits = auditCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpResponse r = http->request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 422);
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, unverified);
    }
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
  HttpResponse post = http->request("POST", path(id), {}, "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(auditCount(), audits);
  // A refusal leaves the gate free: the same profile answers at once.
  EXPECT_EQ(http->request("GET", path(id), {}, "").status, 200);
}

TEST_F(ExtensionInventoryRouteTest, AReplyOfExactly65536BytesIsWrittenAndOneMoreIsRefused) {
  const std::string id = createProfile("chrome");
  std::vector<size_t> homepage(7, 0);
  auto write = [&] {
    writeExtensions(id, 7, [&](int i) { return R"(,"homepage_url":")" + std::string(homepage[i], 'h') + "\""; });
  };
  write();
  HttpResponse base = http->request("GET", path(id), {}, "");
  ASSERT_EQ(base.status, 200) << base.body;
  size_t missing = 65536 - base.body.size();
  ASSERT_LE(missing, 7 * 2048u);
  for (size_t& h : homepage) {
    h = std::min<size_t>(missing, 2047);
    missing -= h;
  }
  write();
  HttpResponse exact = http->request("GET", path(id), {}, "");
  ASSERT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 65536u);
  for (size_t& h : homepage) {
    if (h < 2047) {
      ++h;
      break;
    }
  }
  write();
  HttpResponse over = http->request("GET", path(id), {}, "");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, errorBody("extensions_inventory_unverified", kUnverified));
}

TEST_F(ExtensionInventoryRouteTest, AKillDuringTheScanLeavesTheProfileFreeAndUnchanged) {
  const std::string id = createProfile("chrome");
  writeExtensions(id, 2, [](int) { return ""; });
  const std::string prefs = slurp(userData(id) + "/Default/Preferences");
  stop();
  agentEnv = {{"HALVESTRA_FAULT_POINT", "extension-inventory-scanned"}};
  start();
  EXPECT_ANY_THROW(http->request("GET", path(id), {}, ""));
  ASSERT_TRUE(agent->waitExit());
  agentEnv.clear();
  start();
  EXPECT_EQ(slurp(userData(id) + "/Default/Preferences"), prefs);
  HttpResponse r = http->request("GET", path(id), {}, "");
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace halvestra::testing
