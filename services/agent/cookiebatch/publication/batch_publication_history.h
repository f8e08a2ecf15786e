// Read-only history of batch publication tasks: one task's protected record projected to fixed
// facts (states, times and booleans only), and a keyset-paged directory of every task, newest
// first. Each read opens and checks every record it shows; nothing is ever written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Store;

inline constexpr size_t batchHistoryReplyCap = 65536;
inline constexpr size_t batchHistoryRequestCap = 4096;

// The shared core of the batch history readers: its own context, the open flag, the reads in
// flight, and one reply write at a time.
class batchGateHistoryService {
 public:
  explicit batchGateHistoryService(Store& store);
  ~batchGateHistoryService();
  batchGateHistoryService(const batchGateHistoryService&) = delete;
  batchGateHistoryService& operator=(const batchGateHistoryService&) = delete;

  Store& store() const { return store_; }

  // A read counted in flight, on a context that ends with the request's or the service's.
  class readLease {
   public:
    readLease(batchGateHistoryService& owner, const Context& request);
    ~readLease();
    const Context& ctx() const { return ctx_; }
    bool ended() const { return ctx_.done() || owner_.ctx_.done(); }

   private:
    batchGateHistoryService& owner_;
    Context ctx_;
    std::function<void()> cancel_;
    std::function<bool()> stop_;
  };
  // Refused with the given error while closed or when the request has ended.
  Result<std::unique_ptr<readLease>> beginRead(const Context& request, const Error& refused);

  // Hands status 200 and the reply to the writer unless the service is closed, the request has
  // ended or the reply is empty or above the cap; answers whether it was written.
  using replyWriter = std::function<Result<void>(int status, std::string reply)>;
  Result<bool> publish(const Context& request, std::string& reply, const replyWriter& write, const Error& refused);

  // Refuses every later read and reply, ends the reads in flight and waits for them.
  void close();

 private:
  Store& store_;
  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  bool closed_ = false;
  WaitGroup ops_;
};

struct batchPublicationHistoryTarget {
  int64_t sequence = 0;
  std::string profileId, recordedState;
  bool backupPlanned = false, backupCreated = false, backupAuthenticated = false, candidateCreated = false,
       replacementAttempted = false, replacementConfirmed = false, replacementVerified = false,
       restartVerified = false, publicationAttempted = false, publicationConfirmed = false,
       compensationAttempted = false, compensationVerified = false, originalPreserved = false,
       copyDiscarded = false, cleanupPending = false, taskDataBlocked = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("recordedState", recordedState);
    f("backupPlanned", backupPlanned);
    f("backupCreated", backupCreated);
    f("backupAuthenticated", backupAuthenticated);
    f("candidateCreated", candidateCreated);
    f("replacementAttempted", replacementAttempted);
    f("replacementConfirmed", replacementConfirmed);
    f("replacementVerified", replacementVerified);
    f("restartVerified", restartVerified);
    f("publicationAttempted", publicationAttempted);
    f("publicationConfirmed", publicationConfirmed);
    f("compensationAttempted", compensationAttempted);
    f("compensationVerified", compensationVerified);
    f("originalPreserved", originalPreserved);
    f("copyDiscarded", copyDiscarded);
    f("cleanupPending", cleanupPending);
    f("taskDataBlocked", taskDataBlocked);
  }
};

struct batchPublicationHistoryFacts {
  std::string format;
  int64_t version = 0;
  std::string taskId, state;
  int64_t createdUnix = 0, updatedUnix = 0, expiresUnix = 0, finishedUnix = 0, recordReadUnix = 0;
  std::string errorCode;
  bool writeAuthority = false, executionAuthority = false;
  std::string factBasis, gateScope;
  bool taskDataBlocked = false;
  std::vector<batchPublicationHistoryTarget> targets;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("taskId", taskId);
    f("state", state);
    f("createdUnix", createdUnix);
    f("updatedUnix", updatedUnix);
    f("expiresUnix", expiresUnix);
    f("finishedUnix", finishedUnix);
    f("recordReadUnix", recordReadUnix);
    f("errorCode", errorCode);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("factBasis", factBasis);
    f("gateScope", gateScope);
    f("taskDataBlocked", taskDataBlocked);
    f("targets", targets);
  }
};

// The route's 422 "cookie_batch_publication_history_invalid".
Error batchPublicationHistoryHTTPError();

