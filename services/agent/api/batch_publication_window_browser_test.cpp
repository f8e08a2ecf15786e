// The upload route over the real server, on a profile whose cookie store Debian's Chromium wrote:
// a registration that cannot finish inside the server's write window (here a short window and a
// large file in the target's tree, which every re-proof hashes again) is answered with the
// front's refusal before the window closes, and the target is released at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/api.h"
#include "api/server.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "cookies/staging/chromium_profile_test_support.h"
#include "internal/base/codec.h"
#include "tests/support/http_client.h"

namespace halvestra::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BatchPublicationWindowTest : public cookietest::ChromiumBrowserTest {
 protected:
  void SetUp() override {
    ChromiumBrowserTest::SetUp();
    id = addChromiumProfile(cookietest::persistentCookiesUserData());
    number = count("SELECT number FROM profile_numbers WHERE profile_id=?", {id});
    const std::string ud = userData(id);
    // A sparse 2 GiB file: nothing on disk, yet every digest of the tree reads all of it.
    const int fd = ::open((ud + "/Default/large").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
    ::close(fd);

    auto made = newBatchPublicationLocalService(Context::background(), *manager);
    ASSERT_TRUE(made) << made.error().message();
    service = std::move(*made);
    api.batchPublication = service;
    auto listening = Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message();
    listener = std::move(*listening);
    api.host = listener.address();
    api.token = "token";
    port = static_cast<uint16_t>(std::stoi(api.host.substr(api.host.find(':') + 1)));
    ServerSettings settings;
    settings.writeTimeout = kWindow;
    server = std::make_unique<HttpServer>(api.handler(), settings);
    serving = std::thread([this] { (void)server->serve(listener); });
  }
  void TearDown() override {
    if (server) server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    api.closeLocalServices();
    service.reset();
    ProfileDataTest::TearDown();
  }

  std::string uploadBody() const {
    const std::string text = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tsecond\n";
    return R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
           service->agentInstanceId() + R"(","requestKey":")" + std::string(32, '1') + R"(","operationId":")" +
           std::string(32, '2') + R"(","containerFormat":"txt","sourceName":")" + std::to_string(number) +
           R"(.txt","sourceBase64":")" + base64Encode(text) + R"(","sourceSHA256":")" + batchCookieSourceSHA(text) +
           R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
  }

  static constexpr auto kWindow = std::chrono::milliseconds(3000);
  std::string id;
  int64_t number = 0;
  std::shared_ptr<BatchPublicationService> service;
  API api;
  Listener listener;
  uint16_t port = 0;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
};

TEST_F(BatchPublicationWindowTest, aRegistrationThatOutlastsTheWriteWindowIsRefusedInsideItAndReleasesItsTarget) {
  halvestra::testing::HttpClient client(port, "token");
  const auto sent = std::chrono::steady_clock::now();
  halvestra::testing::HttpResponse r;
  ASSERT_NO_THROW(r = client.request("POST", "/local/v1/cookie-batch-publication-sources",
                                     {{"Content-Type", "application/json"}}, uploadBody(), 60s))
      << "the connection closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kWindow);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("cookie_batch_public_contract_invalid"), std::string::npos) << r.body;
  std::lock_guard lock(manager->mu);
  EXPECT_FALSE(manager->dataBusyLocked(id));
}

}  // namespace
}  // namespace halvestra::api
