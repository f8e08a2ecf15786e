// Runs one recovery gate task with the agent's own code on the data root of a stopped agent: the
// start-up pass, then for the given stopped profiles a cookie store Chromium wrote in each
// user-data and the runtime record of that Chromium, their publication awaiting clean-up and its
// completed recovery sealed as rows, the binding a creation front's capability makes, the insert,
// the lease and the worker, then the orderly shutdown. Prints the gate task's id on its first
// line before the run and its end state on the second (exit 0); 1 when the setup fails.
//
//   HOME=<the agent's home> batch_gate_drive <job helper> <data root> <profile id>...
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "cache/cache_restore.h"
#include "cookiebatch/gates/batch_gate_preparation.h"
#include "cookiebatch/gates/batch_gate_test_support.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/export/cookie_export_service.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "core/data_root.h"
#include "core/store.h"
#include "internal/platform/job.h"
#include "proxies/proxy_families.h"
#include "runtime/manager.h"
#include "startup/family_services.h"
#include "tests/support/chromium_cookie_store.h"
#include "tests/support/temp_dir.h"

using namespace halvestra;
using namespace halvestra::gatetest;
namespace fs = std::filesystem;

namespace {

// Writes the text to stderr and hands back 1, so a setup step can end main with "return
// failed(...)". Stdout stays free for the two lines the caller reads.
int failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

// Exit 2 is kept for a short command line: the helper, the root and at least one profile make argc
// 4, so the profile list below is never empty.
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  platform::setJobHelperPath(argv[1]);
  const std::string root = argv[2];
  const std::vector<std::string> profiles(argv + 3, argv + argc);
  // Held in a local declared before the store and the manager, so it is destroyed after both.
  // Without the lock the run ends with 1 and no message.
  auto lock = lockRoot(root + "/agent.lock");
  if (!lock) return 1;
  // The task families go in before the store is opened and the manager built, so both steps find
  // them in place.
  installProxyMigrationFamilies();
  installCacheMigrationFamilies();
  installCookieImportMigrationFamilies();
  installCookieExportFamily();
  installRehearsalTaskFamilies();
  installBatchCookieTaskFamily();
  installBatchCookiePublicationFamily();
  installBatchGateTaskFamily();
  installBatchRecoveryFamily();
  auto opened = openStoreWithHooks(root);
  if (!opened) return failed("open: " + opened.error().text());
  Store& store = **opened;
  auto built = newManagerWithRecoveryCheckpoint(store, root, {}, familySteps());
  if (!built) return failed("start: " + built.error().text());
  Manager& m = **built;
  // Stays 0 whatever state the gate task ends in; the second output line carries that. An
  // exception caught below makes it 1.
  int status = 0;
  try {
    auto proven = inspectTrustedBrowser(Context(), "/usr/lib/chromium/chromium", "chrome");
    if (!proven) return failed("trust: " + proven.error().message());
    // One store is written in a temporary directory and copied to each profile, so they all start
    // from the same content.
    testing::TempDir made;
    testing::ChromiumCookieShape shape;
    shape.kinds = false;
    shape.hosts = 1;
    shape.perHost = 2;
    testing::writeChromiumCookieStore(made.path() + "/user-data", shape);
    for (const std::string& id : profiles) {
      const std::string ud = root + "/profiles/" + id + "/user-data";
      // Only the parent is made here; the recursive copy creates user-data itself. A file already
      // at a destination path makes the copy throw, which ends in the catch below.
      fs::create_directories(fs::path(ud).parent_path());
      fs::copy(made.path() + "/user-data", ud, fs::copy_options::recursive);
      // The version comes from the browser just inspected, the same one handed to makePair.
      auto runtime = store.withConnection([&](Database& db) {
        return db.execute(
            "INSERT INTO profile_runtime_versions(profile_id,browser_product,browser_version,data_format_version,"
            "last_used_at) VALUES(?,'chrome',?,1,'2026-01-02T03:04:05Z')",
            std::vector<SqlValue>{id, proven->Version});
      });
      if (!runtime) return failed("runtime: " + runtime.error().text());
    }
    GatePair g = makePair(store, root, profiles, 0, &*proven);
    // The table name is joined into the SQL because a name cannot be a bound parameter; both names
    // are fixed here. Each row must hold eight values in the order of the column list.
    for (const auto& [table, row] : {std::pair{"cookie_batch_publication_jobs", parentRow(g.publication)},
                                     std::pair{"cookie_batch_recovery_jobs", parentRow(g.recoveryTask)}}) {
      auto inserted = store.withConnection([&](Database& db) {
        return db.execute(std::string("INSERT INTO ") + table +
                              "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES(?,?,?,?,?,?,?,?)",
                          row);
      });
      if (!inserted) return failed("parent: " + inserted.error().text());
    }
    BatchGateService service(m);
    // Filled by copy inside the callback, so it outlives the preparation object; it is used only
    // once prepared has been checked.
    batchRecoveryGateBindingWire bound;
    // Carries the current time and a predicate that answers true to whatever request it is given.
    const batchGateCreation creation{batchUnixNow(), [](const Context&, const batchRecoveryGateRequestWire&) { return true; }};
    auto prepared = service.prepareBatchCookieRecoveryGatesChecked(
        Context::background(), json::write(json::toValue(g.request())), nullptr,
        [&](batchRecoveryGatePreparation& p) -> Result<void> {
          bound = p.binding.w;
          return p.validateOnce(p.ctx, m);
        },
        &creation);
    if (!prepared) return failed("bind: " + prepared.error().text());
    // The binding and its times must be in place before sealing: the insert takes both the sealed
    // form and e, so a later change to e would leave them disagreeing.
    auto e = gateTask(g);
    e.Binding = bound;
    e.Metadata.CreatedAt = e.Metadata.UpdatedAt = stampAt(bound.Created);
    e.Metadata.ExpiresAt = stampAt(bound.Expires);
    auto sealed = sealBatchGateTask(e);
    if (!sealed) return failed("seal");
    auto start = std::make_shared<Latch>(), done = std::make_shared<Latch>();
    auto lease = service.newBatchGateTaskLease(Context::background(), e, done);
    {
      // The manager's mutex covers both the insert and the registration, so no other holder of it
      // sees the row without its lease. The block ends before the wait on the worker.
      std::lock_guard hold(m.mu);
      auto inserted = store.withConnection([&](Database& db) -> Result<void> {
        auto tx = Transaction::begin(db);
        if (!tx) return fail(tx.error());
        // A failed insert returns before the commit.
        if (auto r = service.insertBatchGateTaskTx(Context::background(), db, *sealed, e); !r) return r;
        return tx->commit();
      });
      if (!inserted) return failed("insert: " + inserted.error().text());
      if (!service.registerBatchGateTaskLocked(lease, start)) return failed("register");
    }
    std::printf("%s\n", e.Metadata.ID.c_str());
    // Stdout to a pipe is block-buffered, so without the flush a reader would not get the id
    // before the run.
    std::fflush(stdout);
    start->trigger();
    done->wait();
    // Read from the store after the done latch, since e still holds the state it was inserted
    // with.
    auto row = getBatchGateTask(Context::background(), store, e.Metadata.ID);
    std::printf("%s\n", row ? row->Metadata.State.c_str() : "unreadable");
  } catch (const std::exception& ex) {
    status = failed(ex.what());
  }
  // Placed after the catch, so it runs both after a finished task and after an exception.
  m.shutdown();
  return status;
}
