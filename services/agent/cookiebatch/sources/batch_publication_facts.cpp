/*
 * Turns a publication task record into the facts a client sees and checks them against the task's
 * binding. The live check of original trees comes first, since the projection takes its results by
 * target index and does no file work itself. The projection rejects nothing: a bad time becomes 0
 * and a missing live answer becomes false. The validator then decides whether the result is
 * consistent, so projected facts must pass it before use. Record, binding and live results all
 * rely on the same target order.
 */
#include "cookiebatch/sources/batch_publication_facts.h"

#include <set>

#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_publication_tree.h"

namespace halvestra {

namespace {

constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kWindow = 120;

// Reads exactly n decimal digits starting at index at. Running past the end or meeting a sign or
// space fails, and out may then hold a partial value, so callers use it only on success.
bool digits(const std::string& s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so the leap day falls at the end of a year and January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool lowerHexID(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool batchPublicationNeedsLiveOriginal(const batchPublicationTaskTargetFact& fact) {
  return !fact.publicationAttempted && fact.currentTreeSHA256.empty();
}

int64_t batchPublicationUnixSeconds(const std::string& s) {
  int64_t y, mo, d, h, mi, sec;
  // Twenty characters is the shortest valid form: 19 for date and time, plus a one-letter zone.
  // The || chain stops at the first failure, so no field is read before its digits were parsed.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return 0;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table gives February 29 days, so 2023-02-29 passes here and is refused by the leap-year
  // test below. Second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return 0;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return 0;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return 0;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    // The first digits call proves that only the two hour digits exist, so the length test must
    // come before s[i + 3] is read.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return 0;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return 0;
  }
  // Trailing text after the zone makes the whole time invalid.
  if (i != s.size()) return 0;
  // Second 60 counts as 59, so a leap second shares the value of the second before it. The offset
  // is subtracted to reach UTC: 01:00:00+01:00 has offset 3600 and becomes 00:00:00Z.
  const int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + (sec == 60 ? 59 : sec);
  return seconds - offset;
}

std::vector<std::optional<bool>> batchPublicationLiveOriginals(const Context& ctx, const batchPublicationTaskRecord& record,
                                                               const batchPublicationPublicBinding& binding) {
  // Entries start without a value and stay so for targets that need no walk; that differs from
  // false, which means the tree could not be shown unchanged.
  std::vector<std::optional<bool>> live(record.targets.size());
  for (size_t i = 0; i < record.targets.size(); ++i) {
    if (!batchPublicationNeedsLiveOriginal(record.targets[i])) continue;
    // A target without a binding, or one reached after the context is done, gets false without a
    // walk, so cancellation never reads as preserved.
    if (i >= binding.targets.size() || ctx.done()) {
      live[i] = false;
      continue;
    }
    const batchPublicationOriginalBinding& original = binding.targets[i].original;
    auto tree = cookiePublicationTree(ctx, original.directory);
    // An empty bound digest never counts as a match, even when the tree was read.
    live[i] = tree && !original.treeSHA256.empty() && batchPublicationDigest(*tree) == original.treeSHA256;
  }
  return live;
}

batchPublicationPublicFacts batchPublicationProjectFacts(const batchPublicationTaskRecord& record,
                                                        const batchPublicationPublicBinding& binding,
                                                        bool workerRetired,
                                                        const std::vector<std::optional<bool>>& live) {
  batchPublicationPublicFacts f;
  f.format = "halvestra.local-cookie-batch-publication-facts";
  f.version = 1;
  f.scope = "local_api_cookie_batch_publication";
  f.agentInstanceId = binding.request.agentInstanceId;
  f.sourceCapabilityId = binding.request.sourceCapabilityId;
  f.operationId = binding.request.operationId;
  f.taskId = record.id;
  f.requestKey = record.requestKey;
  f.state = record.state;
  f.errorCode = record.errorCode == "request_cancelled" ? "cookie_batch_publication_cancelled" : record.errorCode;
  f.createdUnix = batchPublicationUnixSeconds(record.createdAt);
  f.updatedUnix = batchPublicationUnixSeconds(record.updatedAt);
  f.expiresUnix = batchPublicationUnixSeconds(record.expiresAt);
  f.finishedUnix = batchPublicationUnixSeconds(record.finishedAt);
  // Only unfinished states are affected. A retired worker can no longer finish them, so the task
  // and each of its targets are marked as pending cleanup, while a finished state keeps its own
  // flags.
  const bool workerGone =
      workerRetired && (record.state == "queued" || record.state == "running" || record.state == "cancelling");
  f.cleanupPending = record.state == "cleanup_pending" || workerGone;
  // One answer for the whole batch: with 3 input targets and 2 bindings, no target is shown as
  // planned.
  const bool planned = record.bindings == record.inputTargets;
  for (size_t i = 0; i < record.targets.size(); ++i) {
    const batchPublicationTaskTargetFact& fact = record.targets[i];
    batchPublicationPublicTargetFacts t;
    t.sequence = fact.sequence;
    t.profileId = fact.profileId;
    t.backupPlanned = planned;
    t.backupCreated = !fact.snapshotId.empty();
    t.backupAuthenticated = fact.verified;
    // A copy id alone is not enough; requiring verified as well keeps the validator's rule that a
    // candidate implies an authenticated backup.
    t.candidateCreated = !fact.copyId.empty() && fact.verified;
    t.replacementAttempted = fact.replacementAttempted;
    t.replacementConfirmed = fact.replacementStarted;
    t.replacementVerified = fact.replacementVerified;
    t.restartVerified = fact.restartVerified;
    t.publicationAttempted = fact.publicationAttempted;
    t.publicationConfirmed = fact.publicationCommitted;
    t.compensationAttempted = fact.compensationAttempted;
    t.compensationVerified = fact.compensationVerified;
    // The same test chose which trees to walk, so a target that needs a live answer never falls
    // back to the stored originalPreserved.
    if (batchPublicationNeedsLiveOriginal(fact)) {
      t.originalPreserved = i < live.size() && live[i].value_or(false);
    } else {
      t.originalPreserved = fact.originalPreserved;
    }
    t.cleanupPending = fact.cleanupPending || workerGone;
    f.targets.push_back(std::move(t));
  }
  return f;
}

bool batchPublicationPublicFactsValid(const batchPublicationPublicFacts& f, const batchPublicationPublicBinding& b) {
  // The creation bound leaves room for the 120-second window before the last accepted second, so
  // the addition below cannot overflow.
  const batchPublicationPublicRequestWire& r = b.request;
  // 1 to 6: the binding, the head, the ids and the times.
  if (!batchPublicationPublicRequestValid(r) || b.createdUnix < 1 || b.createdUnix > kLastSecond - kWindow) {
    return false;
  }
  if (f.format != "halvestra.local-cookie-batch-publication-facts" || f.version != 1 ||
      f.scope != "local_api_cookie_batch_publication") {
    return false;
  }
  if (f.agentInstanceId != r.agentInstanceId || f.sourceCapabilityId != r.sourceCapabilityId ||
      f.taskId != r.operationId || f.operationId != r.operationId || f.requestKey != r.requestKey) {
    return false;
  }
  if (f.createdUnix != b.createdUnix || f.expiresUnix != b.expiresUnix || f.expiresUnix != f.createdUnix + kWindow) {
    return false;
  }
  // An updatedAt that failed to parse is 0 and is refused here, as creation is at least 1. An
  // update later than the expiry is allowed.
  if (f.updatedUnix < f.createdUnix || f.updatedUnix > kLastSecond) return false;
  if (f.writeAuthority) return false;
  // The targets.
  if (f.targets.empty() || f.targets.size() > 100 || f.targets.size() != b.targets.size()) return false;
  // The finish time.
  const bool finishedBetween = f.finishedUnix >= f.createdUnix && f.finishedUnix <= f.updatedUnix;
  // Finished states need a finish time between creation and last update. A cleanup_pending task
  // may have one or 0, and in other states it must be 0.
  if (f.state == "succeeded" || f.state == "failed" || f.state == "cancelled") {
    if (!finishedBetween) return false;
  } else if (f.state == "cleanup_pending") {
    if (f.finishedUnix != 0 && !finishedBetween) return false;
  } else if (f.finishedUnix != 0) {
    return false;
  }
  // State, error code and the document's cleanup flag.
  struct stateRow {
    const char* state;
    const char* errorCode;
    int cleanup;  // 0 false, 1 true, 2 either
  };
  static constexpr stateRow kStates[] = {
      {"queued", "", 0},
      {"running", "", 2},
      {"cancelling", "", 2},
      {"succeeded", "", 0},
      {"failed", "cookie_batch_publication_failed", 0},
      {"cancelled", "cookie_batch_publication_cancelled", 0},
      {"cleanup_pending", "cookie_batch_publication_cleanup_pending", 1},
  };
  const stateRow* row = nullptr;
  for (const stateRow& s : kStates) {
    if (f.state == s.state) row = &s;
  }
  // An unknown state leaves row null and is refused; the error code must be exactly the one paired
  // with the state.
  if (row == nullptr || f.errorCode != row->errorCode) return false;
  if (row->cleanup != 2 && f.cleanupPending != (row->cleanup == 1)) return false;

  std::set<std::string> profiles;
  bool anyPublished = false, allRestartVerified = true, anyUnfinished = false;
  for (size_t i = 0; i < f.targets.size(); ++i) {
    const batchPublicationPublicTargetFacts& t = f.targets[i];
    // Identity and order.
    if (!lowerHexID(t.profileId) || t.sequence <= 0) return false;
    if (t.sequence != b.targets[i].target.sequence || t.profileId != b.targets[i].target.profileId) return false;
    // The set refuses a profile that appears twice, even under different sequences.
    if (!profiles.insert(t.profileId).second) return false;
    // Sequences must rise strictly but may have gaps: 1, 3, 7 passes, while 1, 1 fails.
    if (i > 0 && t.sequence <= f.targets[i - 1].sequence) return false;
    // The progress chain.
    auto implies = [](bool a, bool c) { return !a || c; };
    // Each step requires the one before it, so one late flag pulls in the whole chain:
    // publicationAttempted without restartVerified fails. Verified compensation needs both the
    // attempt and a preserved original.
    if (!implies(t.backupCreated, t.backupPlanned) || !implies(t.backupAuthenticated, t.backupCreated) ||
        !implies(t.candidateCreated, t.backupAuthenticated) || !implies(t.replacementAttempted, t.candidateCreated) ||
        !implies(t.replacementConfirmed, t.replacementAttempted) ||
        !implies(t.replacementVerified, t.replacementConfirmed) || !implies(t.restartVerified, t.replacementVerified) ||
        !implies(t.publicationAttempted, t.restartVerified) ||
        !implies(t.publicationConfirmed, t.publicationAttempted) ||
        !implies(t.compensationAttempted, t.publicationAttempted) ||
        !implies(t.compensationVerified, t.compensationAttempted && t.originalPreserved)) {
      return false;
    }
    // 12 to 16: what each state allows of a target.
    if (f.state == "queued" &&
        (t.backupPlanned || t.candidateCreated || t.publicationAttempted || t.cleanupPending || !t.originalPreserved)) {
      return false;
    }
    if (f.state == "succeeded" && (!t.publicationConfirmed || t.compensationAttempted || t.cleanupPending)) {
      return false;
    }
    if (t.cleanupPending && !f.cleanupPending) return false;
    // An original may be shown as not preserved only if publication was attempted or cleanup is
    // pending for the task.
    if (!t.originalPreserved && !t.publicationAttempted && !f.cleanupPending) return false;
    // A failed or cancelled task may not leave a published target without verified compensation;
    // such a task has to be reported in another state.
    if ((f.state == "failed" || f.state == "cancelled") && t.publicationAttempted && !t.compensationVerified) {
      return false;
    }
    // These flags gather over all targets because the last two rules span the batch: if target 1
    // was published while target 2 lacks restartVerified, each passes alone but the facts are
    // refused.
    anyPublished = anyPublished || t.publicationAttempted;
    allRestartVerified = allRestartVerified && t.restartVerified;
    anyUnfinished = anyUnfinished || t.cleanupPending || (t.publicationAttempted && !t.compensationVerified);
  }
  // Publication begins only after every target was proven.
  if (anyPublished && !allRestartVerified) return false;
  // A cleanup-pending task names what is pending.
  if (f.state == "cleanup_pending" && !anyUnfinished) return false;
  return true;
}

}  // namespace halvestra
