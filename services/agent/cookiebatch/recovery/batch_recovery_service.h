// The recovery family's service: the local service behind the two recovery task routes. It is
// built once at start-up and closed at orderly shutdown; every operation runs on a context that
// ends with the client's request or with the service.
//
// The routes answer only for tasks this run of the agent holds as its own. The creation front
// answers for the tasks it creates itself and hands none to these routes, so a request that
// passes a route's checks is answered with the task refusal and nothing is written.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class Manager;

class BatchRecoveryService {
 public:
  explicit BatchRecoveryService(Manager* manager);
  BatchRecoveryService(const BatchRecoveryService&) = delete;
  BatchRecoveryService& operator=(const BatchRecoveryService&) = delete;

  // The task query of the GET route.
  Result<void> read(const Context& requestCtx, const std::string& taskId);
  // The cancel of the POST route; the body has been read within its limit.
  Result<void> cancelTask(const Context& requestCtx, const std::string& taskId, std::string_view body);
  // Refuses every later operation and returns once those in flight have finished.
  void close();

 private:
  // Counts one operation on a context derived from the request's that also ends with the
  // service; the finish step ends it and counts the operation down.
  Result<std::pair<Context, CancelFunc>> begin(const Context& requestCtx);

  Manager* manager_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  WaitGroup ops_;
};

}  // namespace halvestra
