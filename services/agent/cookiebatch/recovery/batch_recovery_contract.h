// The recovery request, the current facts of a target and the recovery binding: what a recovery
// of a finished publication names, what it measured on every target, and the rules that tie the
// two to the exact bytes of the parent publication record for a window of 120 seconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_redacting.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

struct batchRecoveryRequestWire {
  std::string Format;
  int64_t Version = 0;
  std::string TaskID;
  std::string OperationID;
  std::string Action;
  bool ConfirmCleanup = false;
  bool ConfirmRestore = false;

  template <class F>
  void fields(F&& f) {
    f("format", Format);
    f("version", Version);
    f("taskId", TaskID);
    f("operationId", OperationID);
    f("action", Action);
    f("confirmCleanup", ConfirmCleanup);
    f("confirmPerTargetRestore", ConfirmRestore);
  }
  friend bool operator==(const batchRecoveryRequestWire&, const batchRecoveryRequestWire&) = default;
};

// One target as the recovery measured it.
struct batchRecoveryCurrent {
  int64_t Sequence = 0;
  std::string ProfileID, UpdatedAt, ConfigSHA256, BrowserProduct, BrowserVersion;
  int64_t DataFormat = 0;
  std::string Directory, Executable, ExecutableSHA256, TreeSHA256, CookieSHA256, Layout;

  template <class F>
  void fields(F&& f) {
    f("sequence", Sequence);
    f("profileId", ProfileID);
    f("updatedAt", UpdatedAt);
    f("configSHA256", ConfigSHA256);
    f("browserProduct", BrowserProduct);
    f("browserVersion", BrowserVersion);
    f("dataFormat", DataFormat);
    f("directory", Directory);
    f("executable", Executable);
    f("executableSHA256", ExecutableSHA256);
    f("treeSHA256", TreeSHA256);
    f("cookieSHA256", CookieSHA256);
    f("layout", Layout);
  }
  friend bool operator==(const batchRecoveryCurrent&, const batchRecoveryCurrent&) = default;
};

// The binding; it encodes as "{}" wherever anything would write it.
struct batchRecoveryBinding : batchRedacting {
  std::string Root;
  batchRecoveryRequestWire Request;
  std::vector<uint8_t> Record;
  std::vector<batchRecoveryCurrent> Current;
  int64_t Created = 0;
  int64_t Expires = 0;

  void clear();
};

// The one error of the intent, preparation, dispatch and restore.
Error batchRecoveryIntentError();

bool batchRecoveryRequestValid(const batchRecoveryRequestWire& r);
// The strict JSON check (4096 bytes, the seven members in any order), decoding and the request
// rules.
Result<batchRecoveryRequestWire> parseBatchRecoveryRequest(std::string_view bytes);
struct batchPublicationTaskEnvelope;
// An earlier recovery's own work on the parent: the preflight's cleanup mark on every target,
// nothing left uncompensated, and at least one published target put back and verified. A later
// recovery of such a parent (one that supersedes the earlier task) has nothing to restore, yet
// must still be able to complete so that a gate can follow.
bool batchRecoveryParentRestoredByRecovery(const batchPublicationTaskEnvelope& p);
// The binding rules at `now` (Unix seconds).
bool batchRecoveryBindingValid(const Context& ctx, int64_t now, const batchRecoveryBinding& b);

}  // namespace halvestra
