// Figures of a batch publication through the agent's routes, medians of three, in one run:
//   - create to final (POST /local/v1/cookie-batch-publication-tasks until the task reads
//     "succeeded") at 3 and 10 targets: profiles of 5 MB whose store Chromium wrote with 20
//     cookies, every one replaced by the upload. Beside an anchor that writes the same cookies
//     over the pipe by headless Chromium into cp -a copies of the same profiles (goal <= 5x; 10
//     targets inside the 120-second window), and a floor that does the work the task must: each
//     profile written to an encrypted archive and extracted twice, its tree hashed on both sides,
//     a planning read, the write and the restart read in three browser runs, and the new store
//     exchanged into place by two renames.
//   - 100 targets: the upload whose record could not be sealed is refused (goal < 1 s, nothing
//     written); the largest count the measure admits, and one create to final at that count.
//
// An agent process admits eight uploads, so each size runs on an agent of its own over the same
// data root.
//
//   batch_publication_tasks_bench <path of halvestra-agent> <path of halvestra-job>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "browsers/trusted_pipe.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/documents/native_cookie.h"
#include "internal/base/codec.h"
#include "internal/platform/job.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::testing;
using namespace halvestra::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kRefused = 100;
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string q(const std::string& s) { return shellWord(s); }

std::string hexId(int n, char kind) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%c%031x", kind, n);
  return buf;
}

