// Agent tests that start Debian's Chromium through the agent on one private X display per suite,
// and the helpers that look at what those runs leave: the browser processes on a profile's
// user-data directory, their command lines, and bounded waits for what the agent settles on its
// own tasks.
//
//   class MyE2E : public ControlledBrowserRuns<RestartableAgentTest> {
//     static void SetUpTestSuite() { x = XDisplay::start({}); }
//     static void TearDownTestSuite() { x.reset(); }
//     MyE2E() { agentEnv = {{"DISPLAY", x->display()}}; }
//   };
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/processes.h"
#include "tests/support/waits.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {

template <class Base>
class ControlledBrowserRuns : public Base {
 protected:
  static inline std::unique_ptr<XDisplay> x;

  std::string userData(const std::string& id) const {
    return this->home.path() + "/Halvestra/profiles/" + id + "/user-data";
  }

  static std::vector<std::string> memberNames(const json::Value& v) {
    std::vector<std::string> names;
    for (const auto& m : v.members()) names.push_back(m.first);
    return names;
  }

  static std::vector<std::string> commandLine(int64_t pid) {
    const std::string all = processCommandLine("/proc/" + std::to_string(pid));
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      args.push_back(all.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return args;
  }

  // Whether some process still runs on the user-data directory.
  static bool browserOn(const std::string& userData) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      for (const std::string& a : commandLine(std::stoll(name))) {
        if (a == "--user-data-dir=" + userData) return true;
      }
    }
    return false;
  }

  // Waits for a condition that the agent settles on its own tasks, up to the tests' outer bound.
  template <class F>
  static bool eventually(F&& f, std::chrono::milliseconds limit = kEventBound) {
    using namespace std::chrono_literals;
    for (const auto until = std::chrono::steady_clock::now() + limit; !f();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

}  // namespace halvestra::testing
