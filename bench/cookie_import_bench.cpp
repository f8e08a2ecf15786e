// The cookie import family's figures, each beside its anchor in the same run, medians of three.
//   I0: a "reject" import of 1,000 cookies into a real profile made by a visible run (submission
//       until "succeeded"), beside cp -a of the same user-data, a headless Chromium on the copy
//       with "Storage.setCookies" of the same 1,000, "Browser.close", a restart and
//       "Storage.getCookies" (goal <= 3x);
//   I1: the list route with 200 rows beside sqlite3 selecting the same rows (goal <= 10x);
//   I2: a Cookie JSON v2 import of the same 1,000 records into a real profile of 20 MiB
//       (submission until "commit_succeeded"), beside the sum of a headless Chromium writing the
//       1,000 cookies over its pipe on a copy (start to close) and tar | openssl enc of the
//       profile (goal <= 12x that sum, and under 240 s). The anchor proves nothing, so a floor is
//       measured too: the encrypted backup written and flushed, three copies extracted from it
//       and hashed, the write and the read after a restart on one of them, two walks of the tree.
//
//   cookie_import_bench <halvestra-agent> <halvestra-job>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/command_line.h"
#include "browsers/held_executable.h"
#include "cookies/documents/native_cookie.h"
#include "internal/platform/job.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/http_client.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kListRows = 200;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

void call(browserPipe& pipe, const std::string& method, const json::Value* params, json::Value* result = nullptr) {
  if (auto r = pipe.call(within(std::chrono::seconds(60)), method, params, result); !r) {
    throw std::runtime_error(method + ": " + r.error().message());
  }
}

