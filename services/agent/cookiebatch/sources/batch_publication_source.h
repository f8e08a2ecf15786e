// The source capability of the public batch front: an in-memory right that lives at most 120
// seconds and, while it lives, holds every target profile through the data-task gate. A
// watchdog per source retires it when its context ends: the deadline, the agent's close, a
// cancel, or the end of the uploading request while the parent tie is attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_publication_binding.h"
#include "cookiebatch/sources/batch_publication_permit.h"
#include "cookiebatch/sources/batch_publication_request.h"
#include "cookiebatch/sources/batch_publication_task.h"
#include "cookiebatch/sources/batch_publication_task_hooks.h"
#include "cookiebatch/sources/batch_publication_service.h"
#include "browsers/browser_trust.h"
#include "browsers/held_executable.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "runtime/data_gate.h"

namespace halvestra {

struct batchPublicationPublicSourceReceipt {
  std::string agentInstanceId, sourceCapabilityId, requestKey, operationId, sourceSHA256;
  int64_t createdUnix = 0, expiresUnix = 0, targetCount = 0;
  bool requestAuthorized = false, writeAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("requestKey", requestKey);
    f("operationId", operationId);
    f("sourceSHA256", sourceSHA256);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
    f("targetCount", targetCount);
    f("requestAuthorized", requestAuthorized);
    f("writeAuthority", writeAuthority);
  }
};

// What a source holds of one target besides its reservation: the data directory and its
// identity (device and inode of a descriptor opened without following a link), the proven
// browser with its executable held open and digested, and the tree digest.
struct batchPublicationHeldTarget {
  std::string dir;
  uint64_t device = 0, inode = 0;
  Browser browser;
  std::shared_ptr<HeldExecutable> lease;
  std::string executableSHA;
  cookiePublicationDigest tree;
};

struct batchPublicationPublicSource;

// The one-shot right an authorization hands to the dispatch.
struct batchPublicationPublicSourceGrant : batchRedacting {
  batchPublicationPublicSourceGrant* self = nullptr;
  std::shared_ptr<batchPublicationPublicSource> source;
};

struct batchPublicationPublicSource : batchRedacting {
  std::mutex mu;
  batchPublicationPublicSource* self = nullptr;
  batchPublicationPublicAgent* agent = nullptr;
  batchPublicationPublicBinding binding;
  // One reservation per target, in target order; released through the gate on every way out.
  std::vector<DataReservation> owned;
  // The source among the service's tasks: named by its capability id with its cancel function
  // until it is retired or handed over to a task; counted until it is retired.
  GroupTask registration, counted;
  std::vector<batchPublicationHeldTarget> held;
  Context ctx;
  CancelFunc cancel;
  Latch done;
  // Sealed once every target is bound; authorization takes it, retirement discards it.
  std::unique_ptr<batchPublicationPublicPermit> permit;
  std::shared_ptr<batchPublicationPublicSourceGrant> grant;
  bool retired = false;
  bool transferred = false;
  bool granted = false;
  // Detaches the parent tie; true when the tie had not fired yet.
  std::function<bool()> stopParent;

  // The caller holds mu.
  bool registeredLocked(const Context& caller);
  // Compares the task's own hold of every target with the source's, on the task's context.
  // Takes mu itself.
  Result<void> checkTaskReservations(const Context& taskCtx, const std::vector<batchPublicationHeldReservation>& reserved);
  Result<void> checkLocked(const Context& caller);
  void retireLocked();
  // Cancels the source and returns once it is retired.
  void discard();
  batchPublicationPublicSourceReceipt receipt() const;
};

struct batchPublicationRegistration {
  std::string requestKey, operationId, containerFormat, sourceName;
  bool confirmOriginalPublication = false, confirmEncryptedBackup = false, confirmPerTargetCompensation = false;
};

// Registration of a source from an upload. Every refusal is the agent's single error.
Result<std::pair<std::shared_ptr<batchPublicationPublicSource>, batchPublicationPublicSourceReceipt>>
batchPublicationRegisterSource(batchPublicationPublicAgent& agent, const Context& caller,
                               const batchPublicationRegistration& upload, std::span<const uint8_t> container);

// The receipt of a live source whose check passes; a failed check ends the source.
Result<batchPublicationPublicSourceReceipt> batchPublicationPreviewSource(batchPublicationPublicAgent& agent,
                                                                          batchPublicationPublicSource& source,
                                                                          const Context& caller);

// Consumes the request against the source's bound request, re-proves the source around the
// permit's take and open, writes the authorization's audit row and answers the grant.
Result<std::shared_ptr<batchPublicationPublicSourceGrant>> batchPublicationAuthorizeSource(
    batchPublicationPublicAgent& agent, const std::shared_ptr<batchPublicationPublicSource>& source,
    const Context& caller, batchPublicationPublicRequest& request);

// Turns the grant into one publication task row through the hooks, arms it, hands the source's
// targets over to the row and starts the task's worker, which retires the source when it ends.
// Every refusal after the grant is consumed ends the source.
Result<batchPublicationDispatched> batchPublicationDispatchSourceGrant(batchPublicationPublicAgent& agent, const Context& caller,
                                                 const std::shared_ptr<batchPublicationPublicSourceGrant>& grant,
                                                 const BatchPublicationTaskHooks& hooks);

}  // namespace halvestra
