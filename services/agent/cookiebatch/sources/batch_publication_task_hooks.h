// What the public batch front asks of the batch publication tasks: create the queued row, read
// it back, arm and run its worker, cancel it, and measure whether a binding's largest task record
// would still seal. Until the publication family provides them the defaults refuse the creation,
// so a matching create is answered with the contract error and writes no row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "cookiebatch/sources/batch_publication_facts.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;
class Store;

// The input stored in a publication task record.
struct batchPublicationTaskInput : batchRedacting {
  std::string Strategy, MissingAttributes, OperationID, ContainerFormat, SourceName, SourceSHA256;
  std::vector<uint8_t> Source;
  std::vector<batchCookieTarget> Targets;
  bool ConfirmPublication = false, ConfirmBackup = false, ConfirmCompensation = false;
  std::string RecoveryModel;

  // Zeroes the container, every target and the record.
  void clear();
};

// The input of a binding: its request's members, a private copy of the container and the
// target records without their original bindings.
batchPublicationTaskInput batchPublicationSourceInput(const batchPublicationPublicBinding& binding);

struct BatchPublicationTaskHooks {
  // Answers whether a new row was inserted.
  std::function<Result<bool>(Store& store, std::string_view root, std::string_view requestKey, int64_t createdUnix,
                             const batchPublicationTaskInput& input)>
      createBatchPublicationTaskAt;
  std::function<Result<batchPublicationTaskRecord>(Store& store, std::string_view id)> getBatchPublicationTask;
  // The manager's mu is held; answers the task context and its end function.
  std::function<Result<std::pair<Context, std::function<void()>>>(Manager& m, const Context& parent,
                                                                   std::string_view id)>
      registerBatchPublicationTaskLocked;
  std::function<void(Manager& m, const Context& ctx, std::string_view id,
                     const std::function<Result<void>(const Context&)>& sourceCheck)>
      runBatchPublicationTaskFromSource;
  // The manager's mu is held.
  std::function<Result<void>(Manager& m, std::string_view id)> cancelBatchPublicationTaskLocked;
  // Whether the binding's worst-case task record would pass the sealing cap; empty: the public
  // permit's own seal is the test.
  std::function<bool(const batchPublicationPublicBinding& binding)> worstCaseRecordFits;
};

// The hooks before the publication family exists: creation refuses, nothing else is reached.
BatchPublicationTaskHooks defaultBatchPublicationTaskHooks();

}  // namespace halvestra
