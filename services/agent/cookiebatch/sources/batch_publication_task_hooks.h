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
#include "cookies/staging/cookie_publication_tree.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;
class Store;

// The input of a binding: its request's members, a private copy of the container and the
// target records without their original bindings.
batchPublicationTaskInput batchPublicationSourceInput(const batchPublicationPublicBinding& binding);

// How the publication task holds one target once its candidate phase has reserved it, as the
// source compares it with its own hold: the profile and runtime records, the proven browser, the
// data directory, the executable's digest taken at the task's hold and its tree digest.
struct batchPublicationHeldReservation {
  Profile profile;
  std::optional<ProfileRuntimeVersion> runtimeVersion;
  Browser browser;
  std::string directory;
  std::string executableSHA256;
  cookiePublicationDigest tree;
};

// The source's check of the task's reservations, one per target in target order, on the task's
// context; the task stops when it refuses.
using batchPublicationSourceCheck =
    std::function<Result<void>(const Context& ctx, const std::vector<batchPublicationHeldReservation>& reserved)>;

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
  // Runs the task on its worker; what happened is read back from the row.
  std::function<void(Manager& m, const Context& ctx, std::string_view id, const batchPublicationSourceCheck& check)>
      runBatchPublicationTaskFromSource;
  // The manager's mu is held. Records the cancellation and ends the task's context when armed.
  std::function<Result<void>(Manager& m, std::string_view id)> cancelBatchPublicationTaskLocked;
  // Whether the binding's worst-case task record would pass the sealing cap; empty: the public
  // permit's own seal is the test.
  std::function<bool(const batchPublicationPublicBinding& binding)> worstCaseRecordFits;
};

// The hooks before the publication family exists: creation refuses, nothing else is reached.
BatchPublicationTaskHooks defaultBatchPublicationTaskHooks();

}  // namespace halvestra
