/*
 * Checks the rules under which a recovery record's gate resolution counts as valid, using records
 * built in memory without a store or browser. A fixture builds the publication as the recovery
 * recorded it, derives the publication as the resolution writes it, and joins both in a version 2
 * recovery record. The tests start from that valid whole, change one thing and ask
 * batchRecoveryGateResolutionValid for its verdict. Some edits are made before the fact is sealed
 * again, so that the sealed copy follows them; others come after sealing, to make the fact itself
 * wrong.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "tests/support/stored_zip.h"

namespace halvestra {
namespace {

// A stored zip of 1.txt .. n.txt, one cookie each.
std::vector<uint8_t> zipOf(int n) {
  // The n entries share the same text. The expiry 2000000000 falls in May 2033.
  return testing::numberedZip(n, "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t2000000000\tn\tv\n");
}

std::vector<uint8_t> canonicalBytes(const batchPublicationTaskEnvelope& p) {
  // A failed canonical text becomes empty bytes instead of an error, so it shows up in a test as a
  // record that does not validate.
  auto text = batchCanonicalText(json::toValue(p));
  return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>{};
}

const std::string root = "/srv/halvestra-gate-root";
const std::string version = "120.0.6099.109";
// The parentheses matter: with braces, 64 would be read as a character and the string would have
// two characters instead of 64. Both fill letters are lower-case hex digits, so the values have
// the shape of a SHA-256 digest.
const std::string tree(64, 'e'), cookie(64, 'c');
// The same instant as CreatedAt in boundParent. The gate windows below are offsets from it:
// createdUnix + 30 is 00:00:30, and the fixture's resolution time 00:01:00 is createdUnix + 60.
constexpr int64_t createdUnix = 1767225600;  // 2026-01-01T00:00:00Z

// The publication as the recovery bound it: awaiting clean-up, every target backed up and
// verified, the first one's copy still to be cleaned up.
batchPublicationTaskEnvelope boundParent(size_t n) {
  batchPublicationTaskEnvelope e;
  e.Format = std::string(batchPublicationTable.format);
  e.Version = 1;
  e.Scope = std::string(batchPublicationTable.scope);
  e.Root = root;
  auto& in = e.Input;
  in.Strategy = std::string(batchPublicationStrategy);
  in.MissingAttributes = std::string(batchPublicationMissingAttributes);
  in.OperationID = newID();
  in.ContainerFormat = "zip";
  in.SourceName = "cookies.zip";
  // One zip entry per target, with the digest taken from these very bytes, so source, digest and
  // target count agree for any n.
  in.Source = zipOf(static_cast<int>(n));
  in.SourceSHA256 = batchCookieSourceSHA(std::span<const uint8_t>(in.Source));
  in.ConfirmPublication = in.ConfirmBackup = in.ConfirmCompensation = true;
  in.RecoveryModel = std::string(batchPublicationRecoveryModel);
  auto& m = e.Metadata;
  // The task's ID and its input's OperationID are the same value, while RequestKey is a separate
  // one.
  m.ID = in.OperationID;
  m.RequestKey = newID();
  m.State = "cleanup_pending";
  m.ErrorCode = std::string(batchPublicationTable.cleanupCode);
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.UpdatedAt = "2026-01-01T00:00:10Z";
  m.ExpiresAt = "2026-01-01T00:02:00Z";
  for (size_t i = 0; i < n; ++i) {
    // Sequences count from 1, the index from 0: with n = 2 the targets carry 1 and 2.
    batchCookieTarget t{static_cast<int64_t>(i + 1), newID(), "2024-01-01T00:00:00Z", version, cookie};
    in.Targets.push_back(t);
    batchCookieBackupBinding b;
    b.profileSHA256 = std::string(64, 'a');
    b.runtime = ProfileRuntimeVersion{"chrome", version, 1, "2024-01-01T00:00:00Z"};
    b.directory = root + "/profiles/" + t.profileId + "/user-data";
    b.browser = Browser{"chrome", "Chromium", "/usr/lib/chromium/chromium", true, version};
    b.executableSHA256 = std::string(64, 'f');
    // The binding's tree digest is used again below as the fact's current tree, which is how the
    // record says that the original is back in place.
    b.treeSHA256 = tree;
    e.Bindings.push_back(b);
    batchPublicationTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "verified";
    f.PlannedSnapshotID = f.SnapshotID = newID();
    f.ManifestSHA256 = std::string(64, '1');
    f.ArchiveSHA256 = std::string(64, '2');
    f.CopyID = newID();
    f.Verified = f.CopyDiscarded = f.OriginalPreserved = true;
    // With n = 2 the first target is pending and the second is not, so the fixture covers both
    // when the resolution clears the flag.
    f.CleanupPending = i == 0;
    f.CurrentTreeSHA256 = tree;
    f.CurrentCookieSHA256 = cookie;
    m.Targets.push_back(f);
  }
  m.ProfileID = in.Targets[0].profileId;
  return e;
}

// The publication as the resolution writes it at resolvedAt.
batchPublicationTaskEnvelope resolvedParent(batchPublicationTaskEnvelope p, const std::string& resolvedAt) {
  p.Metadata.State = "failed";
  p.Metadata.ErrorCode = "cookie_batch_publication_original_restored";
  p.Metadata.UpdatedAt = p.Metadata.FinishedAt = resolvedAt;
  for (auto& f : p.Metadata.Targets) f.CleanupPending = false;
  return p;
}

// Two stages of one publication and the recovery record that links them. An edit to bound moves
// the starting point, an edit to written moves the result, and the rules compare the two.
struct Resolution {
  batchPublicationTaskEnvelope bound, written;
  batchRecoveryTaskEnvelope record;

  // Writes the parent bytes and the current entries from `written`.
  void seal() {
    // GateResolution must be set, because it is dereferenced without a check. The table test
    // therefore skips seal when its edit has removed the fact.
    auto& g = *record.Metadata.GateResolution;
    g.ParentRecord = canonicalBytes(written);
    // Cleared first, because seal runs once while the fixture is built and again after an edit.
    // Without this, two targets would give four entries.
    g.Current.clear();
    // Targets, Bindings, the publication's facts and the recovery's facts run in the same order,
    // and the index i joins them.
    for (size_t i = 0; i < written.Input.Targets.size(); ++i) {
      const auto& t = written.Input.Targets[i];
      const auto& b = written.Bindings[i];
      const auto& f = written.Metadata.Targets[i];
      batchRecoveryGateCurrent c;
      // Filled by position, so the values must follow the field order of the type. The last one is
      // the layout, which is original because the profile's own tree is back.
      c.current = {t.sequence,  t.profileId, t.updatedAt,         b.profileSHA256,
                   b.browser.ID, t.browserVersion, 1, b.directory, b.browser.Path,
                   b.executableSHA256, b.treeSHA256, t.cookieSHA256, "original"};
      // Eight hex digits, a colon and sixteen hex digits. The shortened form fd01:a1b2c is
      // rejected in the test of the current entries.
      c.directoryIdentity = "0000fd01:00000000000a1b2c";
      c.snapshotId = f.SnapshotID;
      c.manifestSHA256 = f.ManifestSHA256;
      c.archiveSHA256 = f.ArchiveSHA256;
      c.stageId = record.Metadata.Targets[i].PlannedStageID;
      c.stageAbsent = c.restoreCopiesAbsent = c.rollbackAbsent = c.pendingArchivesAbsent = true;
      c.runState = "stopped";
      c.recoveryResourcesRetired = true;
      g.Current.push_back(c);
    }
  }
};

// Builds a resolution that passes all the rules, with fresh ids at each call, so tests do not
// share state.
Resolution resolution(size_t n = 2) {
  Resolution r;
  r.bound = boundParent(n);
  const std::string resolvedAt = "2026-01-01T00:01:00Z";
  r.written = resolvedParent(r.bound, resolvedAt);
  auto& e = r.record;
  e.Format = std::string(batchRecoveryTaskFormat);
  e.Version = 2;
  e.Scope = std::string(batchRecoveryTaskScope);
  e.Root = root;
  // Holds the bound publication, not the written one. seal does not refresh it, so a later edit to
  // bound reaches the validator through its second argument.
  e.PublicationRecord = canonicalBytes(r.bound);
  auto& m = e.Metadata;
  m.ID = newID();
  m.RequestKey = newID();
  m.PublicationTaskID = r.bound.Metadata.ID;
  m.OperationID = newID();
  m.State = "resolved";
  m.UpdatedAt = resolvedAt;
  for (const auto& t : r.bound.Input.Targets) {
    batchRecoveryTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.PlannedStageID = newID();
    m.Targets.push_back(f);
  }
  batchRecoveryGateResolutionFact g;
  g.OperationID = newID();
  // The window runs from 00:00:30 to 00:02:30, exactly 120 seconds, and the resolution at 00:01:00
  // lies inside it.
  g.CreatedUnix = createdUnix + 30;
  g.ExpiresUnix = g.CreatedUnix + 120;
  g.ResolvedAt = resolvedAt;
  g.IntentRecorded = g.ResourcesRetired = true;
  m.GateResolution = g;
  // Comes last, because seal needs the fact to exist and the planned stage ids to be filled in.
  r.seal();
  return r;
}

// Guards the other tests: if a fixture parent were invalid by itself, the expected refusals would
// pass for the wrong reason.
TEST(BatchRecoveryGateResolutionTest, theFixturesParentsAreRealPublicationRecords) {
  Resolution r = resolution();
  EXPECT_TRUE(batchPublicationTaskValid(r.bound));
  EXPECT_TRUE(batchPublicationTaskValid(r.written));
}

TEST(BatchRecoveryGateResolutionTest, aFactHoldsOnlyWhileItContinuesTheParentTargetByTarget) {
  struct Case {
    std::string label;
    std::function<void(Resolution&)> edit;  // seal() runs after it
    bool valid;
  };
  // Most rows break one rule and expect a refusal. The first and the last must hold: the untouched
  // resolution, and a cancel request that both stages of the publication carry.
  const std::vector<Case> cases = {
      {"the resolution as written", [](Resolution&) {}, true},
      {"no fact", [](Resolution& r) { r.record.Metadata.GateResolution.reset(); }, false},
      {"the operation is the recovery's own id",
       [](Resolution& r) { r.record.Metadata.GateResolution->OperationID = r.record.Metadata.ID; }, false},
      {"a window other than 120 seconds", [](Resolution& r) { r.record.Metadata.GateResolution->ExpiresUnix += 1; },
       false},
      {"the intent not recorded", [](Resolution& r) { r.record.Metadata.GateResolution->IntentRecorded = false; },
       false},
      {"resolved before its window",
       [](Resolution& r) {
         // Both ends move, so the window is still 120 seconds long. It now opens at 00:01:01, one
         // second after the resolution, and that alone has to be refused.
         r.record.Metadata.GateResolution->CreatedUnix = createdUnix + 61;
         r.record.Metadata.GateResolution->ExpiresUnix = createdUnix + 181;
       },
       false},
      {"resolved at another time than the record's update",
       [](Resolution& r) { r.record.Metadata.UpdatedAt = "2026-01-01T00:01:01Z"; }, false},
      {"a parent that is not a valid publication", [](Resolution& r) { r.written.Metadata.RequestKey = "x"; }, false},
      {"a parent of another root", [](Resolution& r) { r.record.Root = "/srv/other"; }, false},
      {"a parent left awaiting clean-up",
       [](Resolution& r) { r.written = r.bound; r.written.Metadata.UpdatedAt = r.record.Metadata.UpdatedAt; }, false},
      {"a parent failed with another error",
       [](Resolution& r) { r.written.Metadata.ErrorCode = "cookie_batch_publication_failed"; }, false},
      {"a parent finished at another time",
       [](Resolution& r) { r.written.Metadata.FinishedAt = "2026-01-01T00:00:59Z"; }, false},
      {"a binding changed since the recovery bound it",
       [](Resolution& r) { r.bound.Bindings[1].profileSHA256 = std::string(64, 'b'); }, false},
      {"a parent fact moved backwards",
       [](Resolution& r) { r.bound.Metadata.Targets[1].ReplacementAttempted = true; }, false},
      {"a cancel request dropped", [](Resolution& r) { r.bound.CancelRequested = true; }, false},
      {"a cancel request kept",
       [](Resolution& r) { r.bound.CancelRequested = r.written.CancelRequested = true; }, true},
  };
  for (const auto& c : cases) {
    Resolution r = resolution();
    c.edit(r);
    // Sealing again copies an edited publication into the fact. Otherwise the verdict would rest
    // on stale parent bytes and not on the rule the row is about.
    if (r.record.Metadata.GateResolution) r.seal();
    EXPECT_EQ(batchRecoveryGateResolutionValid(r.record, r.bound), c.valid) << c.label;
  }
}

// Unlike the table above, these edits come after sealing and nothing is sealed again, so the
// altered entry is what the validator sees.
TEST(BatchRecoveryGateResolutionTest, everyCurrentEntryMustShowTheOriginalTreeBackAndTheRecoveryRetired) {
  struct Case {
    std::string label;
    // Receives the current entry and the recovery fact of the same target, since some rules
    // concern one and some the relation between both.
    std::function<void(batchRecoveryGateCurrent&, batchRecoveryTaskFact&)> edit;
  };
  const std::vector<Case> cases = {
      {"the published layout", [](auto& c, auto&) { c.current.Layout = "published"; }},
      {"another tree", [](auto& c, auto&) { c.current.TreeSHA256 = std::string(64, 'd'); }},
      {"another executable", [](auto& c, auto&) { c.current.Executable = "/usr/bin/other"; }},
      {"a malformed identity", [](auto& c, auto&) { c.directoryIdentity = "fd01:a1b2c"; }},
      {"another snapshot", [](auto& c, auto&) { c.snapshotId = newID(); }},
      {"an upper-case archive digest", [](auto& c, auto&) { c.archiveSHA256 = std::string(64, 'A'); }},
      {"another stage", [](auto& c, auto&) { c.stageId = newID(); }},
      {"a stage still present", [](auto& c, auto&) { c.stageAbsent = false; }},
      {"a rollback still present", [](auto& c, auto&) { c.rollbackAbsent = false; }},
      {"a running browser", [](auto& c, auto&) { c.runState = "running"; }},
      {"recovery resources held", [](auto& c, auto&) { c.recoveryResourcesRetired = false; }},
      {"a recovery target awaiting clean-up", [](auto&, auto& f) { f.CleanupPending = true; }},
      {"a moved candidate whose stage is not the directory in place",
       [](auto&, auto& f) {
         // A moved candidate means that the stage directory became the profile's directory, so
         // their identities must match. Here the stage ends in fffff and the directory in a1b2c.
         f.CandidateMoved = true;
         f.StageIdentity = "0000fd01:00000000000fffff";
       }},
  };
  for (const auto& c : cases) {
    // Each edit is tried on the first and on the second target, so a check that stops after the
    // first entry would fail here.
    for (size_t target : {0u, 1u}) {
      Resolution r = resolution();
      c.edit(r.record.Metadata.GateResolution->Current[target], r.record.Metadata.Targets[target]);
      EXPECT_FALSE(batchRecoveryGateResolutionValid(r.record, r.bound)) << c.label << " at target " << target;
    }
  }
  // The counterpart of the last row: with the stage identity equal to the directory's, a moved
  // candidate is accepted.
  Resolution moved = resolution();
  moved.record.Metadata.Targets[1].CandidateMoved = true;
  moved.record.Metadata.Targets[1].StageIdentity = moved.record.Metadata.GateResolution->Current[1].directoryIdentity;
  EXPECT_TRUE(batchRecoveryGateResolutionValid(moved.record, moved.bound));
}

TEST(BatchRecoveryGateResolutionTest, aRecordIsJudgedAgainstTheParentItRecordedAndOnlyItsCanonicalText) {
  Resolution r = resolution();
  // Without a second argument the parent is taken from the record's own PublicationRecord.
  EXPECT_TRUE(batchRecoveryGateResolutionValid(r.record));
  // A trailing space leaves the JSON value the same, so the refusal shows that the bytes must be
  // the canonical text.
  r.record.PublicationRecord.push_back(' ');
  EXPECT_FALSE(batchRecoveryGateResolutionValid(r.record));
  Resolution spaced = resolution();
  // The space goes in after the opening brace, which again keeps the value and changes only the
  // bytes, this time in the parent written by the resolution.
  spaced.record.Metadata.GateResolution->ParentRecord.insert(
      spaced.record.Metadata.GateResolution->ParentRecord.begin() + 1, ' ');
  EXPECT_FALSE(batchRecoveryGateResolutionValid(spaced.record, spaced.bound));
}

}  // namespace
}  // namespace halvestra
