// Cookies at rest of a closed profile, each beside the nearest plain tools in the same run,
// interleaved, medians of 20 requests on one kept-alive connection:
//   cookies/page?pageSize=100 from the middle of a 3,300-row store Chromium wrote, beside sqlite3
//   running the page's statement (LIMIT 101) on the same file opened immutable (goal <= 3x);
//   cookies/clear-preview of a 64 MiB store (that store with its values widened by sqlite3),
//   beside sha256sum of the file plus sqlite3's row count (goal <= 1.5x);
//   cookies/restore-backup of a 64 MiB clear backup into a profile without a database, beside
//   cp + sync + sha256sum of both files (goal <= 4x).
//
//   cookies_bench <path of halvestra-agent>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/http_client.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra::bench;
using namespace halvestra::testing;

constexpr int kRuns = 20;

// Strips the newline that command output ends with, so a value can be spliced into SQL, a URL or
// JSON: "1650\n" becomes "1650". Empty input comes back empty, and other whitespace such as a tab
// stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <halvestra-agent>\n", argv[0]);
    return 2;
  }
  try {
    TempDir home;
    // Holds the source store apart from the agent's home, so the copies below can be widened or
    // removed without touching it.
    TempDir made;
    // 22 hosts of 150 cookies: Chromium's whole store, 3,300 rows.
    writeChromiumCookieStore(made.path() + "/user-data", {.kinds = false, .hosts = 22, .perHost = 150});
    const std::string chromiumStore = made.path() + "/user-data/Default/Cookies";

    StartedAgent started = startAgent(argv[1], home.path());
    auto& agent = started.process;
    HttpClient http(started.ready.port, started.ready.token);
    // One profile for each measurement: widening the second store leaves the page's rows as
    // written, and the third keeps no Cookies file between runs.
    const std::string pageProfile = createProfile(http, "chrome");
    const std::string bigProfile = createProfile(http, "chrome");
    const std::string restoreProfile = createProfile(http, "chrome");
    auto defaultDir = [&](const std::string& id) { return home.path() + "/Halvestra/profiles/" + id + "/user-data/Default"; };
    // copy_file does not create missing parent directories, so they have to exist before the
    // stores are copied in.
    for (const std::string& id : {pageProfile, bigProfile, restoreProfile}) fs::create_directories(defaultDir(id));

    const std::string pageStore = defaultDir(pageProfile) + "/Cookies";
    fs::copy_file(chromiumStore, pageStore);
    // Kept as text because the count is only printed.
    const std::string rows = trimmed(shellOutput("sqlite3 'file:" + pageStore + "?immutable=1' 'SELECT count(*) FROM cookies'"));
    // OFFSET 1649 skips 1,649 rows, so the cursor is the rowid of row 1,650 of 3,300. The
    // comparison below is strict, so the page begins at row 1,651 and has more than 101 rows left
    // to read.
    const std::string cursor = trimmed(shellOutput("sqlite3 'file:" + pageStore +
                                                   "?immutable=1' 'SELECT rowid FROM cookies ORDER BY rowid LIMIT 1 OFFSET 1649'"));
    // This text ends up between single quotes on a shell command line, so it must not contain a
    // single quote itself.
    const std::string pageSelect = "SELECT rowid, host_key, name, path, is_secure, is_httponly, expires_utc FROM cookies "
                                   "WHERE rowid > " + cursor + " ORDER BY rowid LIMIT 101";
    const std::string anchorPage = "sqlite3 'file:" + pageStore + "?mode=ro&immutable=1' '" + pageSelect + "' > /dev/null";

    const std::string bigStore = defaultDir(bigProfile) + "/Cookies";
    fs::copy_file(chromiumStore, bigStore);
    // 3,300 rows of 20,300 bytes make 66,990,000 bytes, about 63.9 MiB before the other columns.
    // This has to run before the backup is copied from this file, or the backup would be small.
    shell("sqlite3 '" + bigStore + "' 'UPDATE cookies SET encrypted_value=randomblob(20300)'");
    const std::string anchorPreview = "sha256sum '" + bigStore + "' > /dev/null && sqlite3 'file:" + bigStore +
                                      "?mode=ro&immutable=1' 'SELECT COUNT(*) FROM cookies' > /dev/null";

    const std::string backupName = "Cookies.halvestra-before-clear-" + std::string(32, '5');
    const std::string backup = defaultDir(restoreProfile) + "/" + backupName;
    fs::copy_file(bigStore, backup);
    // sha256sum prints 64 hex digits and then the file name; cut keeps the digest alone.
    const std::string backupSha = trimmed(shellOutput("sha256sum '" + backup + "' | cut -c1-64"));
    // Built once and sent on each run, so the backup must keep its name and bytes throughout; the
    // cp anchor and the final size read it too.
    const std::string restoreBody = R"({"location":"Default/Cookies","backupName":")" + backupName +
                                    R"(","backupSHA256":")" + backupSha + R"(","currentSHA256":"","confirm":true})";
    const std::string copy = home.path() + "/anchor-copy";
    // The closing rm lets each run write a new file, and its cost is part of the anchor's time.
    const std::string anchorRestore = "cp '" + backup + "' '" + copy + "' && sync '" + copy + "' && sha256sum '" +
                                      backup + "' '" + copy + "' > /dev/null && rm '" + copy + "'";

    // The clock stops before the status is checked, and any answer but 200 throws, so a failed
    // request never enters a median.
    auto timed = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      const auto t0 = Clock::now();
      HttpResponse r = apiCall(http, method, path, body);
      const double t = millis(Clock::now() - t0);
      if (r.status != 200) throw std::runtime_error(path + " answered " + r.body.substr(0, 300));
      return t;
    };
    // The time includes starting the command's processes, a cost the requests to the already
    // running agent do not have.
    auto tool = [&](const std::string& command) {
      const auto t0 = Clock::now();
      shell(command);
      return millis(Clock::now() - t0);
    };
    std::vector<double> page, sqlite, preview, previewAnchor, restore, restoreAnchor;
    // Each request is followed by its own anchor, so a slow spell of the machine tends to weigh on
    // both sides of a ratio.
    for (int i = 0; i < kRuns; ++i) {
      page.push_back(timed("GET", "/profiles/" + pageProfile + "/cookies/page?pageSize=100&cursor=" + cursor));
      sqlite.push_back(tool(anchorPage));
      preview.push_back(timed("GET", "/profiles/" + bigProfile + "/cookies/clear-preview"));
      previewAnchor.push_back(tool(anchorPreview));
      restore.push_back(timed("POST", "/profiles/" + restoreProfile + "/cookies/restore-backup", restoreBody));
      // Takes the restored store away so the next pass again starts without a database; it runs
      // outside both timings.
      fs::remove(defaultDir(restoreProfile) + "/Cookies");
      restoreAnchor.push_back(tool(anchorRestore));
    }
    agent->sendSignal(SIGTERM);
    agent->waitExit(std::chrono::seconds(60));

    const double p = median(page), s = median(sqlite), c = median(preview), ca = median(previewAnchor),
                 r = median(restore), ra = median(restoreAnchor);
    // The backup is a copy of the widened store, so this one size serves both the preview and the
    // restore line.
    const double mib = static_cast<double>(fs::file_size(backup)) / (1 << 20);
    // A ratio is request time over anchor time: 3 ms against 1.5 ms prints 2.00.
    std::printf("cookie page of 100 from the middle of %s Chromium rows: %.2f ms   anchor sqlite3 LIMIT 101: %.2f ms   "
                "ratio %.2f (goal <= 3)\n",
                rows.c_str(), p, s, p / s);
    std::printf("cookie clear preview of a %.1f MiB store: %.2f ms   anchor sha256sum + sqlite3 count: %.2f ms   "
                "ratio %.2f (goal <= 1.5)\n",
                mib, c, ca, c / ca);
    std::printf("cookie restore of a %.1f MiB backup: %.2f ms   anchor cp + sync + sha256sum of both: %.2f ms   "
                "ratio %.2f (goal <= 4)\n",
                mib, r, ra, r / ra);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookies_bench: %s\n", e.what());
    return 1;
  }
  // A missed goal still exits with 0, since the goals are only printed; 1 means an exception and 2
  // a wrong argument count.
  return 0;
}
