/*
 * Judges and normalizes cookie conflict keys, then turns a look at the target database into a
 * plan. The write plan derives a key from each record and passes the keys to the selection, which
 * refuses bad policies and duplicates before it has the database inspected. Flags come back in a
 * map keyed by normalized key, and positions in the caller's list link them to the original
 * records.
 */
#include "cookies/documents/cookie_conflicts.h"

#include <cstdio>

#include "profiledata/unicode_text.h"

namespace halvestra {

namespace {

Error invalidInput(std::string_view message) {
  return Error::fromApi(apiError{400, "invalid_input", std::string(message)});
}

}  // namespace

bool validConflictKey(std::string_view host, std::string_view path, std::string_view name) {
  // The extra byte is granted to a leading dot alone: "." and 253 bytes pass, 254 bytes without a
  // dot don't. The size is tested first, so front() never sees an empty host.
  const bool hostSized = (host.size() >= 1 && host.size() <= 253) || (host.size() == 254 && host.front() == '.');
  if (!hostSized) return false;
  if (path.empty() || path.size() > 4096 || !path.starts_with('/')) return false;
  if (name.empty() || name.size() > 1024) return false;
  // An empty result means broken UTF-8 or a control character. The host needs this check too,
  // though its code points have no limit of their own.
  const auto pathPoints = countCodePointsWithoutControls(path);
  const auto namePoints = countCodePointsWithoutControls(name);
  if (!countCodePointsWithoutControls(host) || !pathPoints || !namePoints) return false;
  return *pathPoints <= 1024 && *namePoints <= 256;
}

cookieConflictKey normalizedConflictKey(const cookieConflictKey& key) {
  return {lowerCookieHost(key.host), key.path, key.name};
}

Result<void> normalizeCookieConflictKeys(const std::vector<cookieConflictKey>& keys, cookieConflictPresence& set,
                                         cookieConflictPreview& preview) {
  if (keys.empty() || keys.size() > cookieDocumentRecordLimit)
    return fail(invalidInput("Cookie 对照记录数必须在 1–1000 条之间"));
  // Every key is checked before the outputs are touched, so a refusal leaves the set and the
  // preview as they were.
  for (const cookieConflictKey& k : keys) {
    if (!validConflictKey(k.host, k.path, k.name)) return fail(invalidInput("Cookie 对照键无效"));
  }
  set.clear();
  set.reserve(keys.size());
  // emplace ignores a key that is already there, so the set's size is the number of unique keys.
  for (const cookieConflictKey& k : keys) set.emplace(normalizedConflictKey(k), false);
  preview = {};
  preview.sourceCount = static_cast<int64_t>(keys.size());
  preview.sourceUniqueCount = static_cast<int64_t>(set.size());
  preview.sourceDuplicateCount = preview.sourceCount - preview.sourceUniqueCount;
  return {};
}

Result<cookieConflictSelection> planCookieConflictSelection(const Context& ctx, const std::string& userDataDir,
                                                            const std::vector<cookieConflictKey>& keys,
                                                            std::string_view policy) {
  if (policy != "reject" && policy != "skip_existing") return fail(invalidInput("Cookie 冲突策略无效"));
  {
    // This first pass looks for duplicates only. Positions are chosen per input key below, so two
    // equal keys would both be selected. The inspection builds a set of its own.
    cookieConflictPresence set;
    cookieConflictPreview counts;
    if (auto n = normalizeCookieConflictKeys(keys, set, counts); !n) return fail(n.error());
    if (counts.sourceDuplicateCount != 0) return fail(invalidInput("Cookie 文件含规范化同键重复记录"));
  }
  cookieConflictPresence presence;
  // The inspection doesn't use its set after the receiver has run, so the set can be moved out.
  auto preview = inspectCookieConflictsWithPresence(ctx, userDataDir, keys,
                                                    [&](cookieConflictPresence& set) { presence = std::move(set); });
  if (!preview) return fail(preview.error());
  if (policy == "reject" && preview->existingKeyCount > 0) {
    char message[256];
    std::snprintf(message, sizeof message, "目标已有 %lld 个同键 Cookie；采用同键冲突即拒绝，未创建副本或修改原环境",
                  static_cast<long long>(preview->existingKeyCount));
    return fail(Error::fromApi(apiError{409, "cookie_rehearsal_conflict", message}));
  }
  cookieConflictSelection selection;
  selection.targetSHA256 = preview->targetSHA256;
  // Walking the input instead of the map keeps the positions ascending. With keys 1 and 2 of three
  // present, the result is {0}.
  for (size_t i = 0; i < keys.size(); ++i) {
    auto at = presence.find(normalizedConflictKey(keys[i]));
    if (at != presence.end() && !at->second) selection.positions.push_back(static_cast<int64_t>(i));
  }
  return selection;
}

Result<cookieConflictPlan> planCookieConflictWrite(const Context& ctx, const std::string& userDataDir,
                                                   const std::vector<cookieInputRecord>& records,
                                                   std::string_view policy) {
  std::vector<cookieConflictKey> keys;
  keys.reserve(records.size());
  for (const cookieInputRecord& r : records) keys.push_back(cookieRecordKey(r));
  auto selection = planCookieConflictSelection(ctx, userDataDir, keys, policy);
  if (!selection) return fail(selection.error());
  cookieConflictPlan plan;
  plan.sourceCount = static_cast<int64_t>(records.size());
  plan.candidateCount = static_cast<int64_t>(selection->positions.size());
  plan.skippedCount = plan.sourceCount - plan.candidateCount;
  plan.records.reserve(selection->positions.size());
  // Records are copied as given; lower-casing the host served the comparison only.
  for (int64_t i : selection->positions) plan.records.push_back(records[static_cast<size_t>(i)]);
  plan.targetSHA256 = std::move(selection->targetSHA256);
  return plan;
}

}  // namespace halvestra
