/*
 * Keeps one constant table of paths, codes, messages, formats and size caps for each front, and
 * builds the fronts' errors from them. A caller passes the front's kind; batchFrontTextsOf picks
 * the table, and each error function adds its HTTP status to the words found there. The tables do
 * not change at run time, so they can be read from several threads without a lock.
 */
#include "cookiebatch/fronts/batch_creation_texts.h"

#include <string>

namespace halvestra {

namespace {

// Filled by position in the order of batchFrontTexts. Nearly all fields have the same type, so two
// swapped lines would still compile. The request and authority codes are equal for this front, and
// only their messages tell the two errors apart.
const batchFrontTexts kRecovery{
    "/local/v1/cookie-batch-original-recovery-",
    "cookie_batch_recovery_create_invalid",
    "本次恢复能力、完整请求或所属事实无效；未知回执不得自动重放，全部目标门禁保持",
    "cookie_batch_recovery_create_invalid",
    "批量原树恢复创建身份无效；原数据、备份与全部目标门禁保持",
    "恢复接口不支持该方法",
    "恢复请求需要UTF-8 application/json",
    "cookie_batch_recovery_create_unavailable",
    "本次恢复创建服务尚未建立",
    "halvestra.local-cookie-batch-original-recovery-instance",
    "local_api_cookie_batch_original_recovery",
    "halvestra.local-cookie-batch-original-recovery-create-request",
    "recoveryCapabilityId",
    "restore_original_per_target",
    "halvestra.local-cookie-batch-original-recovery-permit",
    62914560,
    62980096,
    "halvestra.local-cookie-batch-original-recovery-cancel-request",
    "halvestra.local-cookie-batch-original-recovery-capability-retire-request",
    "halvestra.local-cookie-batch-original-recovery-capability-retirement",
    "halvestra.local-cookie-batch-original-recovery-task-association",
    "capabilityId",
};

// Here the request and authority codes differ. The authority's code and message are also written
// out in batch_gate_create_fact.cpp, so a change to either belongs in both places. In both tables
// the sealed cap is 65536 above the plain one.
const batchFrontTexts kGate{
    "/local/v1/cookie-batch-recovery-gate-",
    "cookie_batch_recovery_gate_service_invalid",
    "本次门禁能力、完整请求或所属事实无效；未知回执不得自动重放，全部目标门禁保持",
    "cookie_batch_recovery_gate_create_invalid",
    "门禁处置上层身份无效；完整历史、真实部分事实与全部目标门禁保持",
    "门禁接口不支持该方法",
    "门禁请求需要UTF-8 application/json",
    "cookie_batch_recovery_gate_service_unavailable",
    "本次门禁处置服务尚未建立",
    "halvestra.local-cookie-batch-recovery-gate-instance",
    "local_api_cookie_batch_recovery_gate_resolution",
    "halvestra.local-cookie-batch-recovery-gate-create-request",
    "gateCapabilityId",
    "verify_original_and_resolve_task_gates",
    "halvestra.local-cookie-batch-recovery-gate-permit",
    95289344,
    95354880,
    "halvestra.local-cookie-batch-recovery-gate-cancel-request",
    "halvestra.local-cookie-batch-recovery-gate-capability-retire-request",
    "halvestra.local-cookie-batch-recovery-gate-capability-retirement",
    "halvestra.local-cookie-batch-recovery-gate-task-association",
    "gateCapabilityId",
};

// Copies code and message into strings, so the error owns its words whatever the views pointed at.
Error apiFailure(int status, std::string_view code, std::string_view message) {
  return Error::fromApi(apiError{status, std::string(code), std::string(message)});
}

}  // namespace

// The reference is to a table that lives as long as the program, so callers may keep it. A kind
// other than recovery gets the gate's table.
const batchFrontTexts& batchFrontTextsOf(batchFrontKind kind) {
  return kind == batchFrontKind::recovery ? kRecovery : kGate;
}

Error batchFrontRequestError(batchFrontKind kind) {
  const batchFrontTexts& t = batchFrontTextsOf(kind);
  return apiFailure(422, t.requestCode, t.requestMessage);
}

Error batchFrontAuthorityError(batchFrontKind kind) {
  const batchFrontTexts& t = batchFrontTextsOf(kind);
  return apiFailure(422, t.authorityCode, t.authorityMessage);
}

// The code is the same for both fronts; only the message depends on the kind. The 415 below works
// alike.
Error batchFrontMethodError(batchFrontKind kind) {
  return apiFailure(405, "method_not_allowed", batchFrontTextsOf(kind).methodMessage);
}

Error batchFrontMediaError(batchFrontKind kind) {
  return apiFailure(415, "unsupported_media_type", batchFrontTextsOf(kind).mediaMessage);
}

Error batchFrontUnavailableError(batchFrontKind kind) {
  const batchFrontTexts& t = batchFrontTextsOf(kind);
  return apiFailure(503, t.unavailableCode, t.unavailableMessage);
}

}  // namespace halvestra