// The facts of a valid record at read time readUnix.
Result<batchPublicationHistoryFacts> projectBatchPublicationHistory(int64_t readUnix,
                                                                    const batchPublicationTaskEnvelope& record);
// The task id of a request document.
Result<std::string> parseBatchPublicationHistoryRequest(std::string_view document);
// The settled task's snapshots as recorded: each manifest authenticated, each archive of the
// recorded size and digest; nothing is decrypted.
Result<void> checkSettledPublicationSnapshots(const std::string& root, const batchPublicationTaskEnvelope& record);
Result<batchPublicationHistoryFacts> inspectBatchPublicationHistory(const Context& ctx, Store& store,
                                                                    const std::string& root,
                                                                    std::string_view document);
// The reply: {"data": facts} and a line feed.
Result<std::string> encodeBatchPublicationHistoryHTTP(const Context& ctx, Store& store, const std::string& root,
                                                      std::string_view taskId);

class BatchPublicationHistoryService {
 public:
  BatchPublicationHistoryService(Store& store, std::string root) : core_(store), root_(std::move(root)) {}
  Result<std::string> read(const Context& request, std::string_view taskId);
  Result<bool> publish(const Context& request, std::string& reply, const batchGateHistoryService::replyWriter& write);
  void close() { core_.close(); }

 private:
  batchGateHistoryService core_;
  std::string root_;
};

// ---- Directory --------------------------------------------------------------------------------

// The route's 422 "cookie_batch_publication_directory_invalid".
Error batchPublicationDirectoryHTTPError();

struct batchDirectoryQuery {
  int64_t pageSize = 0;
  std::string afterCreatedAt, afterTaskId;
};
// The strict query grammar of the batch directories: exactly afterCreatedAt, afterTaskId and
// pageSize, in that order, canonically escaped; a page size of 1 to 20 in shortest form; both
// cursor members empty, or a cursor time and a task id. Any other request is the given error.
Result<batchDirectoryQuery> parseBatchDirectoryQuery(std::string_view expectedPath, std::string_view path,
                                                     std::string_view escapedPath, std::string_view rawQuery,
                                                     bool queryPresent, const Error& refused);
Result<batchDirectoryQuery> parseBatchPublicationDirectoryQuery(std::string_view path, std::string_view escapedPath,
                                                                std::string_view rawQuery, bool queryPresent);
// Whole Unix seconds of a cursor time, when it is one.
std::optional<int64_t> publicationDirectoryTime(std::string_view text);

// One page of a batch task directory: the page's own facts and the history facts of its items.
template <class Item>
struct batchDirectoryPage {
  std::string format;
  int64_t version = 1, recordReadUnix = 0;
  bool hasMore = false;
  std::string nextCreatedAt, nextTaskId;
  bool writeAuthority = false, executionAuthority = false;
  std::string factBasis = "protected-record-only";
  std::vector<Item> items;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("recordReadUnix", recordReadUnix);
    f("hasMore", hasMore);
    f("nextCreatedAt", nextCreatedAt);
    f("nextTaskId", nextTaskId);
    f("writeAuthority", writeAuthority);
    f("executionAuthority", executionAuthority);
    f("factBasis", factBasis);
    f("items", items);
  }
};

using batchPublicationDirectoryFacts = batchDirectoryPage<batchPublicationHistoryFacts>;

Result<batchDirectoryQuery> parseBatchPublicationDirectoryRequest(std::string_view document);
Result<batchPublicationDirectoryFacts> inspectBatchPublicationDirectory(const Context& ctx, Store& store,
                                                                        const std::string& root,
                                                                        std::string_view document);
Result<std::string> encodeBatchPublicationDirectoryHTTP(const Context& ctx, Store& store, const std::string& root,
                                                        const batchDirectoryQuery& query);

class BatchPublicationDirectoryService {
 public:
  BatchPublicationDirectoryService(Store& store, std::string root) : core_(store), root_(std::move(root)) {}
  Result<std::string> read(const Context& request, const batchDirectoryQuery& query);
  Result<bool> publish(const Context& request, std::string& reply, const batchGateHistoryService::replyWriter& write);
  void close() { core_.close(); }

 private:
  batchGateHistoryService core_;
  std::string root_;
};

}  // namespace halvestra