Context within(std::chrono::seconds s) {
  auto [ctx, cancel] = withTimeout(Context::background(), s);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// The twenty cookies every profile holds (c0..c9 on h0.test and h1.test), with new values.
std::vector<cookieInputRecord> replacements(int64_t expires, int serial) {
  std::vector<cookieInputRecord> out;
  for (int h = 0; h < 2; ++h) {
    for (int n = 0; n < 10; ++n) {
      out.push_back(
          {"h" + std::to_string(h) + ".test", false, "/", false, false, expires,
           "c" + std::to_string(n),
           "bench-" + std::to_string(serial) + "-" + std::to_string(h) + "-" + std::to_string(n)});
    }
  }
  return out;
}

std::string netscape(const std::vector<cookieInputRecord>& records) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const auto& r : records) {
    out += r.domain + "\tFALSE\t" + r.path + "\tFALSE\t" + std::to_string(r.expiresUnix) + "\t" +
           r.name + "\t" + r.value + "\n";
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A zip of N.txt files, written by Python's zipfile as the container reader takes it.
std::string zipOf(const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  std::string names;
  for (const auto& [name, text] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    names += " " + q(name);
  }
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n in sys.argv[1:]: z.write(n)\n";
  shell("cd " + q(dir) + " && rm -f out.zip && python3 -c " + q(script) + names);
  return readFile(dir + "/out.zip");
}

struct Agent : RunningAgent {
  std::string id;
};

Agent startOn(const std::string& program, const std::string& home) {
  Agent a{runAgent(program, home), ""};
  HttpResponse r = a.call("GET", "/cookie-batch-publication-agent");
  if (r.status != 200) throw std::runtime_error("agent: " + r.body);
  a.id = textMember(r.body, "agentInstanceId");
  return a;
}

struct Profile {
  std::string id;
  int64_t number = 0;
};

void browserRun(const Browser& chromium, const std::string& dir,
                const std::function<void(browserPipe&)>& session) {
  auto pipe = startBrowserPipe(within(60s), dir, chromium);
  if (!pipe) throw std::runtime_error("start: " + pipe.error().message());
  auto version = (*pipe)->call(within(30s), "Browser.getVersion", nullptr, nullptr);
  if (!version) throw std::runtime_error("Browser.getVersion: " + version.error().message());
  session(**pipe);
  if ((*pipe)->close()) throw std::runtime_error("the browser had to be forced");
}

void read(browserPipe& pipe) {
  json::Value result;
  if (!pipe.call(within(30s), "Storage.getCookies", nullptr, &result))
    throw std::runtime_error("Storage.getCookies");
}

void write(browserPipe& pipe, const std::vector<cookieInputRecord>& records) {
  if (!pipe.exchange(within(30s), "Storage.clearCookies", nullptr, nullptr))
    throw std::runtime_error("Storage.clearCookies");
  json::Value params = json::Value::object();
  json::Value& cookies = params.set("cookies", json::Value::array());
  for (const auto& r : records) cookies.push(json::toValue(protocolCookie(r)));
  if (!pipe.call(within(30s), "Storage.setCookies", &params, nullptr))
    throw std::runtime_error("Storage.setCookies");
  read(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(
        stderr,
        "usage: batch_publication_tasks_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    TempDir home, own, scratch, made;
    // The anchor's and floor's browsers keep their state apart from the agent's.
    ::setenv("HOME", own.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto proven = inspectTrustedBrowser(Context(), kChromium, "chrome");
    if (!proven) throw std::runtime_error(proven.error().message());
    const Browser chromium = *proven;
    const std::string dataRoot = home.path() + "/Halvestra";

    // One store Chromium wrote with the twenty cookies, padded to 5 MB, copied into each profile.
    ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 2;
    shape.perHost = 10;
    writeChromiumCookieStore(made.path() + "/user-data", shape);
    shell("head -c 5000000 /dev/urandom > " + q(made.path() + "/user-data/Default/bench-padding"));

    std::vector<Profile> profiles;
    {
      Agent a = startOn(argv[1], home.path());
      for (int i = 0; i < kRefused; ++i) {
        HttpResponse r = a.call("POST", "/profiles", R"({"name":"bench","browser":"chrome"})");
        if (r.status != 201) throw std::runtime_error("create profile: " + r.body);
        const auto body = json::parse(r.body);
        profiles.push_back({textMember(r.body, "id"),
                            body ? body->find("data")->find("number")->asInt64().value_or(0) : 0});
      }
      a.stop();
    }
    std::string versions;
    for (const Profile& p : profiles) {
      const std::string ud = dataRoot + "/profiles/" + p.id + "/user-data";
      fs::create_directories(fs::path(ud).parent_path());
      shell("rm -rf " + q(ud) + " && cp -a " + q(made.path() + "/user-data") + " " + q(ud));
      versions +=
          "INSERT OR REPLACE INTO "
          "profile_runtime_versions(profile_id,browser_product,browser_version,"
          "data_format_version,last_used_at) VALUES('" +
          p.id + "','chrome','" + chromium.Version + "',1,'2026-01-02T03:04:05Z');";
    }
    shell("sqlite3 " + q(dataRoot + "/metadata.sqlite") + " " + q(versions));

    int serial = 0;
    // Uploads the container of the first n profiles; answers the upload's reply and its ids.
    struct Upload {
      HttpResponse reply;
      std::string key, operation;
      double millis = 0;
    };
    auto upload = [&](Agent& a, size_t n, std::chrono::seconds timeout = 120s) {
      ++serial;
      std::vector<std::pair<std::string, std::string>> files;
      const int64_t expires = batchUnixNow() + 30 * 86400;
      for (size_t i = 0; i < n; ++i)
        files.push_back(
            {std::to_string(profiles[i].number) + ".txt", netscape(replacements(expires, serial))});
      const std::string zip = zipOf(scratch.path() + "/zip-" + std::to_string(serial), files);
      Upload u{{}, hexId(serial, 'a'), hexId(serial, 'b')};
      const std::string body =
          R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
          a.id + R"(","requestKey":")" + u.key + R"(","operationId":")" + u.operation +
          R"(","containerFormat":"zip","sourceName":"cookies.zip","sourceBase64":")" +
          base64Encode(zip) + R"(","sourceSHA256":")" + batchCookieSourceSHA(zip) +
          R"(","confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
      const auto t0 = Clock::now();
      u.reply = a.http->request("POST", "/local/v1/cookie-batch-publication-sources",
                                {{"Content-Type", "application/json"}}, body, timeout);
      u.millis = millis(Clock::now() - t0);
      return u;
    };

    // cp -a of each profile and the same cookies written and read back over the pipe.
    auto anchor = [&](size_t n) {
      const auto records = replacements(batchUnixNow() + 30 * 86400, 0);
      const auto t0 = Clock::now();
      for (size_t i = 0; i < n; ++i) {
        const std::string copy = scratch.path() + "/anchor-" + std::to_string(i);
        shell("cp -a " + q(dataRoot + "/profiles/" + profiles[i].id + "/user-data") + " " +
              q(copy));
        browserRun(chromium, copy, [&](browserPipe& p) { write(p, records); });
        fs::remove_all(copy);
      }
      return seconds(Clock::now() - t0);
    };
    // The task's own work without its checks and records.
    auto floorRun = [&](size_t n) {
      const auto records = replacements(batchUnixNow() + 30 * 86400, 0);
      const std::string hashTree =
          " && find . -type f -print0 | sort -z | xargs -0 sha256sum > /dev/null";
      const auto t0 = Clock::now();
      for (size_t i = 0; i < n; ++i) {
        const std::string ud = dataRoot + "/profiles/" + profiles[i].id + "/user-data";
        const std::string base = scratch.path() + "/floor-" + std::to_string(i);
        const std::string copy = base + "-copy", fresh = base + "-fresh", archive = base + ".enc";
        fs::create_directories(copy);
        fs::create_directories(fresh);
        shell("cd " + q(ud) +
              " && tar cf - . | openssl enc -aes-256-cbc -pbkdf2 -iter 1 -pass pass:b -out " +
              q(archive) + " && sync " + q(archive) + hashTree);
        for (const std::string& into : {copy, fresh}) {
          shell("openssl enc -d -aes-256-cbc -pbkdf2 -iter 1 -pass pass:b -in " + q(archive) +
                " | tar xf - -C " + q(into) + " && cd " + q(into) + hashTree);
        }
        browserRun(chromium, copy, [&](browserPipe& p) { read(p); });
        browserRun(chromium, copy, [&](browserPipe& p) { write(p, records); });
        browserRun(chromium, copy, [&](browserPipe& p) { read(p); });
        // The proven store into the fresh tree, exchanged with a copy of the user-data.
        const std::string target = base + "-target", aside = base + "-aside";
        shell("cp -a " + q(ud) + " " + q(target) + " && cp " + q(copy + "/Default/Cookies") + " " +
              q(fresh + "/Default/Cookies") + " && sync " + q(fresh + "/Default/Cookies") +
              " && mv " + q(target) + " " + q(aside) + " && mv " + q(fresh) + " " + q(target) +
              " && sync " + q(scratch.path()));
        for (const std::string& d : {copy, target, aside}) fs::remove_all(d);
        fs::remove(archive);
      }
      return seconds(Clock::now() - t0);
    };

    for (size_t n : {size_t(3), size_t(10)}) {
      Agent a = startOn(argv[1], home.path());
      std::vector<double> finals, anchors, floors;
      for (int run = 0; run < kRuns; ++run) {
        Upload u = upload(a, n);
        if (u.reply.status != 201)
          throw std::runtime_error("upload of " + std::to_string(n) + ": " + u.reply.body);
        const std::string create =
            R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
            u.key + R"(","agentInstanceId":")" + a.id + R"(","sourceCapabilityId":")" +
            textMember(u.reply.body, "sourceCapabilityId") + R"(","operationId":")" + u.operation +
            R"(","sourceSHA256":")" + textMember(u.reply.body, "sourceSHA256") +
            R"(","strategy":"replace_all_supported_records","missingAttributes":)"
            R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
            R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
        const auto t0 = Clock::now();
        HttpResponse c = a.call("POST", "/cookie-batch-publication-tasks", create);
        if (c.status != 202) throw std::runtime_error("create: " + c.body);
        std::string state;
        for (;;) {
          HttpResponse r = a.call("GET", "/cookie-batch-publication-tasks/" + u.operation);
          state = textMember(r.body, "state");
          if (r.status != 200 || (state != "queued" && state != "running" && state != "cancelling"))
            break;
          std::this_thread::sleep_for(20ms);
        }
        const double took = seconds(Clock::now() - t0);
        if (state != "succeeded")
          throw std::runtime_error(std::to_string(n) + " targets ended " + state);
        finals.push_back(took);
        anchors.push_back(anchor(n));
        floors.push_back(floorRun(n));
      }
      a.stop();
      const double f = median(finals), an = median(anchors), fl = median(floors);
      std::printf(
          "create to final, %2zu targets   %7.2f s   anchor (cp -a + the cookies written over the "
          "pipe) %7.2f s"
          "   %.2fx (goal <= 5x)\n",
          n, f, an, f / an);
      std::printf(
          "create to final, %2zu targets   %7.2f s   floor (archive, 2 extracts, hashes, 3 browser "
          "runs, "
          "exchange) %7.2f s   %.2fx%s\n",
          n, f, fl, f / fl,
          n == 10 ? (f <= 120 ? "   (inside the 120-s window: yes)"
                              : "   (inside the 120-s window: no)")
                  : "");
    }

    {
      // A record of 100 targets could not be sealed once nested: the upload is refused.
      Agent a = startOn(argv[1], home.path());
      const std::string countRows =
          "sqlite3 " + q(dataRoot + "/metadata.sqlite") + " 'SELECT count(*) FROM audit'";
      const std::string before = shellOutput(countRows);
      auto entries = [&] {
        size_t n = 0;
        for (const Profile& p : profiles) {
          for (const auto& e : fs::directory_iterator(dataRoot + "/profiles/" + p.id))
            n += e.path().filename() != "user-data";
        }
        return n;
      };
      const size_t beside = entries();
      std::vector<double> refusals;
      for (int run = 0; run < kRuns; ++run) {
        const auto t0 = Clock::now();
        try {
          Upload u = upload(a, kRefused);
          if (u.reply.status != 422)
            throw std::runtime_error("100 targets answered " + u.reply.body);
          refusals.push_back(u.millis);
        } catch (const std::exception& e) {
          std::printf("upload of %d targets   no answer: %s after %.1f ms\n", kRefused, e.what(),
                      millis(Clock::now() - t0));
          break;
        }
      }
      a.stop();
      const bool nothing = shellOutput(countRows) == before && entries() == beside;
      if (!refusals.empty()) {
        std::printf(
            "upload of %d targets refused (its record could not be sealed once nested)   %7.1f ms  "
            " "
            "(goal < 1000 ms: %s; nothing written: %s)\n",
            kRefused, median(refusals), median(refusals) < 1000 ? "yes" : "no",
            nothing ? "yes" : "no");
      }
    }

    {
      // The largest count the measure admits, found by halving between 10 and 100: the measure
      // refuses within milliseconds, so an upload not refused within 10 s was admitted by it
      // (each probe on an agent of its own, stopped with whatever it still binds). Then one
      // create to final at that count.
      size_t admitted = 10, refused = kRefused;
      while (refused - admitted > 1) {
        const size_t n = (admitted + refused) / 2;
        Agent a = startOn(argv[1], home.path());
        int status = 0;
        try {
          Upload u = upload(a, n, 10s);
          status = u.reply.status;
        } catch (const std::exception&) {
          status = 201;
        }
        a.stop();
        if (status == 422)
          refused = n;
        else if (status == 201)
          admitted = n;
        else
          throw std::runtime_error("upload of " + std::to_string(n) + " answered " +
                                   std::to_string(status));
      }
      Agent b = startOn(argv[1], home.path());
      std::string outcome;
      double took = 0;
      const auto sent = Clock::now();
      try {
        Upload u = upload(b, admitted, 120s);
        if (u.reply.status != 201) throw std::runtime_error("answered " + u.reply.body);
        const std::string create =
            R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" +
            u.key + R"(","agentInstanceId":")" + b.id + R"(","sourceCapabilityId":")" +
            textMember(u.reply.body, "sourceCapabilityId") + R"(","operationId":")" + u.operation +
            R"(","sourceSHA256":")" + textMember(u.reply.body, "sourceSHA256") +
            R"(","strategy":"replace_all_supported_records","missingAttributes":)"
            R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)"
            R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
        const auto t0 = Clock::now();
        HttpResponse c = b.call("POST", "/cookie-batch-publication-tasks", create);
        if (c.status != 202) throw std::runtime_error("create answered " + c.body);
        std::string state;
        for (;;) {
          HttpResponse r = b.call("GET", "/cookie-batch-publication-tasks/" + u.operation);
          state = textMember(r.body, "state");
          if (r.status != 200 || (state != "queued" && state != "running" && state != "cancelling"))
            break;
          std::this_thread::sleep_for(20ms);
        }
        took = seconds(Clock::now() - t0);
        outcome = "ended \"" + state + "\"";
      } catch (const std::exception& e) {
        char after[64];
        std::snprintf(after, sizeof after, " after %.1f s", seconds(Clock::now() - sent));
        outcome = std::string("not run: the upload ") + e.what() + after;
      }
      b.stop();
      std::printf(
          "largest admitted count %zu targets (%zu refused): create to final %7.2f s, one run, "
          "%s\n",
          admitted, refused, took, outcome.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_publication_tasks_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
