/*
 * Loads the publication task that a recovery builds on and checks the backups it names. The row
 * reader fetches the stored row, opens its sealed receipt, hands the plain bytes to the record
 * reader, and then holds the row's columns against the parsed result. The record reader demands
 * canonical JSON, collects members through small failing readers, and applies the cross-member
 * rules last. The archive check works on an already parsed parent and matches snapshots on disk
 * against the digests recorded in its facts. Callers supply the refusal error, so these functions
 * carry no error text of their own.
 */
#include "cookiebatch/recovery/cookie_batch_recovery_parent.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/ids.h"
#include "internal/secretstore/secretstore.h"
#include "core/strict_json.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "profiledata/snapshot.h"

namespace halvestra {
namespace {

// Reads typed members of an object; the first missing or mistyped one makes the reader fail.
struct Reader {
  // Points into the parsed document, so that document must outlive the reader. Null stands for an
  // object that could not be read, and lookups on it fail.
  const json::Value* v;
  // Sticky: once false, no method sets it back. Callers can therefore read a whole group of
  // members and test it once, but must do so before using the values, since failed reads yield
  // empty strings, zero or false.
  bool ok = true;

  const json::Value* at(std::string_view key) {
    const json::Value* m = v && v->isObject() ? v->find(key) : nullptr;
    if (!m) ok = false;
    return m;
  }
  // The child starts out failed if this reader has failed already, even on an earlier member.
  // Failures inside the child do not travel back, so callers test both readers.
  Reader object(std::string_view key) {
    const json::Value* m = at(key);
    if (m && !m->isObject()) ok = false;
    return Reader{ok ? m : nullptr, ok};
  }
  // A failed lookup answers a shared empty list, so a loop over it runs zero times. The failure
  // then shows only in `ok`, which has to be checked after the loop.
  const std::vector<json::Value>& list(std::string_view key) {
    static const std::vector<json::Value> none;
    const json::Value* m = at(key);
    if (!m || !m->isArray()) {
      ok = false;
      return none;
    }
    return m->items();
  }
  std::string text(std::string_view key) {
    const json::Value* m = at(key);
    if (!m || !m->isString()) {
      ok = false;
      return {};
    }
    return m->asString();
  }
  bool flag(std::string_view key) {
    const json::Value* m = at(key);
    if (!m || !m->isBool()) {
      ok = false;
      return false;
    }
    return m->asBool();
  }
  int64_t integer(std::string_view key) {
    const json::Value* m = at(key);
    // A number without an int64 form ends up as an empty optional, just like a member of another
    // type, and fails the reader.
    auto n = m && m->isNumber() ? m->asInt64() : std::nullopt;
    if (!n) {
      ok = false;
      return 0;
    }
    return *n;
  }
};

bool parentState(std::string_view s) {
  for (std::string_view known : batchTaskStates)
    if (s == known) return true;
  return false;
}

}  // namespace

// Pending cleanup blocks in whatever state the task is. An attempted publication without verified
// compensation blocks unless the state is "succeeded", where the published data is the intended
// outcome.
bool batchRecoveryParent::taskDataBlocked() const {
  if (batchTaskActive(state)) return true;
  for (const auto& f : facts) {
    if (f.cleanupPending) return true;
    if (f.publicationAttempted && !f.compensationVerified && state != "succeeded") return true;
  }
  return false;
}

Result<batchRecoveryParent> readBatchRecoveryParent(std::span<const uint8_t> record, const Error& refused) {
  const std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  if (!cookieTaskV2JSONValid(text, batchPublicationRecordCap,
                             {"Format", "Version", "Scope", "Root", "Input", "Metadata", "Bindings", "Resources",
                              "CancelRequested"}))
    return fail(refused);
  auto parsed = json::parse(text);
  if (!parsed) return fail(refused);
  // Holds a reference and is declared after `parsed`, so it is destroyed first and wipes the
  // document on each return below, refusals included.
  struct Wipe {
    json::Value& v;
    ~Wipe() { wipeBatchJson(v); }
  } wipe{*parsed};
  {
    // Writing the parsed value again must give the same bytes. A record that parses but is spelled
    // differently is refused, so one content has one byte form and its digest or comparison is
    // meaningful.
    std::string again = json::write(*parsed);
    const bool same = again == text;
    // The rewritten text repeats the whole record, so it is wiped before the result of the
    // comparison can leave the block.
    secureWipe(again.data(), again.size());
    if (!same) return fail(refused);
  }
  Reader top{&*parsed};
  batchRecoveryParent p;
  // A mismatch is only noted here and acted on after the loops, together with the failures of the
  // long-lived readers.
  const bool fixed = top.text("Format") == "halvestra.cookie-batch-publication-task" && top.integer("Version") == 1 &&
                     top.text("Scope") == "internal_cookie_batch_publication_task";
  p.root = top.text("Root");
  p.cancelRequested = top.flag("CancelRequested");
  Reader input = top.object("Input");
  // Kept aside to be compared with the metadata's ID: both halves of the record must name the same
  // operation.
  const std::string operationId = input.text("OperationID");
  for (const json::Value& t : input.list("Targets")) {
    Reader r{&t};
    batchCookieTarget target{r.integer("sequence"), r.text("profileId"), r.text("updatedAt"), r.text("browserVersion"),
                             r.text("cookieSHA256")};
    if (!r.ok) return fail(refused);
    p.targets.push_back(std::move(target));
  }
  Reader meta = top.object("Metadata");
  p.id = meta.text("ID");
  p.requestKey = meta.text("RequestKey");
  p.profileId = meta.text("ProfileID");
  p.state = meta.text("State");
  p.createdAt = meta.text("CreatedAt");
  p.updatedAt = meta.text("UpdatedAt");
  p.expiresAt = meta.text("ExpiresAt");
  for (const json::Value& f : meta.list("Targets")) {
    Reader r{&f};
    batchRecoveryParentFact fact;
    fact.sequence = r.integer("Sequence");
    fact.profileId = r.text("ProfileID");
    fact.plannedSnapshotId = r.text("PlannedSnapshotID");
    fact.snapshotId = r.text("SnapshotID");
    fact.archiveSHA256 = r.text("ArchiveSHA256");
    fact.manifestSHA256 = r.text("ManifestSHA256");
    fact.publicationTreeSHA256 = r.text("PublicationTreeSHA256");
    fact.verified = r.flag("Verified");
    fact.restartVerified = r.flag("RestartVerified");
    fact.cleanupPending = r.flag("CleanupPending");
    fact.publicationAttempted = r.flag("PublicationAttempted");
    fact.compensationVerified = r.flag("CompensationVerified");
    if (!r.ok) return fail(refused);
    p.facts.push_back(std::move(fact));
  }
  for (const json::Value& b : top.list("Bindings")) {
    Reader r{&b};
    Reader browser = r.object("browser");
    // The six values are all strings and are matched by position, so their order must follow the
    // struct's declaration; a swapped pair would still compile.
    batchRecoveryParentBinding binding{r.text("profileSHA256"), r.text("directory"),       browser.text("id"),
                                       browser.text("path"),    r.text("executableSHA256"), r.text("treeSHA256")};
    if (!r.ok || !browser.ok) return fail(refused);
    p.bindings.push_back(std::move(binding));
  }
  for (const json::Value& res : top.list("Resources")) {
    Reader r{&res};
    Reader original = r.object("original");
    Reader candidate = r.object("candidate");
    batchRecoveryParentResource resource;
    resource.configSHA256 = original.text("configSHA256");
    resource.browserProduct = original.text("browserProduct");
    resource.dataFormatVersion = original.integer("dataFormatVersion");
    resource.directory = original.text("directory");
    resource.executable = original.text("executable");
    resource.executableSHA256 = original.text("executableSHA256");
    resource.candidateCookieSHA256 = candidate.text("cookieSHA256");
    if (!r.ok || !original.ok || !candidate.ok) return fail(refused);
    p.resources.push_back(std::move(resource));
  }
  // Settled before the member rules, because a failed reader has handed out empty or zero values
  // that the rules should not judge. Bindings and resources may each be empty or have one entry
  // per fact: with three targets, zero or three pass and two are refused.
  if (!fixed || !top.ok || !input.ok || !meta.ok) return fail(refused);
  // The member rules the recovery relies on.
  if (!cleanAbsolutePath(p.root) || !isID(p.id) || p.id != operationId || !isID(p.requestKey) ||
      !parentState(p.state) || p.targets.empty() || p.targets.size() > 100 || p.facts.size() != p.targets.size() ||
      p.profileId != p.targets.front().profileId || (!p.bindings.empty() && p.bindings.size() != p.facts.size()) ||
      (!p.resources.empty() && p.resources.size() != p.facts.size()) || !stampTime(p.createdAt) ||
      !stampTime(p.expiresAt))
    return fail(refused);
  // Indexing the targets by the fact's position relies on the equal sizes checked above. An empty
  // snapshot ID means none was recorded yet; a recorded one must be the planned one.
  for (size_t i = 0; i < p.facts.size(); ++i) {
    const auto& f = p.facts[i];
    if (f.sequence != p.targets[i].sequence || f.profileId != p.targets[i].profileId || !isID(f.plannedSnapshotId) ||
        (!f.snapshotId.empty() && f.snapshotId != f.plannedSnapshotId))
      return fail(refused);
  }
  return p;
}

Result<std::vector<uint8_t>> readBatchRecoveryParentRow(Database& db, const std::string& id, const Error& refused) {
  if (!isID(id)) return fail(refused);
  auto row = db.queryRow("SELECT " + std::string(batchTaskColumns) + " FROM cookie_batch_publication_jobs WHERE id=?",
                         std::vector<SqlValue>{id});
  if (!row) return fail(row.error());
  if (!*row || (*row)->size() != 8) return fail(refused);
  const Row& r = **row;
  const Blob* receipt = std::get_if<Blob>(&r[6]);
  // The size is bounded before the receipt is opened, so an empty or oversized blob never reaches
  // Unprotect.
  if (!receipt || receipt->empty() || receipt->size() > batchTaskSealedCap) return fail(refused);
  auto plain = secretstore::Unprotect(*receipt);
  if (!plain) return fail(refused);
  // This copy is a plain vector that does not wipe itself, so from here each way out must either
  // wipe it or hand it to the caller.
  std::vector<uint8_t> bytes(plain->view().begin(), plain->view().end());
  auto parent = readBatchRecoveryParent(bytes, refused);
  const auto col = [&](int i) { return textOf(r[i]); };
  // The columns lie beside the sealed receipt and could drift from it, so the identifying ones
  // must repeat what the record says. The test of `parent` comes first because the others
  // dereference it.
  if (!parent || col(0) != parent->id || col(1) != parent->requestKey || col(2) != parent->profileId ||
      col(3) != parent->state || col(4) != parent->createdAt || col(5) != parent->updatedAt ||
      col(7) != "internal_cookie_batch_publication_task") {
    secureWipe(bytes.data(), bytes.size());
    return fail(refused);
  }
  return bytes;
}

Result<void> verifyBatchRecoveryParentArchives(const std::string& root, const batchRecoveryParent& parent,
                                               const Error& refused) {
  for (size_t i = 0; i < parent.facts.size(); ++i) {
    const auto& f = parent.facts[i];
    // No snapshot was recorded for this target, so there is nothing to verify.
    if (f.snapshotId.empty()) continue;
    auto read = readSnapshotManifest(root, f.profileId, f.snapshotId);
    if (!read) return fail(refused);
    const snapshotManifest& man = read->manifest;
    // The digest is taken over the compact JSON written from the parsed manifest, so a recorded
    // manifest digest must have been made from that same form.
    std::string canonical = manifestCompactJSON(man);
    const std::string digest = batchCookieSourceSHA(std::string_view(canonical));
    secureWipe(canonical.data(), canonical.size());
    // The source must match for every snapshot read here, while a digest the fact left empty is
    // not compared.
    if (man.source != "before_cookie_batch_overwrite" ||
        (!f.archiveSHA256.empty() && man.archiveSha256 != f.archiveSHA256) ||
        (!f.manifestSHA256.empty() && digest != f.manifestSHA256))
      return fail(refused);
    // Runs after the manifest has matched the record, since the archive is judged by that manifest
    // and the key read with it. The background context means a caller's cancellation does not
    // interrupt it.
    if (!verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr, nullptr,
                                       man))
      return fail(refused);
  }
  return {};
}

}  // namespace halvestra
