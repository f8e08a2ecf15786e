/*
 * Sends batches of profile changes to an agent over HTTP and checks the replies against the rows
 * the agent leaves in its database. Each test first creates profiles and keeps the id and
 * updatedAt of each creation reply, because a batch row must name the version it expects to
 * change. Helpers paste those into request bodies as raw JSON text, and replies are searched as
 * text too, so member order matters in some checks. A batch runs on after its creation reply, so
 * results are read only once the wait for its end returns. The audit table serves as the record of
 * how often a profile was changed.
 */
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_options.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

// Gives a request key of 32 lowercase hex digits, padded with zeros: 5 becomes 31 zeros and a 5.
// The buffer's 33rd byte holds the terminating NUL.
std::string hexKey(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Takes the first match in the text, at whatever depth it stands. A missing member, or one whose
// value is not a number, gives -1, which no expected count here equals. The name goes into the
// pattern unescaped, so it must hold no regex characters.
int64_t intMember(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct StoredProfile {
  std::string id;
  std::string updatedAt;
};

// An empty patch leaves the member out altogether, which makes the row one of a whole-batch
// change. The patch must already be JSON, since it is pasted in as it is.
std::string changeRow(int line, const StoredProfile& p, const std::string& patch = "") {
  std::string row = R"({"sourceLine":)" + std::to_string(line) + R"(,"profileId":")" + p.id +
                    R"(","expectedUpdatedAt":")" + p.updatedAt + "\"";
  if (!patch.empty()) row += R"(,"patch":)" + patch;
  return row + "}";
}

std::string rowsOf(const std::vector<StoredProfile>& profiles) {
  std::string out = "[";
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i > 0) out += ",";
    out += changeRow(static_cast<int>(i) + 1, profiles[i]);
  }
  return out + "]";
}

class ChangeBatchRoutesTest : public RestartableAgentTest {
 protected:
  // Names run from p1, so the profile at index 3 is "p4". The helper returns a value, which rules
  // out ASSERT; a failed creation is reported and the loop goes on.
  std::vector<StoredProfile> addProfiles(int n) {
    std::vector<StoredProfile> out;
    for (int i = 1; i <= n; ++i) {
      HttpResponse r = call("POST", "/profiles", R"({"name":"p)" + std::to_string(i) + R"("})");
      EXPECT_EQ(r.status, 201) << r.body;
      out.push_back({textMember(r.body, "id"), textMember(r.body, "updatedAt")});
    }
    return out;
  }

  std::string waitEnded(const std::string& id) { return waitBatchEnded("/profile-changes", id); }
};

// The first row decides which message comes back. If it already clashes with the batch, or neither
// side has a patch, the answer is about the whole batch; if row 1 fits and row 2 brings its own
// patch, the answer is about the row.
TEST_F(ChangeBatchRoutesTest, MixedWholeBatchAndRowFieldsAreRefused) {
  const std::vector<StoredProfile> p = addProfiles(2);
  const std::string notes = R"({"notes":"n"})";
  struct Case {
    std::string what;
    std::string body;
    std::string message;
  } cases[] = {
      {"both", R"({"rows":[)" + changeRow(1, p[0], notes) + R"(],"patch":)" + notes + "}",
       "请只使用整批字段或逐行字段，且至少修改一项"},
      {"neither", R"({"rows":[)" + changeRow(1, p[0]) + "]}", "请只使用整批字段或逐行字段，且至少修改一项"},
      {"later row breaks the mode", R"({"rows":[)" + changeRow(1, p[0]) + "," + changeRow(2, p[1], notes) +
                                        R"(],"patch":)" + notes + "}",
       "逐行修改字段缺失或与整批字段混用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string path : {"/profile-changes/preview", "/profile-changes"}) {
      // Creating a batch needs a request key that the preview goes without. substr(1) drops the
      // body's opening brace, so the key can be put in front: {"requestKey":"...","rows":[...
      const std::string body = path == "/profile-changes"
                                   ? R"({"requestKey":")" + hexKey(1) + "\"," + c.body.substr(1)
                                   : c.body;
      HttpResponse r = call("POST", path, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, errorBody("invalid_input", c.message));
    }
  }
  // Covers all six requests, three bodies on two routes: a refused body leaves no batch behind.
  EXPECT_EQ(count("SELECT count(*) FROM profile_change_batches"), 0);
}

