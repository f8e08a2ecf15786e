// Makes the trees that browser tests copy (tests/support/shared_trees.h), side by side, each only
// when it is missing or stale. ctest starts it first, so that the browser tests find their trees
// made, or wait for them on the tree's lock, instead of each making its own in turn; a test that
// asks for a tree not made here makes it itself. Exit status 0 once every tree is there, 1 with
// the reasons on standard error.
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/chromium_cookie_store.h"
#include "tests/support/build_paths.h"
#include "tests/support/visible_homes.h"

using namespace halvestra::testing;

int main() {
  const std::vector<std::function<void()>> trees = {
      // The homes of the publication, recovery, import and rehearsal tests.
      [] { copyVisibleHome(agentProgram(), {.profiles = 1}, ""); },
      [] { copyVisibleHome(agentProgram(), {.profiles = 3}, ""); },
      [] {
        copyVisibleHome(agentProgram(),
                        {.profiles = 3, .extraCookies = {"none=n1; Secure; SameSite=None; Path=/; Max-Age=31536000"}}, "");
      },
      // The stores of the cookie families' own browser tests and of the gate drive.
      [] { writeChromiumCookieStore("", {}); },
      [] { writeChromiumCookieStore("", {.kinds = false, .hosts = 1, .perHost = 2}); },
      [] { writeChromiumCookieStore("", {.kinds = false, .hosts = 1, .perHost = 3}); },
      [] { writeChromiumCookieStore("", {.kinds = false, .hosts = 2, .perHost = 5}); },
      [] { writeChromiumCookieStore("", {.kinds = true, .hosts = 1, .perHost = 2}); },
      [] { writeChromiumCookieStore("", {.kinds = false, .exportKinds = true, .hosts = 0}); },
  };
  std::mutex mu;
  int failures = 0;
  std::vector<std::thread> makers;
  for (const auto& make : trees) {
    makers.emplace_back([&] {
      try {
        make();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        std::fprintf(stderr, "%s\n", e.what());
        ++failures;
      }
    });
  }
  for (std::thread& t : makers) t.join();
  return failures == 0 ? 0 : 1;
}
