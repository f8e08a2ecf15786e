// The creation fronts' request frame before start-up has built them: a well-formed request is
// answered 503 with the front's own texts, while a malformed one still gets its 405, 415 or
// 422 first; every answer carries Pragma "no-cache".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/admission.h"
#include "api/api.h"
#include "api/writer_test_support.h"

namespace halvestra::api {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

// Neither creation service is set on the API, so a 503 shows that a request passed the frame's
// other checks, and the refused rows show which check speaks before it.
TEST(BatchCreationRoutesTest, withoutTheFrontsTheFrameAnswersBeforeTheServiceIsMissed) {
  API api;
  api.token = "t";
  api.host = "127.0.0.1:1";
  std::shared_ptr<const AdmittingHandler> h = api.handler();
  const std::vector<Header> admitted = {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer t"}};
  std::vector<Header> json = admitted;
  json.push_back({"Content-Type", "application/json; charset=UTF-8"});
  // Valid as an id: 32 characters, all within a to f. The upper-case row keeps the length and
  // changes the case alone.
  const std::string id(32, 'a');
  struct row {
    const char* name;
    std::string method, target;
    bool withJson;
    std::string body;
    int status;
    // Each row runs against both fronts, whose 503 and 422 codes differ; 405 and 415 share one
    // code.
    std::string recoveryCode, gateCode;
  };
  // The HEAD row aims at a path with a GET route, and the 415 row sends a body with no
  // Content-Type.
  const std::vector<row> rows = {
      {"a well-formed instance read", "GET", "instance", false, "", 503, "cookie_batch_recovery_create_unavailable",
       "cookie_batch_recovery_gate_service_unavailable"},
      {"a well-formed cancel", "POST", "creations/" + id + "/cancel", true, "{}", 503,
       "cookie_batch_recovery_create_unavailable", "cookie_batch_recovery_gate_service_unavailable"},
      {"HEAD", "HEAD", "creations/" + id, false, "", 405, "method_not_allowed", "method_not_allowed"},
      {"no media type", "POST", "capabilities", false, "{}", 415, "unsupported_media_type", "unsupported_media_type"},
      {"a query", "GET", "instance?a", false, "", 422, "cookie_batch_recovery_create_invalid",
       "cookie_batch_recovery_gate_service_invalid"},
      {"an upper-case id", "GET", "capabilities/" + std::string(32, 'A'), false, "", 422,
       "cookie_batch_recovery_create_invalid", "cookie_batch_recovery_gate_service_invalid"},
  };
  for (const char* prefix : {"/local/v1/cookie-batch-original-recovery-", "/local/v1/cookie-batch-recovery-gate-"}) {
    // "gate" occurs in the second prefix alone, so it picks the column of expected codes.
    const bool gate = std::string(prefix).find("gate") != std::string::npos;
    for (const row& c : rows) {
      SCOPED_TRACE(std::string(prefix) + " " + c.name);
      Request req = makeRequest(c.method, std::string(prefix) + c.target, c.withJson ? json : admitted, c.body);
      RecordingWriter w;
      h->serve(req, w);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.getHeader("Pragma"), "no-cache");
      EXPECT_NE(w.body.find(gate ? c.gateCode : c.recoveryCode), std::string::npos) << w.body;
      // Holds for the early refusals too, as the frame sets up its wipe before its first check.
      EXPECT_TRUE(req.bodyBytes.empty()) << "the body is wiped";
    }
  }
  api.closeLocalServices();
}

}  // namespace
}  // namespace halvestra::api
