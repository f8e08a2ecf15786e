// A recovery gate task from its insert to "resolved", below the routes, at 3 and 10 targets
// (medians of 5): each target a profile with a cookie store Chromium wrote and its encrypted
// pre-overwrite snapshot, its pair sealed with the agent's own code, bound by a first preparation
// as the creation front's capability does. The run prepares again, proves every target and
// commits both parent rows. Anchor: sha256sum of the executable and of every file of the targets'
// trees, once for each check pass the run makes (the proof, the three checks of the preparation,
// the two of the commit and the file re-check). Goal: 10 targets under 60 s.
//
//   batch_gate_resolution_bench <path of halvestra-job>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "browsers/browser_trust.h"
#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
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
using namespace halvestra::gatetest;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr int kCheckPasses = 7;

std::string q(const std::string& s) { return testing::shellWord(s); }

void insertRows(Store& store, const GatePair& g) {
  for (const auto& [table, row] : {std::pair{"cookie_batch_publication_jobs", parentRow(g.publication)},
                                   std::pair{"cookie_batch_recovery_jobs", parentRow(g.recoveryTask)}}) {
    auto done = store.withConnection([&](Database& db) {
      return db.execute(std::string("INSERT INTO ") + table +
                            "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
                        row);
    });
    if (!done) throw std::runtime_error(done.error().message());
  }
}

// The binding a creation front's capability makes.
batchRecoveryGateBindingWire bindAsFront(BatchGateService& service, Manager& manager, const GatePair& g) {
  batchRecoveryGateBindingWire bound;
  const batchGateCreation creation{batchUnixNow(), [](const Context&, const batchRecoveryGateRequestWire&) { return true; }};
  auto prepared = service.prepareBatchCookieRecoveryGatesChecked(
      Context::background(), json::write(json::toValue(g.request())), nullptr,
      [&](batchRecoveryGatePreparation& p) -> Result<void> {
        bound = p.binding.w;
        return p.validateOnce(p.ctx, manager);
      },
      &creation);
  if (!prepared) throw std::runtime_error("preparation: " + prepared.error().message());
  return bound;
}

// Insert, register and run the task; answers the seconds until it ended, and its state.
double insertToResolved(BatchGateService& service, Manager& manager, Store& store, const GatePair& g,
                        const batchRecoveryGateBindingWire& bound) {
  auto e = gateTask(g);
  e.Binding = bound;
  e.Metadata.CreatedAt = e.Metadata.UpdatedAt = stampAt(bound.Created);
  e.Metadata.ExpiresAt = stampAt(bound.Expires);
  auto start = std::make_shared<Latch>(), done = std::make_shared<Latch>();
  start->trigger();
  const auto t0 = Clock::now();
  auto sealed = sealBatchGateTask(e);
  if (!sealed) throw std::runtime_error("seal");
  auto lease = service.newBatchGateTaskLease(Context::background(), e, done);
  {
    std::lock_guard lock(manager.mu);
    auto inserted = store.withConnection([&](Database& db) -> Result<void> {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      if (auto r = service.insertBatchGateTaskTx(Context::background(), db, *sealed, e); !r) return r;
      return tx->commit();
    });
    if (!inserted || !service.registerBatchGateTaskLocked(lease, start)) throw std::runtime_error("insert");
  }
  done->wait();
  const double s = seconds(Clock::now() - t0);
  auto task = getBatchGateTask(Context::background(), store, e.Metadata.ID);
  if (!task || task->Metadata.State != "resolved") throw std::runtime_error("the task did not resolve");
  return s;
}

double anchor(const std::vector<std::string>& dirs) {
  std::string trees;
  for (const std::string& d : dirs) trees += " " + q(d);
  const auto t0 = Clock::now();
  shell("sha256sum /usr/lib/chromium/chromium >/dev/null && find" + trees +
        " -type f -print0 | xargs -0 sha256sum >/dev/null");
  return seconds(Clock::now() - t0) * kCheckPasses;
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
    testing::TempDir home, made;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    installBatchCookiePublicationFamily();
    installBatchRecoveryFamily();
    installBatchGateTaskFamily();
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    if (!proven) throw std::runtime_error(proven.error().message());
    const Browser chromium = *proven;
    testing::ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 2;
    shape.perHost = 10;
    testing::writeChromiumCookieStore(made.path() + "/user-data", shape);

    for (size_t n : {size_t(3), size_t(10)}) {
      testing::TempDir root;
      auto opened = openStoreWithHooks(root.path());
      if (!opened) throw std::runtime_error(opened.error().message());
      Store& store = **opened;
      Manager manager(store, root.path());
      addProfileDataGateGuards(manager.steps);
      manager.browsers = {chromium};
      BatchGateService service(manager);
      std::vector<std::string> ids, dirs;
      for (size_t i = 0; i < n; ++i) {
        ProfileInput in;
        in.name = "bench";
        in.browser = "chrome";
        auto p = saveProfile(store, "", in);
        if (!p) throw std::runtime_error(p.error().message());
        const std::string ud = root.path() + "/profiles/" + p->id + "/user-data";
        fs::create_directories(fs::path(ud).parent_path());
        shell("cp -a " + q(made.path() + "/user-data") + " " + q(ud));
        auto written = store.withConnection([&](Database& db) {
          return db.execute(
              "INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
              "last_used_at) VALUES(?,'chrome',?,1,'2026-01-02T03:04:05Z')",
              std::vector<SqlValue>{p->id, chromium.Version});
        });
        if (!written) throw std::runtime_error(written.error().message());
        ids.push_back(p->id);
        dirs.push_back(ud);
      }
      std::vector<double> runs, anchors;
      for (int r = 0; r < kRuns; ++r) {
        // Every run resolves a pair of its own; the earlier pairs are final and hold nothing.
        GatePair g = makePair(store, root.path(), ids, 0, &chromium);
        insertRows(store, g);
        const batchRecoveryGateBindingWire bound = bindAsFront(service, manager, g);
        runs.push_back(insertToResolved(service, manager, store, g, bound));
        anchors.push_back(anchor(dirs));
      }
      const double s = median(runs), a = median(anchors);
      std::printf("gate task insert to resolved, %zu targets: %.2f s%s\n", n, s,
                  n == 10 ? (s < 60 ? " (goal < 60 s: met)" : " (goal < 60 s: missed)") : "");
      std::printf("  anchor: sha256sum of the executable and the trees, %d passes: %.2f s, ratio %.2f\n", kCheckPasses,
                  a, s / a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "batch_gate_resolution_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
