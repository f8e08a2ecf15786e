/*
 * Tests the strict search against a described machine and the reader against a real store and
 * authority. Machine supplies the probe and inspection, so no installed browser is needed.
 * ReaderTest passes each reader a scripted read function and decides through one pointer whether
 * the manager still holds it. The concurrency test uses a latch to know that a read is running
 * before it tries a second one and then closes the reader.
 */
#include "browsers/installed_browsers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/store_test_support.h"

namespace halvestra {
namespace {

using namespace std::chrono_literals;

const std::string kEdge = "/opt/microsoft/msedge/msedge";
const std::string kChrome = "/opt/google/chrome/chrome";
const std::string kChromium = "/usr/lib/chromium/chromium";

// Unavailable entries in the shape inspect accepts, with path and version both empty.
const Browser kNoEdge{"edge", "Microsoft Edge", "", false, ""};
const Browser kNoChrome{"chrome", "Google Chrome", "", false, ""};

// A machine described by what each candidate path holds.
struct Machine {
  // The values differ in where a candidate fails: nothing makes the probe answer false, folder
  // makes the probe itself fail, and unproven passes the probe but fails inspection.
  enum class Holds { nothing, proven, unproven, folder };
  std::map<std::string, Holds> paths;
  std::map<std::string, std::string> versions;