TEST_F(ChangeBatchRoutesTest, WholeBatchChangeAppliesEachProfileOnceAndStoresAStaleRowFailed) {
  std::vector<StoredProfile> p = addProfiles(4);
  StoredProfile stale = p[3];
  // Only the copy gets the old timestamp. p[3] keeps the real one, which is compared at the end to
  // show that the failed row left its profile alone.
  stale.updatedAt = "2001-01-01T00:00:00Z";
  const std::string rows = "[" + changeRow(1, p[0]) + "," + changeRow(2, p[1]) + "," + changeRow(3, p[2]) + "," +
                           changeRow(4, stale) + "]";
  const std::string body = R"({"requestKey":")" + hexKey(5) + R"(","rows":)" + rows + R"(,"patch":{"notes":"x"}})";

  HttpResponse created = call("POST", "/profile-changes", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = textMember(created.body, "id");
  const std::string ended = waitEnded(id);
  EXPECT_EQ(textMember(ended, "state"), "partial") << ended;
  EXPECT_EQ(intMember(ended, "succeeded"), 3);
  EXPECT_EQ(intMember(ended, "failed"), 1);
  EXPECT_NE(ended.find(R"("sourceLine":4,"profileId":")" + stale.id +
                       R"(","name":"p4","state":"failed","errorCode":"invalid_input",)"
                       R"("errorMessage":"环境已被修改，请刷新列表后重试"})"),
            std::string::npos)
      << ended;

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HttpResponse profile = call("GET", "/profiles/" + p[i].id);
    const std::string now = textMember(profile.body, "updatedAt");
    EXPECT_NE(now, p[i].updatedAt);
    // The batch must report the version the profile has now, so a client can use it as the
    // expected version of its next change.
    EXPECT_NE(ended.find(R"("resultUpdatedAt":")" + now + "\""), std::string::npos) << ended;
    EXPECT_EQ(textMember(profile.body, "notes"), "x");
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_update' AND entity_type='profile' AND "
                    "detail='批量修改环境配置' AND entity_id='" + p[i].id + "'"),
              1);
  }
  EXPECT_EQ(textMember(call("GET", "/profiles/" + p[3].id).body, "updatedAt"), p[3].updatedAt);
  // With one audit row for each of the three changed profiles, a total of three leaves none for
  // the stale one.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_update'"), 3);

  // The same key and content again: the stored batch, no second run.
  HttpResponse again = call("POST", "/profile-changes", body);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(textMember(again.body, "id"), id);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_update'"), 3);
}

// Whether the kill lands in the middle of the batch depends on timing, so both outcomes are
// accepted. The final counts are the same either way.
TEST_F(ChangeBatchRoutesTest, KilledBatchResumesWithoutChangingAnyProfileTwice) {
  const std::vector<StoredProfile> p = addProfiles(300);
  const std::string body =
      R"({"requestKey":")" + hexKey(9) + R"(","rows":)" + rowsOf(p) + R"(,"patch":{"notes":"after"}})";
  HttpResponse created = call("POST", "/profile-changes", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = textMember(created.body, "id");
  // SIGKILL cannot be caught, so the agent gets no chance to record that it is stopping. The exit
  // is awaited before the next start, so two agents never share the database.
  agent->sendSignal(SIGKILL);
  ASSERT_TRUE(agent->waitExit());

  start();
  HttpResponse recovered = call("GET", "/profile-changes/" + id);
  ASSERT_EQ(recovered.status, 200);
  const std::string state = textMember(recovered.body, "state");
  // A batch that ended before the kill has nothing to resume; the checks below still hold.
  ASSERT_TRUE(state == "interrupted" || state == "succeeded") << recovered.body;
  // Searches the whole reply, so a nested state left at "running" would fail as well as the
  // batch's own.
  EXPECT_EQ(recovered.body.find(R"("state":"running")"), std::string::npos) << recovered.body;
  if (state == "interrupted") {
    HttpResponse resumed = call("POST", "/profile-changes/" + id + "/resume");
    ASSERT_EQ(resumed.status, 200) << resumed.body;
  }
  const std::string ended = waitEnded(id);
  EXPECT_EQ(textMember(ended, "state"), "succeeded") << ended;
  EXPECT_EQ(intMember(ended, "succeeded"), 300);
  stop();

  // The total alone would also fit one profile changed twice and another missed. Together with the
  // next check, which finds no id audited twice, 300 rows mean 300 different profiles.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='batch_update'"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT entity_id FROM audit WHERE action='batch_update' "
                  "GROUP BY entity_id HAVING count(*)>1)"),
            0);
  // Reads the stored configurations themselves, since an audit row does not prove that the change
  // was saved.
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE json_extract(config_json,'$.notes')='after'"), 300);
}

}  // namespace
}  // namespace halvestra::testing
