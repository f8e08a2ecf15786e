// The cache inventory route of a closed profile: the lists it answers, the counts of what lies
// on disk, and every request form it refuses without touching anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The one text for every 422 here, whether the request form or the layout on disk is at fault.
const char* const kUnverified = "缓存清单未完整核对：布局、链接、资源变化或读取上限；未返回部分统计，原数据保持";

class CacheInventoryRouteTest : public RestartableAgentTest {
 protected:
  // Creates the directories on the way, so a single call is enough to make a profile look used.
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string userData(const std::string& id) const {
    return home.path() + "/Halvestra/profiles/" + id + "/user-data";
  }
  // The browser has no default because it decides which list of categories the inventory answers
  // with.
  std::string createProfile(const std::string& browser) {
    HttpResponse r = call("POST", "/profiles", R"({"name":"p","browser":")" + browser + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return memberText(replyData(r), "id");
  }
  // The full path for requests sent through http directly, where the exact spelling of the target
  // is under test.
  std::string inventoryPath(const std::string& id) const { return "/local/v1/profiles/" + id + "/cache-inventory"; }
};

TEST_F(CacheInventoryRouteTest, AnswersTheListOfTheProfilesBrowserWithItsCounts) {
  const std::string edge = createProfile("edge");
  HttpResponse empty = call("GET", "/profiles/" + edge + "/cache-inventory");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("Pragma"), "no-cache");
  std::smatch m;
  // The time is the one value that can't be known beforehand. Its digits are taken from the reply
  // and put into the expected text, so all the rest is compared exactly. ASSERT guards the use of
  // the match below.
  ASSERT_TRUE(std::regex_search(empty.body, m, std::regex("\"checkedUnix\":([0-9]+)")));
  EXPECT_EQ(empty.body,
            R"({"data":{"profileId":")" + edge +
                R"(","browser":"edge","coverage":"chromium_default_cache_metadata_v1","complete":false,"checkedUnix":)" +
                std::string(m[1]) +
                R"(,"profileDataPresent":false,"fileCount":0,"logicalBytes":0,"categories":[)"
                R"({"category":"http_cache","present":false,"fileCount":0,"logicalBytes":0},)"
                R"({"category":"code_cache","present":false,"fileCount":0,"logicalBytes":0}],)"
                R"("writeAuthority":false,"deletionAuthority":false}})"
                "\n");

  const std::string chrome = createProfile("chrome");
  put(userData(chrome) + "/Default/Cache/Cache_Data/f_1", "abcd");
  // Four bytes in Cache and two here add up to the two files and six bytes expected in the totals.
  put(userData(chrome) + "/Default/Media Cache/m", "xy");
  // Taken after the profiles are created, so that only a row written by the inventory itself could
  // change it.
  const int64_t audits = auditCount();
  HttpResponse full = call("GET", "/profiles/" + chrome + "/cache-inventory");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_NE(full.body.find(R"("coverage":"chromium_default_partition_service_worker_script_cache_metadata_v4")"),
            std::string::npos);
  EXPECT_NE(full.body.find(R"("profileDataPresent":true,"fileCount":2,"logicalBytes":6)"), std::string::npos)
      << full.body;
  EXPECT_NE(full.body.find(R"({"category":"media_cache","present":true,"fileCount":1,"logicalBytes":2})"),
            std::string::npos);
  // A category with nothing on disk is still listed, marked as not present.
  EXPECT_NE(full.body.find(R"({"category":"service_worker_script_cache","present":false)"), std::string::npos);
  EXPECT_EQ(auditCount(), audits);
}

TEST_F(CacheInventoryRouteTest, RefusesEveryOtherRequestForm) {
  const std::string id = createProfile("chrome");
  const std::string chromium = createProfile("chromium");
  // Gives the profile a cache that could be counted, so the refusals below are due to the request.
  put(userData(id) + "/Default/Cache/f", "x");
  const std::string unverified = errorBody("cache_inventory_unverified", kUnverified);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // %2D decodes to the hyphen of the route, yet the escaped spelling is refused. The upper-case id
  // has the right length, and the last profile exists but belongs to a browser without an
  // inventory.
  const std::vector<Case> cases = {
      {"GET", inventoryPath(id) + "?", ""},
      {"GET", inventoryPath(id) + "?x=1", ""},
      {"GET", inventoryPath(id), "x"},
      {"GET", "/local/v1/profiles/" + id + "/cache%2Dinventory", ""},
      {"GET", inventoryPath("ABCDEF0123456789ABCDEF0123456789"), ""},
      {"GET", inventoryPath("nope"), ""},
      {"GET", inventoryPath(chromium), ""},
  };
  const int64_t audits = auditCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The content type goes out only with a body, so the cases without one differ from a good
    // request in their target alone.
    HttpResponse r = http->request(c.method, c.target, c.body.empty() ? HttpHeaders{} : jsonType, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, unverified);
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
  HttpResponse head = http->request("HEAD", inventoryPath(id), {}, "");
  // HEAD is turned away for its method, with another status than the malformed GETs. Its reply
  // carries no body to compare.
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Pragma"), "no-cache");
  EXPECT_EQ(auditCount(), audits);

  // A link where a cache belongs refuses the whole inventory and leaves the link as it was.
  fs::create_directories(userData(id) + "/elsewhere");
  // The target exists and lies inside the same profile, so the link is refused for being a link,
  // not for dangling or leading outside.
  fs::create_directory_symlink(userData(id) + "/elsewhere", userData(id) + "/Default/Code Cache");
  HttpResponse linked = call("GET", "/profiles/" + id + "/cache-inventory");
  EXPECT_EQ(linked.status, 422);
  // The valid file in Cache is not reported either: there are no partial counts.
  EXPECT_EQ(linked.body, unverified);
  // is_symlink looks at the link itself, so a real directory put in its place would be noticed.
  EXPECT_TRUE(fs::is_symlink(userData(id) + "/Default/Code Cache"));

  // A well-formed id that names no profile gets 404, unlike the malformed ids above with their
  // 422.
  expectRefused("GET", "/profiles/" + std::string(32, 'a') + "/cache-inventory", "", 404, "not_found", "记录不存在");
}

}  // namespace
}  // namespace halvestra::testing
