/*
 * Wipes the bindings and rows that the creation fronts copy out of the families, and builds the
 * hook sets that stand in until a family supplies its own. Each clear overwrites text and JSON
 * before dropping them, leaving an object that can be filled again. The default sets refuse at the
 * preparation, the first step of a registration.
 */
#include "cookiebatch/fronts/batch_creation_hooks.h"

#include "cookiebatch/fronts/batch_creation_texts.h"
#include "cookiebatch/sources/batch_sealed.h"

namespace halvestra {

namespace {

// The bytes are overwritten before clear(), which by itself only sets the length to zero; an empty
// string has nothing to wipe.
void wipeString(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

}  // namespace

void batchFrontPreparationBinding::clear() {
  wipeBatchJson(wire);
  wire = json::Value();
  wipeString(root);
  for (std::string* s : {&intent.publicationTaskId, &intent.recoveryTaskId, &intent.operationId, &intent.action})
    wipeString(*s);
  intent = {};
  // Each id is wiped while the vector still owns it; clearing first would free the strings
  // unwiped.
  for (batchFrontTarget& t : current) wipeString(t.profileId);
  current.clear();
  createdUnix = expiresUnix = 0;
}

void batchFrontRecoveryRow::clear() {
  for (std::string* s : {&id, &requestKey, &operationId, &scope, &state, &createdAt, &expiresAt, &root}) wipeString(*s);
  wipeBatchJson(bound);
  wipeBatchJson(record);
  bound = record = json::Value();
}

void batchFrontGateRow::clear() {
  for (std::string* s :
       {&id, &requestKey, &profileId, &scope, &state, &createdAt, &updatedAt, &expiresAt, &finishedAt, &errorCode})
    wipeString(*s);
  wipeBatchJson(binding);
  binding = json::Value();
  intentRecorded = gatesResolved = resourcesRetired = cancelRequested = false;
}

BatchRecoveryCreateHooks defaultBatchRecoveryCreateHooks() {
  BatchRecoveryCreateHooks h;
  // Built once and captured by value, so the hook stays valid after this function returns.
  const Error refused = batchFrontAuthorityError(batchFrontKind::recovery);
  h.prepareBatchCookieRecoveryChecked = [refused](Manager&, const batchFrontPreparationCall&) -> Result<void> {
    return fail(refused);
  };
  h.bindingValid = [](const Context&, int64_t, const batchFrontPreparationBinding&) { return false; };
  return h;
}

BatchGateCreateHooks defaultBatchGateCreateHooks() {
  BatchGateCreateHooks h;
  const Error refused = batchFrontAuthorityError(batchFrontKind::gate);
  h.prepareBatchCookieRecoveryGatesChecked = [refused](Manager&, const batchFrontPreparationCall&) -> Result<void> {
    return fail(refused);
  };
  h.bindingValid = [](const Context&, int64_t, const batchFrontPreparationBinding&) { return false; };
  // The manager names itself until the gate family keeps its own owner.
  h.gateOwnerLocked = [](const Manager&) { return true; };
  return h;
}

}  // namespace halvestra
