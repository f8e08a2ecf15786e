// Figures of the recovery and gate creation fronts over a publication of 10 targets (profiles
// whose cookie stores visible runs of Debian's Chromium made), cut by a kill once its first target
// was published, in one run:
//   - register-to-201 (POST .../capabilities until its receipt; medians of 5, each capability
//     retired again) plus create-to-202 (POST .../creations of one more capability) of a recovery,
//     then of a gate, beside this program's bare preparation of the same family on the same root
//     (reserve, bind, check; medians of 5), the recovery's with the agent stopped, the gate's beside it
//     (goal <= 1.3x);
//   - the gate from its registration to "resolved" (goal: within its 120 s window).
//
//   batch_creation_fronts_bench <path of halvestra-agent> <path of halvestra-job>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_trust.h"
#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/gates/batch_gate_service.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/platform/job.h"
#include "profiledata/profile_data_service.h"
#include "runtime/manager.h"
#include "tests/support/cookie_pages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using namespace halvestra;
using namespace halvestra::testing;
using namespace halvestra::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the retired registrations of a front and the bare preparations of a family. The
// registration that becomes the task is timed too, so a front's median covers kRuns + 1 = 6 values
// and a bare median covers 5.
constexpr int kRuns = 5;
constexpr int kTargets = 10;
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Builds a 32-character id from one kind letter and n as 31 zero-padded hex digits, so hexId(26,
// 'c') is "c", 29 zeros and "1a"; the buffer's 33rd byte is the terminator. The letter has to be a
// hex digit itself for the whole id to read as hex. Ids of different kinds cannot collide even for
// the same n, which is why one n can serve a capability, a request key and an operation at once.
std::string hexId(int n, char kind) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%c%031x", kind, n);
  return buf;
}

using Agent = RunningAgent;

Agent startOn(const std::string& program, const std::string& home, const std::string& display) {
  return runAgent(program, home, {{"DISPLAY", display}});
}

std::string stateOf(const std::string& body) { return textMember(body, "state"); }

// A front's requests; the gate's name the recovery task as well.
struct Front {
  // The fields are filled by position in main, so a new field or a changed order has to be carried
  // over to both initialisers there.
  std::string prefix, createFormat, retireFormat, capabilityKey, action, confirmA, confirmB;
  std::string recoveryTask;

  // The three ids come from n alone, so the same n gives the same body again. measureFront relies
  // on that agreement: it posts one body both to register the capability and to create the task
  // from it.
  std::string request(const std::string& agent, const std::string& publication, int n) const {
    std::string body = R"({"format":")" + createFormat + R"(","version":1,"agentInstanceId":")" + agent + R"(",")" +
                       capabilityKey + R"(":")" + hexId(n, 'c') + R"(","publicationTaskId":")" + publication + "\",";
    // Left empty for the recovery front, which drops the member from the body altogether rather
    // than sending an empty string.
    if (!recoveryTask.empty()) body += R"("recoveryTaskId":")" + recoveryTask + "\",";
    return body + R"("requestKey":")" + hexId(n, 'd') + R"(","operationId":")" + hexId(n, 'e') + R"(","action":")" +
           action + R"(",")" + confirmA + R"(":true,")" + confirmB + R"(":true})";
  }
  // Has to be called with the n of the registration it retires, since the capability, request key
  // and operation ids are derived from it again.
  std::string retire(const std::string& agent, int n) const {
    return R"({"format":")" + retireFormat + R"(","version":1,"agentInstanceId":")" + agent + R"(",")" +
           capabilityKey + R"(":")" + hexId(n, 'c') + R"(","requestKey":")" + hexId(n, 'd') +
           R"(","operationId":")" + hexId(n, 'e') + "\"}";
  }
};

struct FrontFigures {
  std::vector<double> registers;
  double create = 0;
  std::string task;
  // When the registration that became the task was sent.
  Clock::time_point lastRegistration;
};

