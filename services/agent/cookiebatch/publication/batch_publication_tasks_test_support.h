// A test double of the task operations behind the public batch front that the publication
// family does not run yet: the rows are the family's own (its table, record, projection and
// insertion), but opened and re-sealed under the table's format and scope alone, so that a test
// can put a row into states no worker would; the arming is a context that ends at the row's
// expiry, and the worker's steps are each test's script. Only the tests of the front use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra::batchtest {

using PublicationEnvelope = batchPublicationTaskEnvelope;

// The family's rows under the loose rule: the format and scope of the table, a fact per target.
inline const batchTaskRows<PublicationEnvelope>& publicationRows() {
  static const batchTaskRows<PublicationEnvelope> rows{batchPublicationTable, [](const PublicationEnvelope& e) {
                                                         return e.Format == batchPublicationTable.format &&
                                                                e.Scope == batchPublicationTable.scope &&
                                                                e.Metadata.Targets.size() == e.Input.Targets.size();
                                                       }};
  return rows;
}

// The double. `run` is the worker's script; by default it does nothing and leaves the row as
// it is. `refuseArming` makes the arming find the row's window closed.
class PublicationTasks {
 public:
  explicit PublicationTasks(Manager& m) : m_(m) {}

  std::function<void(const Context& ctx, const std::string& id, const batchPublicationSourceCheck& check)> run;
  bool refuseArming = false;
  // Called before every read of a row, on the reader's thread.
  std::function<void()> beforeGet;

  // Inserts the queued row as the publication family does, without its guards or input rule.
  Result<bool> create(Store& store, std::string_view root, std::string_view key, int64_t createdUnix,
                      const batchPublicationTaskInput& input) {
    return store.withConnection([&](Database& db) -> Result<bool> {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      auto existing = db.queryRow("SELECT id FROM cookie_batch_publication_jobs WHERE request_key=?",
                                  std::vector<SqlValue>{std::string(key)});
      if (!existing) return fail(existing.error());
      if (*existing) return false;
      const std::chrono::system_clock::time_point created{std::chrono::seconds(createdUnix)};
      batchPublicationTaskInputWire wire = batchPublicationInputWire(input);
      PublicationEnvelope e = queuedBatchPublicationTask(root, key, created, std::chrono::system_clock::now(), wire);
      wire.clear();
      auto receipt = publicationRows().seal(e);
      Result<void> inserted = receipt ? insertBatchPublicationTaskTx(db, e, std::move(*receipt)) : fail(receipt.error());
      e.clear();
      if (!inserted) return fail(inserted.error());
      if (auto c = tx->commit(); !c) return fail(c.error());
      return true;
    });
  }

  Result<batchPublicationTaskRecord> get(Store& store, std::string_view id) {
    if (beforeGet) beforeGet();
    return store.withConnection([&](Database& db) -> Result<batchPublicationTaskRecord> {
      auto e = publicationRows().get(db, std::string(id));
      if (!e) return fail(e.error());
      batchPublicationTaskRecord r = batchPublicationTaskRecordOf(*e);
      e->clear();
      return r;
    });
  }

  Result<void> change(const std::string& id, const std::function<void(PublicationEnvelope&)>& edit) {
    return publicationRows().change(m_.store, id, "cookies_batch_publication_task_fact",
                                    [&](PublicationEnvelope& e) -> Result<void> {
                                      edit(e);
                                      return {};
                                    });
  }

  // The manager's mu is held.
  Result<std::pair<Context, std::function<void()>>> arm(const Context& parent, std::string_view id) {
    auto row = get(m_.store, id);
    if (!row) return fail(row.error());
    if (row->state != "queued" || cancels_.contains(std::string(id))) return fail(batchPublicationTaskError());
    const auto expiry = stampTime(row->expiresAt);
    if (refuseArming || !expiry || std::chrono::system_clock::now() >= *expiry) {
      auto cancelled = publicationRows().change(
          m_.store, std::string(id), "cookies_batch_publication_task_cancel", [](PublicationEnvelope& e) -> Result<void> {
            e.Metadata.State = "cancelled";
            e.Metadata.ErrorCode = "request_cancelled";
            e.Metadata.FinishedAt = now();
            e.CancelRequested = true;
            return {};
          });
      if (!cancelled) return fail(cancelled.error());
      return fail(Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}));
    }
    auto [ctx, cancel] = withDeadline(parent, std::chrono::steady_clock::now() + (*expiry - std::chrono::system_clock::now()));
    const std::string key(id);
    cancels_[key] = cancel;
    std::function<void()> end = [this, key, cancel] {
      cancel();
      std::lock_guard lock(m_.mu);
      cancels_.erase(key);
    };
    return std::pair{ctx, end};
  }

  // The manager's mu is held.
  Result<void> cancelLocked(std::string_view id) {
    const std::string key(id);
    auto changed = publicationRows().change(m_.store, key, "cookies_batch_publication_task_cancel",
                                              [](PublicationEnvelope& e) -> Result<void> {
                                                std::string& state = e.Metadata.State;
                                                if (state == "queued") {
                                                  state = "cancelled";
                                                  e.Metadata.ErrorCode = "request_cancelled";
                                                  e.Metadata.FinishedAt = now();
                                                  e.CancelRequested = true;
                                                } else if (state == "running") {
                                                  state = "cancelling";
                                                  e.CancelRequested = true;
                                                } else if (state == "cleanup_pending") {
                                                  e.CancelRequested = true;
                                                }
                                                return {};
                                              });
    if (!changed) return changed;
    if (auto it = cancels_.find(key); it != cancels_.end()) it->second();
    return {};
  }

  BatchPublicationTaskHooks hooks() {
    BatchPublicationTaskHooks h;
    h.createBatchPublicationTaskAt = [this](Store& s, std::string_view root, std::string_view key, int64_t created,
                                            const batchPublicationTaskInput& in) { return create(s, root, key, created, in); };
    h.getBatchPublicationTask = [this](Store& s, std::string_view id) { return get(s, id); };
    h.registerBatchPublicationTaskLocked = [this](Manager&, const Context& parent, std::string_view id) {
      return arm(parent, id);
    };
    h.runBatchPublicationTaskFromSource = [this](Manager&, const Context& ctx, std::string_view id,
                                                 const batchPublicationSourceCheck& check) {
      if (run) run(ctx, std::string(id), check);
    };
    h.cancelBatchPublicationTaskLocked = [this](Manager&, std::string_view id) { return cancelLocked(id); };
    return h;
  }

 private:
  Manager& m_;
  std::map<std::string, CancelFunc> cancels_;
};

}  // namespace halvestra::batchtest
