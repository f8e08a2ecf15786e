// Agent tests whose browsers run visibly through the agent on a display of the suite's own and
// open a page the suite serves on loopback: one display and one page server per suite.
//
//   struct MyPage { std::unique_ptr<LoopbackServer> server; void serve(HttpExchange& ex); };
//   class MyE2E : public ServedPageRuns<MyPage> {};
//   page->server->port(), nameCheckPage() before the agent starts
#pragma once

#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {

template <class Page>
class ServedPageRuns : public RestartableAgentTest {
 public:
  static void SetUpTestSuite() {
    display = XDisplay::start({}).release();
    page = new Page();
    Page* p = page;
    page->server = LoopbackServer::startHttp({}, [p](HttpExchange& ex) { p->serve(ex); });
  }
  static void TearDownTestSuite() {
    delete page;
    page = nullptr;
    delete display;
    display = nullptr;
  }

 protected:
  ServedPageRuns() { agentEnv = {{"DISPLAY", display->display()}}; }

  // The suite's /page (or another of its pages) as the agent's check page, which every profile
  // opens when it starts without start pages of its own: written into the outside-services file
  // before the agent starts.
  void nameCheckPage(const std::string& path = "/page") {
    std::filesystem::create_directories(home.join("Halvestra"));
    std::ofstream(home.join("Halvestra/outside-services.json"), std::ios::trunc)
        << R"({"checkPageURL":"http://127.0.0.1:)" << page->server->port() << path << "\"}";
  }

  static inline XDisplay* display = nullptr;
  static inline Page* page = nullptr;
};

}  // namespace halvestra::testing