// kRuns registrations, each retired again, then one more made into a task; every registration's
// time counts.
FrontFigures measureFront(Agent& a, const Front& f, const std::string& publication, int& serial) {
  const std::string agent = textMember(a.call("GET", f.prefix + "instance").body, "agentInstanceId");
  FrontFigures out;
  // Runs 0 to 4 register and retire; run 5 skips the retirement and goes on to the creation, hence
  // the <= in the condition.
  for (int run = 0; run <= kRuns; ++run) {
    const int n = ++serial;
    const std::string body = f.request(agent, publication, n);
    auto t0 = Clock::now();
    // Overwritten in each run, so after the loop it holds the send time of the last registration,
    // the one the created task came from.
    out.lastRegistration = t0;
    HttpResponse r = a.call("POST", f.prefix + "capabilities", body);
    const double registered = millis(Clock::now() - t0);
    if (r.status != 201) throw std::runtime_error("register: " + r.body);
    if (run < kRuns) {
      out.registers.push_back(registered);
      HttpResponse retired = a.call("POST", f.prefix + "capabilities/" + hexId(n, 'c') + "/retire", f.retire(agent, n));
      if (retired.status != 200) throw std::runtime_error("retire: " + retired.body);
      continue;
    }
    t0 = Clock::now();
    HttpResponse c = a.call("POST", f.prefix + "creations", body);
    out.create = millis(Clock::now() - t0);
    out.registers.push_back(registered);
    if (c.status != 202) throw std::runtime_error("create: " + c.body);
    // The two fronts name the new task differently in their answers; a filled recoveryTask marks
    // the gate front.
    out.task = textMember(c.body, f.recoveryTask.empty() ? "taskId" : "gateTaskId");
  }
  return out;
}

// Polls until the task leaves the queued, running and cancelling states, the answer is not 200, or
// the limit has passed. It reports none of these apart: on a timeout the caller gets the last
// body, perhaps still "running", and has to compare the state itself.
std::string followed(Agent& a, const std::string& path, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    HttpResponse r = a.call("GET", path);
    const std::string s = stateOf(r.body);
    if (r.status != 200 || (s != "queued" && s != "running" && s != "cancelling") || Clock::now() > deadline)
      return r.body;
    std::this_thread::sleep_for(20ms);
  }
}

// The manager is built on the store, so it is declared second and thereby destroyed first.
struct InProcess {
  std::unique_ptr<Store> store;
  std::unique_ptr<Manager> manager;
};

InProcess openRoot(const std::string& root, const Browser& chromium) {
  auto store = openStoreWithHooks(root);
  if (!store) throw std::runtime_error(store.error().message());
  InProcess p{std::move(*store), nullptr};
  // The manager gets the store object on the heap, not the local pointer, so returning p by move
  // leaves that reference valid.
  p.manager = std::make_unique<Manager>(*p.store, root);
  addProfileDataGateGuards(p.manager->steps);
  p.manager->browsers = {chromium};
  return p;
}