// 1,000 persistent cookies over ten sites, 100 each: Chromium keeps at most 180 per site.
std::vector<cookieInputRecord> thousandCookies() {
  std::vector<cookieInputRecord> out;
  const int64_t expires = unixNow() + 30 * 86400;
  for (int site = 0; site < 10; ++site) {
    for (int n = 0; n < 100; ++n) {
      out.push_back({"site" + std::to_string(site) + ".example", false, "/", true, false, expires,
                     "c" + std::to_string(n), "value-" + std::to_string(n)});
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <halvestra-agent> <halvestra-job>\n", argv[0]);
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto held = holdExecutable("/usr/lib/chromium/chromium");
    if (!held) throw std::runtime_error(held.error().message());
    auto display = testing::XDisplay::start({});
    testing::CookiePages page;
    testing::TempDir home;
    StartedAgent started = startAgent(argv[1], home.path(), {{"DISPLAY", display->display()}});
    testing::HttpClient http(started.ready.port, started.ready.token);
    auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
      return apiCall(http, method, path, body);
    };

    // One profile per round, each made by a visible run to its page and stopped, so that every
    // import meets a profile of the same size.
    std::vector<std::string> profiles;
    for (int i = 0; i < kRuns; ++i) {
      testing::HttpResponse created =
          api("POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + page.url() + "\"]}");
      if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
      const std::string id = textMember(created.body, "id");
      if (testing::HttpResponse r = api("POST", "/profiles/" + id + "/start"); r.status != 200) {
        throw std::runtime_error("the start answered " + r.body);
      }
      if (!page.waitImages(i + 1)) throw std::runtime_error("the start page never arrived");
      if (testing::HttpResponse r = api("POST", "/profiles/" + id + "/stop"); r.status != 200) {
        throw std::runtime_error("the stop answered " + r.body);
      }
      profiles.push_back(id);
    }

    const std::vector<cookieInputRecord> records = thousandCookies();
    std::string cookies;
    for (const auto& r : records) cookies += (cookies.empty() ? "" : ",") + json::write(json::toValue(r));
    int key = 0;
    auto importBody = [&](const std::string& id, const std::string& list, size_t count) {
      testing::HttpResponse profile = api("GET", "/profiles/" + id);
      testing::HttpResponse preview = api("GET", "/profiles/" + id + "/cookies/clear-preview");
      if (preview.status != 200) throw std::runtime_error("the preview answered " + preview.body);
      char requestKey[33];
      std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
      return R"({"profileId":")" + id + R"(","requestKey":")" + requestKey + R"(","expectedUpdatedAt":")" +
             textMember(profile.body, "updatedAt") + R"(","expectedBrowserVersion":")" +
             textMember(profile.body, "browserVersion") + R"(","expectedCookieSHA256":")" +
             textMember(preview.body, "sha256") +
             R"(","confirm":true,"source":{"format":"halvestra.cookies","version":1,"scope":"selected-txt-file",)"
             R"("sourceFormat":"netscape","partitioned":false,"cookieCount":)" +
             std::to_string(count) + R"(,"duplicateCount":0,"cookies":[)" + list + "]}}";
    };
    // Submits and follows the job to its end; returns its state.
    auto runJob = [&](const std::string& body) {
      testing::HttpResponse r = api("POST", "/cookie-import-jobs", body);
      if (r.status != 202) throw std::runtime_error("the submission answered " + r.body);
      const std::string path = "/cookie-import-jobs/" + textMember(r.body, "id");
      for (;;) {
        testing::HttpResponse job = api("GET", path);
        const std::string state = textMember(job.body, "state");
        if (state != "queued" && state != "running" && state != "cancelling") return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };

    // The agent's pipe takes requests of at most 64 KiB: the anchor sends the 1,000 in batches
    // of 200.
    std::vector<json::Value> batches;
    for (size_t at = 0; at < records.size(); at += 200) {
      json::Value list = json::Value::array();
      for (size_t i = at; i < std::min(records.size(), at + 200); ++i) list.push(json::toValue(protocolCookie(records[i])));
      json::Value params = json::Value::object();
      params.set("cookies", std::move(list));
      batches.push_back(std::move(params));
    }
    testing::TempDir scratch;
    std::vector<double> imports, anchors;
    size_t anchorCount = 0;
    for (int i = 0; i < kRuns; ++i) {
      const std::string& id = profiles[static_cast<size_t>(i)];
      auto figure = [&] {
        const std::string body = importBody(id, cookies, records.size());
        const auto t0 = Clock::now();
        const std::string state = runJob(body);
        imports.push_back(millis(Clock::now() - t0));
        if (state != "succeeded") throw std::runtime_error("the import ended " + state);
      };
      auto anchor = [&] {
        const std::string copy = scratch.path() + "/copy";
        const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
        const auto t0 = Clock::now();
        shell("cp -a '" + userData + "' '" + copy + "'");
        {
          auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
          if (!pipe) throw std::runtime_error(pipe.error().message());
          for (const json::Value& params : batches) call(**pipe, "Storage.setCookies", &params);
          (*pipe)->close();
        }
        {
          auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
          if (!pipe) throw std::runtime_error(pipe.error().message());
          json::Value got;
          call(**pipe, "Storage.getCookies", nullptr, &got);
          (*pipe)->close();
          const json::Value* list = got.find("cookies");
          anchorCount = list && list->isArray() ? list->items().size() : 0;
        }
        anchors.push_back(millis(Clock::now() - t0));
        fs::remove_all(copy);
      };
      // The anchor copies the profile as it stands before its import.
      anchor();
      figure();
    }
    const double im = median(imports), an = median(anchors);
    std::printf("I0 reject import of 1000 cookies:   agent %.1f ms   anchor %.1f ms (%zu read back)   ratio %.2f (goal <= 3.00)\n",
                im, an, anchorCount, im / an);

    // 200 rows: reject imports of one cookie the first profile already holds, each failing at
    // its conflict check.
    const std::string conflicting = json::write(json::toValue(records.front()));
    for (int i = 0; i < kListRows; ++i) {
      const std::string state = runJob(importBody(profiles.front(), conflicting, 1));
      if (state != "failed") throw std::runtime_error("a conflicting import ended " + state);
    }
    const std::string db = home.path() + "/Halvestra/metadata.sqlite";
    const std::string select = "sqlite3 'file:" + db +
                               "?mode=ro' \"SELECT * FROM cookie_import_jobs WHERE input_version=1 AND public_scope='' "
                               "AND conflict_policy='reject' ORDER BY created_at DESC, id DESC LIMIT 200\" > /dev/null";
    std::vector<double> lists, selects;
    auto list = [&] {
      const auto t0 = Clock::now();
      testing::HttpResponse r = api("GET", "/cookie-import-jobs?limit=200");
      lists.push_back(millis(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("the list answered " + r.body);
      size_t rows = 0;
      for (size_t at = r.body.find("\"state\":"); at != std::string::npos; at = r.body.find("\"state\":", at + 1)) ++rows;
      if (rows != kListRows) throw std::runtime_error("the list held " + std::to_string(rows) + " rows");
    };
    auto sql = [&] {
      const auto t0 = Clock::now();
      shell(select);
      selects.push_back(millis(Clock::now() - t0));
    };
    list();
    sql();
    lists.clear();
    selects.clear();
    for (int i = 0; i < kRuns; ++i) {
      list();
      sql();
    }
    const double li = median(lists), se = median(selects);
    std::printf("I1 list of %d rows:                agent %.1f ms   anchor %.1f ms   ratio %.2f (goal <= 10.00)\n",
                kListRows, li, se, li / se);
    // I2: one profile a round again, made by a visible run and filled to 20 MiB.
    std::vector<std::string> v2Profiles;
    for (int i = 0; i < kRuns; ++i) {
      testing::HttpResponse created =
          api("POST", "/profiles", R"({"name":"bench","browser":"chrome","proxyId":"","startUrls":[")" + page.url() + "\"]}");
      if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
      const std::string id = textMember(created.body, "id");
      const int seen = page.imageCount();
      if (testing::HttpResponse r = api("POST", "/profiles/" + id + "/start"); r.status != 200) {
        throw std::runtime_error("the start answered " + r.body);
      }
      if (!page.waitImages(seen + 1)) throw std::runtime_error("the start page never arrived");
      if (testing::HttpResponse r = api("POST", "/profiles/" + id + "/stop"); r.status != 200) {
        throw std::runtime_error("the stop answered " + r.body);
      }
      const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
      const long used = std::stol(testing::shellOutput("du -sm '" + userData + "' | cut -f1"));
      if (used < 20) {
        shell("mkdir -p '" + userData + "/Default/bench-data' && cd '" + userData +
              "/Default/bench-data' && for i in $(seq 1 " + std::to_string(20 - used) +
              "); do head -c 1048576 /dev/urandom > f$i.bin; done");
      }
      v2Profiles.push_back(id);
    }
    std::string v2Cookies;
    for (const auto& r : records) {
      v2Cookies += std::string(v2Cookies.empty() ? "" : ",") + R"({"domain":")" + r.domain +
                   R"(","includeSubdomains":false,"path":"/","secure":true,"httpOnly":false,"expiresUnix":)" +
                   std::to_string(r.expiresUnix) + R"(,"name":")" + r.name + R"(","value":")" + r.value +
                   R"(","sameSite":"Lax"})";
    }
    auto v2Body = [&](const std::string& id) {
      testing::HttpResponse profile = api("GET", "/profiles/" + id);
      testing::HttpResponse preview = api("GET", "/profiles/" + id + "/cookies/clear-preview");
      if (preview.status != 200) throw std::runtime_error("the preview answered " + preview.body);
      char requestKey[33];
      std::snprintf(requestKey, sizeof requestKey, "%032x", ++key);
      return R"({"version":1,"profileId":")" + id + R"(","requestKey":")" + requestKey + R"(","expectedUpdatedAt":")" +
             textMember(profile.body, "updatedAt") + R"(","expectedBrowserVersion":")" +
             textMember(profile.body, "browserVersion") + R"(","expectedCookieSHA256":")" +
             textMember(preview.body, "sha256") +
             R"(","confirm":true,"source":{"format":"halvestra.cookies","version":2,"scope":"selected-json-file",)"
             R"("sourceFormat":"halvestra-json","partitioned":false,"cookieCount":)" +
             std::to_string(records.size()) + R"(,"duplicateCount":0,"cookies":[)" + v2Cookies +
             R"(]},"conflictPolicy":"reject"})";
    };
    std::vector<double> v2Imports, writes, archives, floors;
    for (int i = 0; i < kRuns; ++i) {
      const std::string& id = v2Profiles[static_cast<size_t>(i)];
      const std::string userData = home.path() + "/Halvestra/profiles/" + id + "/user-data";
      const std::string copy = scratch.path() + "/copy";
      shell("cp -a '" + userData + "' '" + copy + "'");
      {
        const auto t0 = Clock::now();
        auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(copy, "chrome"));
        if (!pipe) throw std::runtime_error(pipe.error().message());
        for (const json::Value& params : batches) call(**pipe, "Storage.setCookies", &params);
        (*pipe)->close();
        writes.push_back(millis(Clock::now() - t0));
      }
      fs::remove_all(copy);
      const std::string parent = fs::path(userData).parent_path().string();
      const auto a0 = Clock::now();
      shell("tar -cf - -C '" + parent + "' user-data | openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench > /dev/null");
      archives.push_back(millis(Clock::now() - a0));
      // The floor: what the job must do besides its records: the encrypted backup written and
      // flushed, three copies decrypted, extracted and hashed from it (the backup's proof, the
      // work copy, the rebuilt copy), the write on the work copy and the read after a restart,
      // and the live tree hashed twice.
      {
        const std::string archive = scratch.path() + "/floor.enc";
        const std::string out = scratch.path() + "/floor";
        const auto f0 = Clock::now();
        shell("tar -cf - -C '" + parent + "' user-data | openssl enc -aes-256-ctr -pbkdf2 -pass pass:bench > '" +
              archive + "' && sync '" + archive + "'");
        for (int k = 0; k < 3; ++k) {
          shell("mkdir -p '" + out + "' && openssl enc -d -aes-256-ctr -pbkdf2 -pass pass:bench < '" + archive +
                "' | tar -xf - -C '" + out + "' && find '" + out + "' -type f -print0 | xargs -0 sha256sum > /dev/null" +
                (k < 2 ? " && rm -rf '" + out + "'" : std::string()));
        }
        const std::string work = out + "/user-data";
        {
          auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(work, "chrome"));
          if (!pipe) throw std::runtime_error(pipe.error().message());
          for (const json::Value& params : batches) call(**pipe, "Storage.setCookies", &params);
          (*pipe)->close();
        }
        {
          auto pipe = startOwnedBrowserPipe(**held, headlessBrowserArgs(work, "chrome"));
          if (!pipe) throw std::runtime_error(pipe.error().message());
          json::Value got;
          call(**pipe, "Storage.getCookies", nullptr, &got);
          (*pipe)->close();
        }
        for (int k = 0; k < 2; ++k) shell("find '" + userData + "' -type f -print0 | xargs -0 sha256sum > /dev/null");
        floors.push_back(millis(Clock::now() - f0));
        fs::remove_all(out);
        fs::remove(archive);
      }

      const std::string body = v2Body(id);
      const auto t0 = Clock::now();
      testing::HttpResponse r = api("POST", "/cookie-json-v2-import-jobs", body);
      if (r.status != 202) throw std::runtime_error("the v2 submission answered " + r.body);
      const std::string path = "/cookie-json-v2-import-jobs/" + textMember(r.body, "id");
      for (;;) {
        testing::HttpResponse job = api("GET", path);
        const std::string state = textMember(job.body, "state"), stage = textMember(job.body, "stage");
        if (state == "succeeded" && stage == "commit_succeeded") break;
        if (state != "queued" && state != "running" && state != "cancelling" && state != "succeeded") {
          throw std::runtime_error("the v2 import ended " + job.body);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      v2Imports.push_back(millis(Clock::now() - t0));
    }
    const double v2 = median(v2Imports), wr = median(writes), ar = median(archives), fl = median(floors);
    std::printf("I2 v2 import of 1000 records, 20 MiB profile: agent %.1f ms   anchor %.1f ms (pipe write %.1f + tar|openssl "
                "%.1f)   ratio %.2f (goal <= 12.00, and under 240 s)   floor %.1f ms   ratio %.2f\n",
                v2, wr + ar, wr, ar, v2 / (wr + ar), fl, v2 / fl);

    started.process->sendSignal(SIGINT);
    (void)started.process->waitExit();
    browserPipeReapers().waitFor(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cookie_import_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
