// The batch candidate phase's figures, each beside its anchor in the same run, medians of three.
//   C0: the phase for 1, 3 and 10 targets (profiles whose store Chromium wrote, 5 MiB each, 20
//       cookies, every one replaced by the file) through an in-process caller playing the
//       publication task's hooks, beside cp -a of the same profiles plus the same 20 cookies
//       cleared, written and read back by headless Chromium over the pipe, with a read after a
//       restart (goals: 10 targets within 60 s, half the window; <= 3x the anchor). The anchor
//       proves nothing, so a floor is measured too: each profile written to an encrypted archive
//       and extracted from it, its tree hashed twice, and a planning read, the write and the
//       restart read in three browser runs.
//   C1: one check after the contract is taken, at 10 targets (goal <= 2% of the phase).
//
//   batch_candidate_bench <halvestra-job>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "browsers/trusted_pipe.h"
#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/native_cookie.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "profiledata/profile_data_service.h"
#include "runtime/manager.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kMaxTargets = 10;

// The deadline counts from the call, so each browser step that calls this gets its full time
// instead of sharing one budget.
Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

std::string q(const std::string& s) { return testing::shellWord(s); }

// The twenty cookies every profile holds (c0..c9 on h0.test and h1.test), with new values.
std::vector<cookieInputRecord> replacements(int64_t expires) {
  std::vector<cookieInputRecord> out;
  for (int h = 0; h < 2; ++h) {
    for (int n = 0; n < 10; ++n) {
      // Names and hosts must match the store made in main, two hosts with ten cookies each, or the
      // file would add cookies instead of replacing them. Cookie c3 on h1.test gets the value
      // bench-1-3.
      out.push_back({"h" + std::to_string(h) + ".test", false, "/", false, false, expires,
                     "c" + std::to_string(n),
                     "bench-" + std::to_string(h) + "-" + std::to_string(n)});
    }
  }
  return out;
}

// Writes seven tab-separated fields per record. Both flags are written as FALSE whatever the
// record holds, so this fits only plain records such as those from replacements. Nothing is
// escaped: a tab or line break in a value would shift the fields.
std::string netscape(const std::vector<cookieInputRecord>& records) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const auto& r : records) {
    out += r.domain + "\tFALSE\t" + r.path + "\tFALSE\t" + std::to_string(r.expiresUnix) + "\t" +
           r.name + "\t" + r.value + "\n";
  }
  return out;
}