  // The returned function keeps a pointer to this Machine, which must outlive the search; the same
  // holds for inspect.
  existenceProbe probe() const {
    return [this](const std::string& path) -> Result<bool> {
      auto it = paths.find(path);
      if (it == paths.end() || it->second == Holds::nothing) return false;
      if (it->second == Holds::folder) return fail(installedBrowserUnconfirmed());
      return true;
    };
  }
  contextInspection inspect() const {
    return [this](const Context&, const std::string& path, const std::string& id) -> Result<Browser> {
      // at() throws for a path not in the map. The probe has by then answered true for this path,
      // which it does just for listed ones.
      if (paths.at(path) != Holds::proven) return fail("browser signature invalid");
      return Browser{id, std::string(browserFixedName(id)), path, true, versions.at(path)};
    };
  }
};

TEST(InstalledSearchTest, DoubtRefusesOnlyAnUnavailableBrowser) {
  using H = Machine::Holds;
  struct Case {
    std::string name;
    std::map<std::string, H> paths;
    std::string outcome;  // "edge|chrome" availability with versions, or "unconfirmed"
  };
  const std::vector<Case> cases = {
      {"nothing installed", {}, "-|-"},
      {"chromium only", {{kChromium, H::proven}}, "-|" + kChromium},
      {"chrome before chromium", {{kChrome, H::proven}, {kChromium, H::proven}}, "-|" + kChrome},
      {"doubtful chrome, proven chromium", {{kChrome, H::unproven}, {kChromium, H::proven}}, "-|" + kChromium},
      {"doubtful chromium alone", {{kChromium, H::unproven}}, "unconfirmed"},
      {"a folder where chrome belongs", {{kChrome, H::folder}}, "unconfirmed"},
      {"doubtful edge", {{kEdge, H::unproven}, {kChromium, H::proven}}, "unconfirmed"},
      {"both", {{kEdge, H::proven}, {kChromium, H::proven}}, kEdge + "|" + kChromium},
  };
  for (const Case& c : cases) {
    // The versions cover all three paths in every case, but a version is looked up for a proven
    // path alone.
    Machine m{c.paths, {{kEdge, "130.0.1.2"}, {kChrome, "131.0.0.1"}, {kChromium, "156.0.8078.149"}}};
    auto r = installedBrowsersFrom(Context(), m.probe(), m.inspect());
    std::string got;
    if (!r) {
      // Another error is shown by its message, so a failing case tells what came instead of the
      // refusal.
      got = findApiError(r.error()) && findApiError(r.error())->Code == "browser_installed_unconfirmed"
                ? "unconfirmed"
                : r.error().message();
    } else {
      ASSERT_EQ(r->size(), 2u);
      // Each side is the path of an available browser or a dash: Chromium alone gives
      // "-|/usr/lib/chromium/chromium", because it is reported under the id "chrome".
      got = ((*r)[0].Available ? (*r)[0].Path : "-") + "|" + ((*r)[1].Available ? (*r)[1].Path : "-");
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(InstalledSearchTest, AnEndedTokenIsItsOwnError) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // The one candidate is proven, so the failure can come from nothing but the ended token.
  Machine m{{{kChromium, Machine::Holds::proven}}, {{kChromium, "1.0.0.1"}}};
  auto r = installedBrowsersFrom(ctx, m.probe(), m.inspect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

struct TestAuthority : RuntimeAuthority {
  using RuntimeAuthority::RuntimeAuthority;
};

// Builds an authority on the fixture's store and plays the manager's hold on a reader: the
// callback compares the reader with held, so a test drops or restores the hold by setting that
// pointer.
class ReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up must run first, because the authority is built on *store.
    authority = std::make_unique<TestAuthority>(*store, root.path());
  }
  std::shared_ptr<installedBrowserReader> make(std::vector<Browser> startup, installedBrowserReader::readFunc read) {
    auto r = std::make_shared<installedBrowserReader>(*authority, *store, std::move(startup), std::move(read),
                                                      [this](const installedBrowserReader& x) { return held == &x; });
    // held does not own the reader; the test keeps it alive through the returned pointer. A later
    // make moves the hold to the new reader.
    held = r.get();
    return r;
  }
  // Gives the API code when the error has one and its message otherwise, so a mismatch shows which
  // error came.
  static std::string codeOf(const Error& e) {
    const apiError* a = findApiError(e);
    return a ? a->Code : e.message();
  }
  std::unique_ptr<TestAuthority> authority;
  const installedBrowserReader* held = nullptr;
};

TEST_F(ReaderTest, AnswerComparesWithStartup) {
  const Browser chromium{"chrome", "Google Chrome", kChromium, true, "156.0.8078.149"};
  struct Case {
    std::string name;
    std::vector<Browser> now;
    std::string facts;  // availability, version and match of edge then chrome, or the refusal
  };
  const std::vector<Case> cases = {
      {"unchanged", {kNoEdge, chromium}, "edge 0  1|chrome 1 156.0.8078.149 1"},
      {"removed", {kNoEdge, kNoChrome}, "edge 0  1|chrome 0  0"},
      {"updated", {kNoEdge, Browser{"chrome", "Google Chrome", kChromium, true, "157.0.1.1"}},
       "edge 0  1|chrome 1 157.0.1.1 0"},
      {"moved", {kNoEdge, Browser{"chrome", "Google Chrome", kChrome, true, "156.0.8078.149"}},
       "edge 0  1|chrome 1 156.0.8078.149 0"},
      {"swapped order", {chromium, kNoEdge}, "browser_installed_unconfirmed"},
      {"one entry", {kNoEdge}, "browser_installed_unconfirmed"},
      {"bad version", {kNoEdge, Browser{"chrome", "Google Chrome", kChromium, true, "156.0"}},
       "browser_installed_unconfirmed"},
      {"unavailable with a path", {kNoEdge, Browser{"chrome", "Google Chrome", kChromium, false, ""}},
       "browser_installed_unconfirmed"},
      {"other name", {kNoEdge, Browser{"chrome", "Chromium", kChromium, true, "156.0.8078.149"}},
       "browser_installed_unconfirmed"},
  };
  for (const Case& c : cases) {
    // Start-up is the same in each case: no Edge, and Chromium 156.0.8078.149 under the id
    // "chrome". "moved" keeps that version but changes the path, so its match is 0, while the
    // absent Edge still matches with 1.
    auto reader = make({kNoEdge, chromium}, [&](const Context&) -> Result<std::vector<Browser>> { return c.now; });
    auto facts = reader->inspect(Context());
    std::string got;
    if (!facts) {
      got = codeOf(facts.error());
    } else {
      EXPECT_FALSE(facts->catalogUpdated);
      EXPECT_EQ(facts->scope, "current-installed-browsers");
      for (const installedBrowserFact& f : facts->browsers) {
        if (!got.empty()) got += "|";
        // An empty version leaves two spaces in a row, as in "edge 0  1".
        got += f.id + " " + (f.available ? "1" : "0") + " " + f.version + " " + (f.matchesStartup ? "1" : "0");
      }
    }
    EXPECT_EQ(got, c.facts) << c.name;
  }
}

TEST_F(ReaderTest, OneReadAtATimeAndCloseCancelsIt) {
  // Fired from inside the read, so the second call is made when the first is known to hold the
  // slot.
  Latch entered;
  auto reader = make({kNoEdge, kNoChrome}, [&](const Context& ctx) -> Result<std::vector<Browser>> {
    entered.trigger();
    ctx.wait();  // a slow search: ends only with its token
    return fail(*ctx.err());
  });
  // Written by the thread and read after join, so it needs no lock.
  Result<void> first;
  std::thread t([&] { first = reader->withRead(Context(), [&](const Context& ctx) -> Result<void> {
                        auto f = reader->inspect(ctx);
                        if (!f) return fail(f.error());
                        return {};
                      }); });
  ASSERT_TRUE(entered.waitFor(10s));
  const auto before = std::chrono::steady_clock::now();
  // The body would succeed at once, so a failure here means that it was not admitted.
  auto second = reader->withRead(Context(), [](const Context&) -> Result<void> { return {}; });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "a second read is refused without waiting";
  ASSERT_FALSE(second);
  EXPECT_EQ(codeOf(second.error()), "browser_installed_unconfirmed");

  // close() ends the token, which wakes the waiting read; the latch fires once withRead has
  // cleared the slot.
  auto closed = reader->close();
  EXPECT_TRUE(closed->waitFor(10s));
  t.join();
  ASSERT_FALSE(first);
  // The read itself failed with the token's error; inspect replaced that with the common refusal.
  EXPECT_EQ(codeOf(first.error()), "browser_installed_unconfirmed");
  EXPECT_EQ(reader->close(), closed);
  // The slot is free again by now, so this refusal shows that closing lasts.
  auto after = reader->withRead(Context(), [](const Context&) -> Result<void> { return {}; });
  EXPECT_FALSE(after);
}

TEST_F(ReaderTest, RefusedWhenTheManagerClosesOrHoldsAnother) {
  auto reader = make({kNoEdge, kNoChrome}, [](const Context&) -> Result<std::vector<Browser>> {
    return std::vector<Browser>{kNoEdge, kNoChrome};
  });
  auto ok = [](const Context&) -> Result<void> { return {}; };
  EXPECT_TRUE(reader->withRead(Context(), ok));
  held = nullptr;
  EXPECT_FALSE(reader->withRead(Context(), ok));
  // The hold is restored before closing is set, so the next refusal can come from closing alone.
  held = reader.get();
  authority->closing = true;
  EXPECT_FALSE(reader->withRead(Context(), ok));
  // close() does not look at the manager's state; with no read running it fires the latch itself.
  EXPECT_TRUE(reader->close()->triggered()) << "an idle reader closes at once";
}

TEST_F(ReaderTest, AReadIsBoundedByThirtySeconds) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto reader = make({kNoEdge, kNoChrome}, [](const Context&) -> Result<std::vector<Browser>> {
    return std::vector<Browser>{kNoEdge, kNoChrome};
  });
  // Taken before the call, so the measured span is the limit plus the short time until the token
  // is made; a second either way absorbs that and rounding.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->withRead(Context(), [&](const Context& ctx) -> Result<void> {
    // Copied out so that it can be checked after the body has returned; it stays empty if the
    // token has no deadline, which the assertion below catches before it is read.
    deadline = ctx.deadline();
    return {};
  }));
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - start, 30s + 1s);
  EXPECT_GE(*deadline - start, 29s);
}

}  // namespace
}  // namespace halvestra