// Adds the median registration to the single creation and divides by the bare median:
// registrations of 40 ms, a creation of 12 ms and a bare median of 40 ms give 52 ms and a ratio of
// 1.30x. The bare list must not be empty, which is why main prints a different line when the gate
// has no bare figures.
void report(const char* what, const std::vector<double>& registers, double create, const std::vector<double>& bare) {
  const double front = median(registers) + create;
  std::printf("%s: register-to-201 %.1f ms (median of %d) + create-to-202 %.1f ms = %.1f ms; bare preparation "
              "%.1f ms (median of %d); ratio %.2fx (goal <= 1.3x)\n",
              what, median(registers), kRuns + 1, create, front, median(bare), kRuns, front / median(bare));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: batch_creation_fronts_bench <path of halvestra-agent> <path of halvestra-job>\n");
    return 2;
  }
  try {
    platform::setJobHelperPath(argv[2]);
    // Declared ahead of the agents, so the display outlives them when the scope is left, also by
    // an exception.
    auto display = XDisplay::start({});
    CookiePages pages(true);
    TempDir home, work;
    const std::string dataRoot = home.path() + "/Halvestra";
    // The in-process preparations unseal with the agent's key: the same home.
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto chromium = inspectTrustedBrowser(Context::background(), kChromium, "chrome");
    if (!chromium) throw std::runtime_error(chromium.error().message());

    // Ten profiles, each run visibly once on the cookie page, then a publication over all of
    // them, killed once the first target's data directory was exchanged.
    std::vector<std::pair<std::string, int64_t>> profiles;
    // Sent as the publication's operationId and used afterwards as its task id, in the history
    // path and in the recovery and gate requests.
    const std::string publication = hexId(1, 'b');
    {
      Agent a = startOn(argv[1], home.path(), display->display());
      for (int i = 0; i < kTargets; ++i) {
        HttpResponse made = a.call("POST", "/profiles",
                                   R"({"name":"bench","browser":"chrome","startUrls":[")" + pages.url() + "\"]}");
        if (made.status != 201) throw std::runtime_error("create profile: " + made.body);
        const std::string id = textMember(made.body, "id");
        const auto body = json::parse(made.body);
        // The profile's number becomes the name of its cookie file in the container, for instance
        // 7.txt for number 7.
        profiles.emplace_back(id, body ? body->find("data")->find("number")->asInt64().value_or(0) : 0);
        if (a.call("POST", "/profiles/" + id + "/start").status != 200) throw std::runtime_error("start failed");
        // The count runs over all profiles so far: the third one, i = 2, waits for a total of 3
        // images.
        if (!pages.waitImages(i + 1)) throw std::runtime_error("the cookie page never arrived");
        const auto shown = Clock::now() + 60s;
        // Waits up to 60 s for the profile's window to be listed. Running out of time is no error
        // here; the stop follows either way.
        while (a.call("GET", "/window-layout/owned/" + id).status != 200 && Clock::now() < shown) {
          std::this_thread::sleep_for(50ms);
        }
        if (a.call("POST", "/profiles/" + id + "/stop").status != 200) throw std::runtime_error("stop failed");
      }
      const std::string dir = work.join("zip");
      fs::create_directories(dir);
      std::string files;
      for (const auto& [id, number] : profiles) {
        const std::string file = std::to_string(number) + ".txt";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before Python reads it. The record is one line of seven tab-separated fields,
        // as the Netscape cookie format has it.
        std::ofstream(dir + "/" + file, std::ios::binary)
            << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\trun\tbench\n";
        // The names follow the closing quote of the Python program on the command line and so
        // arrive as sys.argv[1:].
        files += " " + file;
      }
      // Python's zipfile writes the plain deflated entries the container reader takes.
      shell("cd '" + dir + "' && python3 -c 'import sys, zipfile\n"
            "with zipfile.ZipFile(\"all.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
            "    [z.writestr(f, open(f).read()) for f in sys.argv[1:]]'" + files);
      std::ifstream in(dir + "/all.zip", std::ios::binary);
      const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string agent = textMember(a.call("GET", "/cookie-batch-publication-agent").body, "agentInstanceId");
      // The common tail of the upload and the publication request. It carries the closing brace,
      // so both bodies end with it and add none of their own.
      const std::string confirms =
          R"("confirmOriginalPublication":true,"confirmEncryptedBackup":true,"confirmPerTargetCompensation":true})";
      HttpResponse up = a.call(
          "POST", "/cookie-batch-publication-sources",
          R"({"format":"halvestra.local-cookie-batch-publication-source-request","version":1,"agentInstanceId":")" +
              agent + R"(","requestKey":")" + hexId(1, 'a') + R"(","operationId":")" + publication +
              R"(","containerFormat":"zip","sourceName":"cookies.zip","sourceBase64":")" + base64Encode(zip) +
              R"(","sourceSHA256":")" + sha256Hex(zip) + "\"," + confirms);
      if (up.status != 201) throw std::runtime_error("upload: " + up.body);
      // The inode has to be read before the publication is requested; read later, it might already
      // be that of the exchanged directory, and the loop below would wait for a change that had
      // passed.
      struct stat before {};
      const std::string first = dataRoot + "/profiles/" + profiles[0].first + "/user-data";
      if (::stat(first.c_str(), &before) != 0) throw std::runtime_error("no data directory");
      HttpResponse created = a.call(
          "POST", "/cookie-batch-publication-tasks",
          R"({"format":"halvestra.local-cookie-batch-publication-request","version":1,"requestKey":")" + hexId(1, 'a') +
              R"(","agentInstanceId":")" + agent + R"(","sourceCapabilityId":")" +
              textMember(up.body, "sourceCapabilityId") + R"(","operationId":")" + publication +
              R"(","sourceSHA256":")" + textMember(up.body, "sourceSHA256") +
              R"(","strategy":"replace_all_supported_records","missingAttributes":)"
              R"("preserve_matching_target_unrepresented_attributes","recoveryModel":"verified_per_target_compensation",)" +
              confirms);
      if (created.status != 202) throw std::runtime_error("publication: " + created.body);
      // The exchange moves a new directory in: the first target's inode changes.
      const auto deadline = Clock::now() + 300s;
      // Yields instead of sleeping, so the kill follows the first exchange closely, while other
      // targets are still to be published. A failed stat counts as not yet exchanged.
      for (struct stat now {};; std::this_thread::yield()) {
        if (::stat(first.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
        if (Clock::now() > deadline) throw std::runtime_error("the first target was never published");
      }
      // SIGKILL leaves the agent no chance to finish or tidy up. Its exit is awaited because the
      // next agent starts on the same data root.
      a.started.process->sendSignal(SIGKILL);
      a.started.process->waitExit(60s);
    }

    // Shared by both fronts: the recovery uses 1 to 6 and the gate 7 to 12, so no id of one
    // returns in the other.
    int serial = 0;
    const Front recoveryFront{"/cookie-batch-original-recovery-",
                              "halvestra.local-cookie-batch-original-recovery-create-request",
                              "halvestra.local-cookie-batch-original-recovery-capability-retire-request",
                              "recoveryCapabilityId",
                              "restore_original_per_target",
                              "confirmCleanup",
                              "confirmPerTargetRestore",
                              ""};
    // The bare recovery preparation on the same root, the agent stopped.
    std::vector<double> bareRecovery;
    {
      // One start of the agent takes up the killed publication. The state has to read
      // "cleanup_pending" before anything is measured, or the recovery would not be working on a
      // cut publication. The agent is stopped before this process opens the root.
      Agent settle = startOn(argv[1], home.path(), display->display());
      const std::string history = settle.call("GET", "/cookie-batch-publication-history/" + publication).body;
      if (stateOf(history) != "cleanup_pending") throw std::runtime_error("the publication was not cut: " + history);
      settle.stop();
      InProcess p = openRoot(dataRoot, *chromium);
      BatchRecoveryService recovery(*p.manager);
      for (int run = 0; run < kRuns; ++run) {
        const std::string intent = R"({"format":"halvestra.cookie-batch-recovery-intent-request","version":1,"taskId":")" +
                                   publication + R"(","operationId":")" + hexId(100 + run, 'f') +
                                   R"(","action":"restore_original_per_target","confirmCleanup":true,)"
                                   R"("confirmPerTargetRestore":true})";
        const auto t0 = Clock::now();
        // The callback accepts at once, so it adds no work of its own to the measured preparation.
        auto prepared = recovery.prepareBatchCookieRecoveryChecked(
            Context::background(), intent, [](batchRecoveryPreparation&) { return Result<void>{}; });
        bareRecovery.push_back(millis(Clock::now() - t0));
        if (!prepared) throw std::runtime_error("bare recovery preparation: " + prepared.error().message());
      }
      recovery.close();
    }
    Agent a = startOn(argv[1], home.path(), display->display());
    // The recovery has to run to its end before the gate is set up, because the gate's requests
    // name this task and its bare preparation reads the same pair.
    FrontFigures rec = measureFront(a, recoveryFront, publication, serial);
    const std::string recovered = followed(a, recoveryFront.prefix + "creations/" + rec.task, 300s);
    if (stateOf(recovered) != "cleanup_pending") throw std::runtime_error("recovery: " + recovered);
    report("recovery front, 10 targets", rec.registers, rec.create, bareRecovery);

    Front gateFront{"/cookie-batch-recovery-gate-",
                    "halvestra.local-cookie-batch-recovery-gate-create-request",
                    "halvestra.local-cookie-batch-recovery-gate-capability-retire-request",
                    "gateCapabilityId",
                    "verify_original_and_resolve_task_gates",
                    "confirmResourceCleanup",
                    "confirmPersistentGateResolution",
                    rec.task};
    // The bare gate preparation beside the running agent, which keeps the targets of the recovery
    // it ran; it only reads the database.
    std::vector<double> bareGate;
    {
      InProcess p = openRoot(dataRoot, *chromium);
      BatchGateService gates(*p.manager);
      for (int run = 0; run < kRuns; ++run) {
        const std::string intent =
            R"({"format":"halvestra.cookie-batch-recovery-gate-intent-request","version":1,"publicationTaskId":")" +
            publication + R"(","recoveryTaskId":")" + rec.task + R"(","operationId":")" + hexId(200 + run, 'f') +
            R"(","action":"verify_original_and_resolve_task_gates","confirmResourceCleanup":true,)"
            R"("confirmPersistentGateResolution":true})";
        // As a front runs it: the window opens now and the caller is accepted.
        batchGateCreation creation;
        creation.created = batchUnixNow();
        creation.contextValid = [](const Context&, const batchRecoveryGateRequestWire&) { return true; };
        std::string reached;
        const auto t0 = Clock::now();
        auto prepared = gates.prepareBatchCookieRecoveryGatesChecked(
            Context::background(), intent,
            [&reached](std::string_view stage, int position) -> Result<void> {
              // Keeps the last stage announced, so that a refusal can be printed with the point it
              // had reached.
              reached = std::string(stage) + " " + std::to_string(position);
              return {};
            },
            [](batchRecoveryGatePreparation& prepared) { return prepared.validateOnce(prepared.ctx, *prepared.m); },
            &creation);
        bareGate.push_back(millis(Clock::now() - t0));
        if (!prepared) {
          // The front's figures still count; the missing anchor is said, not invented.
          std::printf("bare gate preparation refused after stage %s: %s\n", reached.c_str(),
                      prepared.error().message().c_str());
          // Figures of earlier runs are dropped as well: a refusal in the third run discards the
          // first two, and the empty list then selects the line without a ratio.
          bareGate.clear();
          break;
        }
      }
    }
    FrontFigures gate = measureFront(a, gateFront, publication, serial);
    const std::string resolved = followed(a, gateFront.prefix + "creations/" + gate.task, 300s);
    // Measured from the sending of the last registration, so it includes the creation call and the
    // polling, whose 20 ms pause can delay the moment "resolved" is seen.
    const double toResolved = seconds(Clock::now() - gate.lastRegistration);
    if (stateOf(resolved) != "resolved") throw std::runtime_error("gate: " + resolved);
    if (bareGate.empty()) {
      std::printf("gate front, 10 targets: register-to-201 %.1f ms (median of %d) + create-to-202 %.1f ms = %.1f ms; "
                  "no bare preparation to compare\n",
                  median(gate.registers), kRuns + 1, gate.create, median(gate.registers) + gate.create);
    } else {
      report("gate front, 10 targets", gate.registers, gate.create, bareGate);
    }
    // The goals are only printed beside the figures; missing one does not change the exit code.
    std::printf("gate from its registration to \"resolved\": %.1f s (goal: within 120 s)\n", toResolved);
    a.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_creation_fronts_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
