// Requests that say one thing twice, on a profile whose cookie store a visible run of Debian's
// Chromium made through the agent: the same create sent several times at once under one request
// key (a client retrying after a timeout) gets the one job its key made in every family that
// takes a key, and a body that repeats a member which could choose the profile, the path or the
// policy acted on is refused rather than read by its last value.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/e2e/visible_cookie_runs.h"

namespace halvestra::testing {
namespace {

using namespace std::chrono_literals;

std::string key(int n) {
  char k[33];
  std::snprintf(k, sizeof k, "%032x", n + 0x5100);
  return k;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class RepeatedRequestsE2E : public VisibleCookieRuns<RestartableAgentTest> {
 protected:
  // Every page answer sets the cookie, so that each new profile's store holds the one row its
  // exports and rehearsals read.
  static void SetUpTestSuite() { startShared(true); }

  // One expiry for every record of a test, so that a body built again is the same body.
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      30 * 86400;

  std::string visitedProfile() {
    const std::string id = createProfile(true);
    run(id);
    return id;
  }

  // The confirmation members every cookie job carries, as previews of the profile see it now.
  std::string confirmation(const std::string& id, const std::string& k) {
    const json::Value profile = replyData(call("GET", "/profiles/" + id));
    const json::Value* runtime = profile.find("runtimeVersion");
    EXPECT_TRUE(runtime && runtime->isObject()) << json::write(profile);
    HttpResponse preview = call("GET", "/profiles/" + id + "/cookies/clear-preview");
    EXPECT_EQ(preview.status, 200) << preview.body;
    return R"("profileId":")" + id + R"(","requestKey":")" + k + R"(","expectedUpdatedAt":")" +
           memberText(profile, "updatedAt") + R"(","expectedBrowserVersion":")" +
           (runtime ? memberText(*runtime, "browserVersion") : std::string()) + R"(","expectedCookieSHA256":")" +
           textMember(preview.body, "sha256") + R"(","confirm":true)";
  }
  std::string v1Source(const std::string& name) const {
    return R"({"format":"halvestra.cookies","version":1,"scope":"selected-txt-file","sourceFormat":"netscape",)"
           R"("partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[{"domain":"127.0.0.1",)"
           R"("includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,"expiresUnix":)" +
           std::to_string(expires) + R"(,"name":")" + name + R"(","value":"repeated-value"}]})";
  }
  std::string v2Source(const std::string& name) const {
    return R"({"format":"halvestra.cookies","version":2,"scope":"selected-json-file","sourceFormat":"halvestra-json",)"
           R"("partitioned":false,"cookieCount":1,"duplicateCount":0,"cookies":[{"domain":"127.0.0.1",)"
           R"("includeSubdomains":false,"path":"/","secure":false,"httpOnly":false,"expiresUnix":)" +
           std::to_string(expires) + R"(,"name":")" + name + R"(","value":"repeated-value","sameSite":"Lax"}]})";
  }
  std::string persistentSource(const std::string& name) const {
    return R"({"format":"halvestra.persistent-cookies","version":1,"scope":"selected-json-file",)"
           R"("sourceFormat":"halvestra-persistent-json","partitioned":false,"cookieCount":1,"duplicateCount":0,)"
           R"("cookies":[{"domain":"repeated.test","includeSubdomains":false,"path":"/","secure":true,)"
           R"("httpOnly":false,"expires":)" +
           std::to_string(expires) + R"(.25,"name":")" + name +
           R"(","value":"repeated-value","sameSite":"Lax","priority":"Medium","sourceScheme":"Secure",)"
           R"("sourcePort":443,"partitionKey":{"partitioned":false,"topLevelSite":"","hasCrossSiteAncestor":false}}]})";
  }

  // The job at path once it left "queued", "running" and "cancelling" (or after three minutes).
  json::Value settled(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    for (;;) {
      json::Value job = replyData(call("GET", path));
      const std::string state = memberText(job, "state");
      if ((state != "queued" && state != "running" && state != "cancelling") ||
          std::chrono::steady_clock::now() > deadline) {
        return job;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The same request from n threads at once, each on a connection of its own that is open
  // before any of them sends.
  std::vector<HttpResponse> atOnce(const std::string& path, const std::string& body, int n) {
    std::vector<HttpConnection> connections;
    for (int i = 0; i < n; ++i) connections.emplace_back(http->port(), http->token());
    std::vector<HttpResponse> answers(n);
    std::latch go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        try {
          answers[i] = connections[i].request("POST", "/local/v1" + path, jsonType, body, 120s);
        } catch (const std::exception& e) {
          answers[i].body = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return answers;
  }
};

TEST_F(RepeatedRequestsE2E, IdenticalCreatesAtOnceAllGetTheOneJobTheirKeyMade) {
  const std::string other = createProfile(false);
  using bodyOf = std::function<std::string(const std::string& id, const std::string& k)>;
  const bodyOf v1 = [&](const std::string& id, const std::string& k) {
    return "{" + confirmation(id, k) + R"(,"source":)" + v1Source("repeated") + "}";
  };
  const struct {
    std::string path;
    bodyOf body;
    std::string refusal;  // the same key with another profile
  } families[] = {
      {"/snapshot-jobs",
       [](const std::string& id, const std::string& k) {
         return R"({"kind":"snapshot","profileId":")" + id + R"(","targetSnapshotId":"","requestKey":")" + k + "\"}";
       },
       "请求键已用于其他快照任务"},
      {"/cookie-json-v2-export-jobs", [&](const std::string& id, const std::string& k) { return jsonV2ExportBody(id, k); },
       "请求键已绑定其他导出来源或权限"},
      {"/cookie-rehearsal-jobs", v1, "请求键已用于不同的排演输入"},
      {"/cookie-persistent-rehearsal-jobs",
       [&](const std::string& id, const std::string& k) {
         return "{" + confirmation(id, k) + R"(,"source":)" + persistentSource("repeated") + "}";
       },
       "请求键已绑定其他排演来源或权限"},
      {"/cookie-json-v2-rehearsal-jobs",
       [&](const std::string& id, const std::string& k) {
         return "{" + confirmation(id, k) + R"(,"source":)" + v2Source("repeated") + "}";
       },
       "请求键已绑定其他排演来源或权限"},
      {"/cookie-import-jobs", v1, "请求键已用于不同的导入输入"},
      {"/cookie-import-skip-jobs", v1, "请求键已用于不同的导入输入"},
      {"/cookie-json-v2-import-jobs",
       [&](const std::string& id, const std::string& k) {
         return R"({"version":1,)" + confirmation(id, k) + R"(,"source":)" + v2Source("repeated") +
                R"(,"conflictPolicy":"reject"})";
       },
       "请求键已用于不同的导入输入或策略"},
  };
  std::vector<std::string> jobs;
  int n = 0;
  for (const auto& f : families) {
    SCOPED_TRACE(f.path);
    // A profile of its own, so that no family's job waits for another's.
    const std::string id = visitedProfile();
    const std::string k = key(++n);
    const std::string body = f.body(id, k);
    const std::vector<HttpResponse> answers = atOnce(f.path, body, 5);
    std::string jobId;
    for (const HttpResponse& r : answers) {
      if (r.status == 202 && jobId.empty()) jobId = textMember(r.body, "id");
    }
    EXPECT_EQ(jobId.size(), 32u) << answers[0].body;
    for (const HttpResponse& r : answers) {
      EXPECT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(textMember(r.body, "id"), jobId) << r.body;
    }
    // Refused as before (the job at work meanwhile writes audit rows of its own).
    HttpResponse refused = call("POST", f.path, replacedAll(body, id, other));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, errorBody("conflict", f.refusal));
    jobs.push_back(f.path + "/" + jobId);
  }
  // Each job runs to an end of its own before the agent stops.
  for (const std::string& job : jobs) {
    const std::string state = memberText(settled(job), "state");
    EXPECT_TRUE(state != "queued" && state != "running" && state != "cancelling") << job << " " << state;
  }
}

TEST_F(RepeatedRequestsE2E, ARepeatedMemberThatCouldChooseWhatIsActedOnIsRefused) {
  const std::string id = visitedProfile();
  const std::string other = createProfile(false);
  const std::string version = memberText(replyData(call("GET", "/profiles/" + id)), "updatedAt");
  HttpResponse tag = call("POST", "/tags", R"({"name":"repeated"})");
  ASSERT_EQ(tag.status, 201) << tag.body;
  const std::string tagId = textMember(tag.body, "id");
  // The other profile first, then this one: a reader that takes the first value looks at the
  // other profile, one that takes the last acts on this one.
  const std::string row = R"({"sourceLine":1,"profileId":")" + other + R"(","expectedUpdatedAt":")" + version +
                          R"(","profileId":")" + id + "\"}";
  const std::string rehearsal = "{" + confirmation(id, key(1)) + R"(,"source":)" + v1Source("rehearsed") + "}";
  const std::string profiles = "/profiles/" + id;
  const struct {
    std::string path, body;
  } cases[] = {
      {"/cookie-rehearsal-jobs", R"({"profileId":")" + other + "\"," + rehearsal.substr(1)},
      {"/snapshot-jobs", R"({"kind":"snapshot","profileId":")" + other + R"(","targetSnapshotId":"","requestKey":")" +
                             key(2) + R"(","profileId":")" + id + "\"}"},
      {"/profile-changes/preview", R"({"rows":[)" + row + R"(],"patch":{"notes":"n"}})"},
      {"/profile-changes", R"({"requestKey":")" + key(3) + R"(","rows":[)" + row + R"(],"patch":{"notes":"n"}})"},
      {"/profile-exports", R"({"rows":[)" + row + "]}"},
      {"/profile-edit-exports", R"({"rows":[)" + row + "]}"},
      {"/tags/" + tagId + "/relations", R"({"action":"add","rows":[)" + row + "]}"},
      {"/profile-batches/preview",
       R"({"rows":[{"sourceLine":1,"profile":{"name":"n"}}],"checkDuplicates":false,"checkDuplicates":true})"},
      {"/profile-batches", R"({"requestKey":")" + key(4) +
                               R"(","rows":[{"sourceLine":1,"profile":{"name":"x"},"profile":{"name":"y"}}]})"},
      {profiles + "/bookmarks/restore-backup", R"({"backupName":"a","backupName":"b"})"},
      {profiles + "/bookmarks/restore-latest", R"({"backupName":"a","backupName":"b"})"},
      {profiles + "/cookies/restore-backup",
       R"({"location":"Default/Cookies","location":"Default/Network/Cookies","backupName":"b","confirm":true})"},
      {profiles + "/cookies/clear", R"({"expectedSHA256":"","confirm":false,"confirm":true})"},
      {"/window-layout/grid", R"({"profileIds":[")" + other + R"("],"profileIds":[")" + id + "\"]}"},
      {"/window-layout/diagonal", R"({"profileIds":[")" + other + R"("],"profileIds":[")" + id + "\"]}"},
      {"/window-layout/auto", R"({"profileIds":[")" + other + R"("],"profileIds":[")" + id + "\"]}"},
  };
  for (const auto& c : cases) expectRefused("POST", c.path, c.body, 400, "invalid_input", "JSON 格式或字段无效");
  for (const char* table : {"cookie_rehearsal_jobs", "snapshot_jobs", "profile_change_batches", "profile_batches"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The same rehearsal body without the repeat is taken.
  HttpResponse taken = call("POST", "/cookie-rehearsal-jobs", rehearsal);
  ASSERT_EQ(taken.status, 202) << taken.body;
  EXPECT_EQ(textMember(taken.body, "profileId"), id);
  settled("/cookie-rehearsal-jobs/" + textMember(taken.body, "id"));
}

}  // namespace
}  // namespace halvestra::testing