std::vector<uint8_t> zipOf(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  std::string names;
  for (const auto& [name, text] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    names += " " + q(name);
  }
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n in sys.argv[1:]: z.write(n)\n";
  // Names stay relative to dir, so the entries carry no path. Text files from an earlier phase may
  // still lie in dir, but only the names given go into the archive.
  shell("cd " + q(dir) + " && rm -f out.zip && python3 -c " + q(script) + names);
  std::ifstream in(dir + "/out.zip", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Target {
  batchCookieTarget target;
  std::string userData;
};

// One phase over the first n targets; returns its seconds and, when asked, one check's.
double runPhase(BatchCandidateService& service, Manager& m, const std::vector<Target>& all,
                size_t n, const std::string& scratch, double* checkSeconds) {
  const int64_t now = batchUnixNow();
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<batchCookieTarget> targets;
  for (size_t i = 0; i < n; ++i) {
    // Each file is named after its target's sequence, 3.txt for sequence 3, and holds the same
    // twenty cookies, which expire 30 days from now.
    files.push_back({std::to_string(all[i].target.sequence) + ".txt",
                     netscape(replacements(now + 30 * 86400))});
    targets.push_back(all[i].target);
  }
  // Built before the clock starts, so zipping is not part of the phase.
  const std::vector<uint8_t> source = zipOf(scratch, files);

  batchCandidateTaskTracking tracking;
  tracking.id = newID();
  // The hook answers true for this phase's task only. It takes the id by value because the entry
  // stays in the manager's list after this function returns; every phase adds one more.
  m.steps.dataTaskRegisteredLocked.push_back(
      [id = tracking.id](Manager&, const std::string& task) { return task == id; });
  // One expiry serves the tracking, the hooks and the context below, so all three run out
  // together.
  tracking.expires = now + 118;
  for (size_t i = 0; i < n; ++i) tracking.snapshots.push_back(newID());
  // These callbacks, like finish and finalOriginal below, accept everything at once, so the figure
  // holds the service's work and next to nothing of a caller's.
  tracking.check = [] { return Result<void>{}; };
  tracking.bound = [](const std::vector<batchCookieBackupOwned>&) { return Result<void>{}; };
  tracking.fact = [](std::string_view, int64_t, const std::string&,
                     const std::vector<batchCandidateFact>&) { return Result<void>{}; };
  batchCandidatePreparedRequest prepared;
  prepared.request = {std::string(batchCandidateRequestFormat),
                      1,
                      newID(),
                      batchCookieSourceSHA(std::span<const uint8_t>(source)),
                      "replace_all_supported_records",
                      "preserve_matching_target_unrepresented_attributes",
                      true,
                      true};
  prepared.source = source;
  prepared.targets = targets;
  prepared.hooks.expires = tracking.expires;
  // Points at a local, and the prepare hook captures by reference, so prepared must not be used
  // after this function returns.
  prepared.hooks.tracking = &tracking;
  prepared.hooks.prepare = [&](batchCandidateCapability& cap,
                               std::vector<batchCandidatePlan>&) -> Result<void> {
    // Times a single cap.check() when the caller asked for it. The check runs inside the phase's
    // own clock, so it is counted in the phase's seconds as well; if it fails, its error becomes
    // the hook's result.
    if (checkSeconds) {
      const auto t0 = Clock::now();
      auto checked = cap.check();
      *checkSeconds = seconds(Clock::now() - t0);
      if (!checked) return checked;
    }
    return {};
  };
  prepared.hooks.finish = [](const batchCandidateResult&, const std::optional<Error>&) {
    return Result<void>{};
  };
  prepared.hooks.finalOriginal = [](size_t, const std::string&, const cookiePublicationDigest&) {
    return Result<void>{};
  };
  auto [ctx, cancel] = batchCandidateDeadline(Context(), tracking.expires);
  // Only the service call lies between the two clock readings. cancel runs before the error test,
  // so it is also called when the phase reports a failure.
  const auto t0 = Clock::now();
  auto out = service.runBatchCookieCandidatePrepared(ctx, "zip", "cookies.zip", tracking, prepared);
  const double took = seconds(Clock::now() - t0);
  cancel();
  if (out.error) throw std::runtime_error("the phase failed: " + out.error->text());
  return took;
}

// Covers one whole browser life on dir: start, a version call that proves it answers, the session,
// and the close. Two calls on the same dir therefore measure a restart. A failed step throws, as
// does a close() that returns true, so no figure includes a browser that had to be forced.
void browserRun(const Browser& chromium, const std::string& dir,
                const std::function<void(browserPipe&)>& session) {
  auto pipe = startBrowserPipe(within(std::chrono::seconds(60)), dir, chromium);
  if (!pipe) throw std::runtime_error("start: " + pipe.error().message());
  auto version =
      (*pipe)->call(within(std::chrono::seconds(30)), "Browser.getVersion", nullptr, nullptr);
  if (!version) throw std::runtime_error("Browser.getVersion: " + version.error().message());
  session(**pipe);
  if ((*pipe)->close()) throw std::runtime_error("the browser had to be forced");
}

void read(browserPipe& pipe) {
  json::Value result;
  if (!pipe.call(within(std::chrono::seconds(30)), "Storage.getCookies", nullptr, &result))
    throw std::runtime_error("Storage.getCookies failed");
}

void write(browserPipe& pipe, const std::vector<cookieInputRecord>& records) {
  // Clearing comes first so that the store ends with just the given records and nothing from the
  // copied profile.
  if (!pipe.exchange(within(std::chrono::seconds(30)), "Storage.clearCookies", nullptr, nullptr))
    throw std::runtime_error("Storage.clearCookies failed");
  json::Value params = json::Value::object();
  json::Value& cookies = params.set("cookies", json::Value::array());
  for (const auto& r : records) cookies.push(json::toValue(protocolCookie(r)));
  if (!pipe.call(within(std::chrono::seconds(30)), "Storage.setCookies", &params, nullptr))
    throw std::runtime_error("Storage.setCookies failed");
  read(pipe);
}

// cp -a, the write and its read, the restart read.
double anchor(const Browser& chromium, const std::vector<Target>& all, size_t n,
              const std::string& scratch) {
  const auto records = replacements(batchUnixNow() + 30 * 86400);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const std::string copy = scratch + "/anchor-" + std::to_string(i);
    // The copy must not exist yet: cp -a into an existing directory would place the profile one
    // level deeper. The removal at the end of each pass keeps the name free for the next round,
    // and it is timed too.
    shell("cp -a " + q(all[i].userData) + " " + q(copy));
    browserRun(chromium, copy, [&](browserPipe& p) { write(p, records); });
    browserRun(chromium, copy, [&](browserPipe& p) { read(p); });
    fs::remove_all(copy);
  }
  return seconds(Clock::now() - t0);
}

// The work the phase must do without its checks: an encrypted archive written and extracted,
// the tree hashed on both sides, and the three browser runs.
double floorRun(const Browser& chromium, const std::vector<Target>& all, size_t n,
                const std::string& scratch) {
  const auto records = replacements(batchUnixNow() + 30 * 86400);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const std::string copy = scratch + "/floor-" + std::to_string(i);
    const std::string archive = scratch + "/floor-" + std::to_string(i) + ".enc";
    fs::create_directories(copy);
    // Appended to a command that has already changed into the tree. Null-separated names survive
    // spaces, and the sort gives a fixed order. The digests are thrown away, as only the work
    // counts.
    const std::string hashTree =
        " && find . -type f -print0 | sort -z | xargs -0 sha256sum > /dev/null";
    // A single key derivation round keeps the time in the encryption itself, and sync makes the
    // write to disk part of the figure.
    shell("cd " + q(all[i].userData) +
          " && tar cf - . | openssl enc -aes-256-cbc -pbkdf2 -iter 1 -pass pass:b -out " +
          q(archive) + " && sync " + q(archive) + hashTree);
    // A pipe binds tighter than &&, so the hash starts only once the extraction is done. tar needs
    // copy to exist, hence the create_directories above.
    shell("openssl enc -d -aes-256-cbc -pbkdf2 -iter 1 -pass pass:b -in " + q(archive) +
          " | tar xf - -C " + q(copy) + " && cd " + q(copy) + hashTree);
    browserRun(chromium, copy, [&](browserPipe& p) { read(p); });
    browserRun(chromium, copy, [&](browserPipe& p) { write(p, records); });
    browserRun(chromium, copy, [&](browserPipe& p) { read(p); });
    fs::remove_all(copy);
    fs::remove(archive);
  }
  return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <halvestra-job>\n", argv[0]);
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[1]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Declared before the store and the manager, so these directories are removed after both are
    // destroyed. HOME points at one of them and XDG_CONFIG_HOME is dropped, so programs that look
    // there do not pick up the user's own configuration.
    testing::TempDir home, root, scratch, made;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    if (!proven) throw std::runtime_error(proven.error().message());
    const Browser chromium = *proven;

    // One store Chromium wrote with the twenty cookies, padded to 5 MiB, copied into each profile.
    testing::ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 2;
    shape.perHost = 10;
    testing::writeChromiumCookieStore(made.path() + "/user-data", shape);
    shell("head -c 5000000 /dev/urandom > " + q(made.path() + "/user-data/Default/bench-padding"));

    auto store = openStoreWithHooks(root.path());
    if (!store) throw std::runtime_error(store.error().message());
    Manager manager(**store, root.path());
    addProfileDataGateGuards(manager.steps);
    manager.browsers = {chromium};
    std::vector<Target> targets;
    for (int i = 0; i < kMaxTargets; ++i) {
      ProfileInput in;
      in.name = "bench";
      in.browser = "chrome";
      auto p = saveProfile(**store, "", in);
      if (!p) throw std::runtime_error(p.error().message());
      const std::string ud = root.path() + "/profiles/" + p->id + "/user-data";
      // Only the parent is made: cp -a has to create user-data itself, or the copy would land in
      // user-data/user-data.
      fs::create_directories(fs::path(ud).parent_path());
      shell("cp -a " + q(made.path() + "/user-data") + " " + q(ud));
      auto written = (*store)->withConnection([&](Database& db) {
        const std::vector<SqlValue> args = {SqlValue(p->id), SqlValue(chromium.Version)};
        return db.execute(
            "INSERT INTO "
            "profile_runtime_versions(profile_id,browser_product,browser_version,data_format_"
            "version,"
            "last_used_at) VALUES(?,'chrome',?,1,'2026-01-02T03:04:05Z')",
            args);
      });
      if (!written) throw std::runtime_error(written.error().message());
      // The target records the profile as stored and the digest of its copied cookie file. Every
      // later phase reuses these values, so nothing may change the profile in between; anchor and
      // floorRun write only to copies.
      auto fresh = getProfile(**store, p->id);
      auto cookies = inspectCookieClearFile(ud);
      if (!fresh || !cookies) throw std::runtime_error("the profile could not be read back");
      targets.push_back(
          {{fresh->number, fresh->id, fresh->updatedAt, chromium.Version, cookies->preview.sha256},
           ud});
    }

    BatchCandidateService service(manager);
    for (size_t n : {size_t(1), size_t(3), size_t(10)}) {
      std::vector<double> phase, anchors, floors, checks;
      for (int r = 0; r < kRuns; ++r) {
        // The check is timed for ten targets only; a null pointer makes runPhase skip it.
        double check = 0;
        phase.push_back(
            runPhase(service, manager, targets, n, scratch.path(), n == 10 ? &check : nullptr));
        if (n == 10) checks.push_back(check);
        // Each round takes phase, anchor and floor in turn, so a slow spell of the machine can
        // reach all three.
        anchors.push_back(anchor(chromium, targets, n, scratch.path()));
        floors.push_back(floorRun(chromium, targets, n, scratch.path()));
      }
      // The ratios divide medians, not paired rounds: medians of 30 s and 12 s print 2.50x.
      const double p = median(phase), a = median(anchors), f = median(floors);
      std::printf(
          "C0 candidate phase, %zu target(s): %.2f s; anchor %.2f s, ratio %.2fx (goal <= 3x); "
          "floor %.2f s, "
          "ratio %.2fx\n",
          n, p, a, p / a, f, p / f);
      if (n == 10) {
        std::printf("C0 10 targets within 60 s: %s\n", p <= 60 ? "yes" : "no");
        const double c = median(checks);
        std::printf(
            "C1 one check after the contract, 10 targets: %.3f s = %.2f%% of the phase (goal <= "
            "2%%)\n",
            c, 100 * c / p);
      }
    }
    manager.closing = true;
    // Goals are only printed: a missed one still returns 0, while 1 means a step failed and 2 a
    // wrong call.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_candidate_bench: %s\n", e.what());
    return 1;
  }
}
