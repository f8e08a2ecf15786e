/*
 * Answers two read-only questions about stored publication tasks: the recorded facts of one task,
 * and a page of tasks from newest to oldest. A service read takes a lease from the shared core,
 * turns its arguments into a canonical request document and passes that through the strict parser
 * to the inspection. The inspection loads and validates the records, projects them to plain facts
 * and leaves the encoder to wrap them as a capped reply. The reply is sent by a separate publish
 * call, which checks again that the service is open. Closing refuses new work, cancels the reads
 * in progress and waits until their leases are gone.
 */
#include "cookiebatch/publication/batch_publication_history.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>

#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "cookies/documents/cookie_records.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/handle_io.h"
#include "profiledata/snapshot.h"

namespace halvestra {

// ---- The shared core ---------------------------------------------------------------------------

batchGateHistoryService::batchGateHistoryService(Store& store) : store_(store) {
  // This context lives as long as the service; cancelling it in close() reaches every lease
  // through the callback each one registers.
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

batchGateHistoryService::~batchGateHistoryService() { close(); }

// The lease's context ends with the request that it derives from, or with the service, whose
// context calls the same cancel function.
batchGateHistoryService::readLease::readLease(batchGateHistoryService& owner, const Context& request) : owner_(owner) {
  auto [ctx, cancel] = withCancel(request);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  stop_ = afterFunc(owner_.ctx_, cancel_);
}

// The callback is removed before the context is cancelled. Reporting done comes last, because
// close() may then return and the owner may be destroyed.
batchGateHistoryService::readLease::~readLease() {
  if (stop_) stop_();
  if (cancel_) cancel_();
  owner_.ops_.done();
}

// The closed flag is tested and the operation counted under one lock. Otherwise close() could
// finish waiting between the two steps while a read still starts.
Result<std::unique_ptr<batchGateHistoryService::readLease>> batchGateHistoryService::beginRead(const Context& request,
                                                                                                const Error& refused) {
  std::lock_guard lock(mu_);
  if (closed_ || request.done()) return fail(refused);
  ops_.add();
  return std::make_unique<readLease>(*this, request);
}

// The writer runs while the lock is held, so the service cannot become closed between the check
// and the write. Whatever the outcome, the caller's reply is empty or wiped afterwards and cannot
// be sent twice.
Result<bool> batchGateHistoryService::publish(const Context& request, std::string& reply, const replyWriter& write,
                                              const Error& refused) {
  std::lock_guard lock(mu_);
  if (closed_ || request.done() || reply.empty() || reply.size() > batchHistoryReplyCap) {
    wipeText(reply);
    return fail(refused);
  }
  auto written = write(200, std::move(reply));
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  reply.clear();
  if (!written) return fail(written.error());
  return true;
}

// Waiting happens after the lock is released, so that late calls to beginRead and publish can take
// it and be refused while running reads drain. A second call, such as the one from the destructor,
// skips the cancel and only waits.
void batchGateHistoryService::close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      if (cancel_) cancel_();
    }
  }
  ops_.wait();
}

// ---- History -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view historyRequestFormat = "halvestra.cookie-batch-publication-history-request";
constexpr std::string_view directoryRequestFormat = "halvestra.cookie-batch-publication-directory-request";
constexpr int64_t lastUnix = 253402300799;

struct historyRequest {
  std::string format;
  int64_t version = 0;
  std::string taskId;
  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("taskId", taskId);
  }
};

struct directoryRequest {
  std::string format;
  int64_t version = 0, pageSize = 0;
  std::string afterCreatedAt, afterTaskId;
  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("pageSize", pageSize);
    f("afterCreatedAt", afterCreatedAt);
    f("afterTaskId", afterTaskId);
  }
};

// Returns 0 for a stamp that cannot be parsed. The projection refuses 0 as a creation time but
// lets it stand as a finish time. Fractions are dropped downwards, so 10.9 seconds becomes 10.
int64_t wholeSeconds(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

int64_t nowUnix() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class T>
std::optional<std::string> canonicalOf(const T& value) {
  json::Value v = json::toValue(value);
  return batchCanonicalText(v);
}

// Decodes a strict document of at most 4096 bytes with exactly the record's members.
template <class T>
bool decodeStrict(std::string_view document, std::span<const std::string_view> names, T& out) {
  // Size is checked before the copy is made, so an oversized document is never duplicated.
  if (document.empty() || document.size() > batchHistoryRequestCap) return false;
  std::string copy(document);
  // Wipes the working copy on every return below, including the failed ones.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipeText(s); }
  } wipe{copy};
  // The member names are checked on the raw text before decoding, so the names passed in must
  // agree with those listed in the record's fields().
  if (!cookieTaskV2JSONValid(copy, batchHistoryRequestCap, names)) return false;
  auto parsed = json::parse(copy);
  if (!parsed || !json::decodeInto(*parsed, out)) return false;
  // The decoded record must also have a canonical form within the cap. That form is only measured
  // here, not compared with the input.
  auto again = canonicalOf(out);
  if (!again || again->size() > batchHistoryRequestCap) return false;
  wipeText(*again);
  return true;
}

bool lowerID(std::string_view id) { return lowerHex(id, 32); }

// Kind and size are taken from the opened handle, and the bytes are read through that same handle,
// so the checks and the digest concern one file even if the path is replaced meanwhile. A
// differing size is refused before any hashing.
Result<std::string> fileSHA256(const std::string& path, int64_t expectedSize) {
  auto file = platform::ReadOnlyFile::open(path, {path, path});
  if (!file) return fail(file.error());
  if (file->status().kind != platform::EntryKind::Regular || file->status().size != expectedSize)
    return fail(Error("archive size differs"));
  Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  // Reads up to 65536 bytes at a time; a read of zero bytes marks the end. Only the n bytes just
  // read are hashed, since the rest of the buffer may hold data from the previous round.
  for (;;) {
    auto n = platform::readHandle(file->fd(), buf, path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), *n));
  }
  auto d = h.final();
  return hexEncode(std::span<const uint8_t>(d));
}

}  // namespace

Error batchPublicationHistoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_publication_history_invalid",
                                 "批量发布历史完整认证失败；原数据、备份与持久门禁保持"});
}

// Reduces a task to facts that can be shown: identifiers of backups and copies become yes-or-no
// flags, and no paths or digests are carried over. The record must pass its own validity rules
// first.
Result<batchPublicationHistoryFacts> projectBatchPublicationHistory(int64_t readUnix,
                                                                    const batchPublicationTaskEnvelope& record) {
  const Error refused = batchPublicationHistoryHTTPError();
  if (!batchPublicationTaskValid(record)) return fail(refused);
  const auto& m = record.Metadata;
  batchPublicationHistoryFacts f;
  f.format = "halvestra.cookie-batch-publication-history";
  f.version = 1;
  f.taskId = m.ID;
  f.state = m.State;
  f.createdUnix = wholeSeconds(m.CreatedAt);
  f.updatedUnix = wholeSeconds(m.UpdatedAt);
  f.expiresUnix = wholeSeconds(m.ExpiresAt);
  f.finishedUnix = wholeSeconds(m.FinishedAt);
  f.recordReadUnix = readUnix;
  f.factBasis = "protected-record-only";
  f.gateScope = "this-task-all-targets";
  // A task created at 1000 must expire at exactly 1120, be updated at 1000 or later and be read no
  // earlier than that update. A clock set back behind the last update therefore refuses the read.
  if (f.createdUnix <= 0 || f.expiresUnix != f.createdUnix + 120 || f.updatedUnix < f.createdUnix ||
      readUnix < f.updatedUnix || readUnix > lastUnix || f.expiresUnix > lastUnix)
    return fail(refused);
  // Any other state leaves the error code empty.
  if (m.State == "failed") f.errorCode = "cookie_batch_publication_failed";
  else if (m.State == "cancelled") f.errorCode = "cookie_batch_publication_cancelled";
  else if (m.State == "cleanup_pending") f.errorCode = "cookie_batch_publication_cleanup_pending";
  // The block is decided once for the whole task and repeated on each target, so one blocking
  // target marks the others as well.
  const bool blocked = batchPublicationTaskDataBlocked(record);
  f.taskDataBlocked = blocked;
  for (const auto& t : m.Targets) {
    batchPublicationHistoryTarget e;
    e.sequence = t.Sequence;
    e.profileId = t.ProfileID;
    e.recordedState = t.State;
    // A planned backup and a created one are separate facts: the plan may name an ID while no
    // snapshot has been recorded yet.
    e.backupPlanned = !t.PlannedSnapshotID.empty();
    e.backupCreated = !t.SnapshotID.empty();
    e.backupAuthenticated = t.Verified;
    e.candidateCreated = !t.CopyID.empty();
    e.replacementAttempted = t.ReplacementAttempted;
    e.replacementConfirmed = t.ReplacementStarted;
    e.replacementVerified = t.ReplacementVerified;
    e.restartVerified = t.RestartVerified;
    e.publicationAttempted = t.PublicationAttempted;
    e.publicationConfirmed = t.PublicationCommitted;
    e.compensationAttempted = t.CompensationAttempted;
    e.compensationVerified = t.CompensationVerified;
    e.originalPreserved = t.OriginalPreserved;
    e.copyDiscarded = t.CopyDiscarded;
    e.cleanupPending = t.CleanupPending;
    e.taskDataBlocked = blocked;
    f.targets.push_back(std::move(e));
  }
  // Encoded only to measure it. The envelope adds a wrapper and a line feed later and applies the
  // cap again.
  json::Value v = json::toValue(f);
  auto length = batchCanonicalLength(v);
  if (!length || *length > batchHistoryReplyCap) return fail(refused);
  return f;
}

Result<std::string> parseBatchPublicationHistoryRequest(std::string_view document) {
  static constexpr std::string_view names[] = {"format", "version", "taskId"};
  historyRequest r;
  if (!decodeStrict(document, names, r) || r.format != historyRequestFormat || r.version != 1 || !lowerID(r.taskId))
    return fail(batchPublicationHistoryHTTPError());
  return r.taskId;
}

// Follows a chain for each target with a snapshot: the manifest must match the recorded manifest
// digest, the manifest must name the recorded archive digest, and the archive's own bytes must
// produce it. The first mismatch refuses the whole task; targets without a snapshot are passed
// over.
Result<void> checkSettledPublicationSnapshots(const std::string& root, const batchPublicationTaskEnvelope& record) {
  const Error refused = batchPublicationHistoryHTTPError();
  for (const auto& f : record.Metadata.Targets) {
    if (f.SnapshotID.empty()) continue;
    auto read = readSnapshotManifest(root, f.ProfileID, f.SnapshotID);
    if (!read) return fail(refused);
    // The digest covers the compact form rebuilt from the parsed manifest, so changing how that
    // form is rendered would make recorded digests stop matching.
    std::string canonical = manifestCompactJSON(read->manifest);
    const std::string digest = hexEncode(std::span<const uint8_t>(sha256(canonical)));
    wipeText(canonical);
    if (digest != f.ManifestSHA256 || read->manifest.archiveSha256 != f.ArchiveSHA256) return fail(refused);
    // Hashing the archive is the costly step and comes last, once the cheaper manifest comparisons
    // have passed.
    auto archive = fileSHA256(read->archivePath, read->manifest.archiveBytes);
    if (!archive || *archive != f.ArchiveSHA256) return fail(refused);
  }
  return {};
}

Result<batchPublicationHistoryFacts> inspectBatchPublicationHistory(const Context& ctx, Store& store,
                                                                    const std::string& root,
                                                                    std::string_view document) {
  const Error refused = batchPublicationHistoryHTTPError();
  if (ctx.done()) return fail(refused);
  auto id = parseBatchPublicationHistoryRequest(document);
  if (!id) return fail(id.error());
  auto task = getBatchPublicationTask(store, *id);
  if (!task || ctx.done()) return fail(refused);
  // Clears the loaded task on every return from here on; the projected facts are separate copies
  // and survive it.
  struct Clear {
    batchPublicationTask& t;
    ~Clear() { t.clear(); }
  } clear{*task};
  // A settled task no start verifies again: its read checks that its backups are as recorded.
  if (batchTaskTerminal(task->envelope.Metadata.State)) {
    if (auto r = checkSettledPublicationSnapshots(root, task->envelope); !r) return fail(refused);
  }
  // The clock is read after the backups are verified, so the reported read time is not earlier
  // than the check it stands for.
  auto facts = projectBatchPublicationHistory(nowUnix(), task->envelope);
  if (!facts || ctx.done()) return fail(refused);
  return facts;
}

namespace {

// {"data": value} and a line feed, within the reply cap.
template <class T>
Result<std::string> envelopeOf(const T& value, const Error& refused) {
  json::Value v = json::Value::object();
  v.set("data", json::toValue(value));
  auto text = batchCanonicalText(v);
  // The added 1 is for the line feed, so the longest JSON text accepted is one byte below the cap.
  if (!text || text->size() + 1 > batchHistoryReplyCap) {
    if (text) wipeText(*text);
    return fail(refused);
  }
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace

// Builds the same document an outside request would carry and sends it through the strict parser,
// so both ways in obey one set of rules. Every failure is reported as the same error.
Result<std::string> encodeBatchPublicationHistoryHTTP(const Context& ctx, Store& store, const std::string& root,
                                                      std::string_view taskId) {
  const Error refused = batchPublicationHistoryHTTPError();
  historyRequest r{std::string(historyRequestFormat), 1, std::string(taskId)};
  auto document = canonicalOf(r);
  if (!document) return fail(refused);
  auto facts = inspectBatchPublicationHistory(ctx, store, root, *document);
  wipeText(*document);
  if (!facts) return fail(refused);
  auto reply = envelopeOf(*facts, refused);
  if (!reply || ctx.done()) return fail(refused);
  return reply;
}

// A malformed ID is refused before a lease is taken. The lease lasts until this function returns,
// which makes close() wait for the reply to be built, though not for its publication.
Result<std::string> BatchPublicationHistoryService::read(const Context& request, std::string_view taskId) {
  const Error refused = batchPublicationHistoryHTTPError();
  if (!lowerID(taskId)) return fail(refused);
  auto lease = core_.beginRead(request, refused);
  if (!lease) return fail(lease.error());
  auto reply = encodeBatchPublicationHistoryHTTP((*lease)->ctx(), core_.store(), root_, taskId);
  // The request or the service may have ended while the reply was being encoded; a finished reply
  // is then wiped instead of returned.
  if (!reply || (*lease)->ended()) {
    if (reply) wipeText(*reply);
    return fail(reply ? refused : reply.error());
  }
  if (reply->empty() || reply->size() > batchHistoryReplyCap) {
    wipeText(*reply);
    return fail(refused);
  }
  return reply;
}

Result<bool> BatchPublicationHistoryService::publish(const Context& request, std::string& reply,
                                                     const batchGateHistoryService::replyWriter& write) {
  return core_.publish(request, reply, write, batchPublicationHistoryHTTPError());
}

// ---- Directory --------------------------------------------------------------------------------

Error batchPublicationDirectoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_publication_directory_invalid",
                                 "历史目录完整认证失败；原数据、备份与持久门禁保持"});
}

namespace {

// Carries the same code as the directory's HTTP error but another message. It is what the
// inspection returns directly; the HTTP encoder replaces it with its own.
Error directoryReaderError() {
  return Error::fromApi(apiError{422, "cookie_batch_publication_directory_invalid",
                                 "批量发布历史分页完整认证失败；已发生事实与全部持久门禁保持"});
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: a plus becomes a space and %2B becomes 2 * 16 + 11 = 43, a plus sign. Bad
// hex digits yield no value.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A percent sign needs two characters after it: in "a%4" only two characters remain from the
      // sign, fewer than 3, so the text is refused.
      if (s.size() - i < 3) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Writes a single spelling for each byte, with uppercase hex, so a colon becomes %3A. Bytes are
// taken as unsigned, since a negative value would index outside the digit table.
std::string formEscape(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Both parts empty means the first page. One part without the other is refused, because a position
// needs the time and the ID together.
bool cursorValid(const std::string& at, const std::string& id) {
  if (at.empty() != id.empty()) return false;
  return at.empty() || (publicationDirectoryTime(at).has_value() && lowerID(id));
}

}  // namespace

// Returns the whole UTC second of a timestamp, or nothing if its form, calendar date or range is
// wrong. Fractions are accepted but do not affect the result.
std::optional<int64_t> publicationDirectoryTime(std::string_view text) {
  static const std::regex pattern(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.[0-9]{1,9})?(?:Z|([+-])(0[0-9]|1[0-9]|2["
      "0-3]):([0-5][0-9]))$");
  std::match_results<std::string_view::const_iterator> m;
  // The longest accepted form has 19 characters of date and time, 10 of fraction and 6 of offset,
  // 35 in all. Longer text is turned away before the pattern runs, and the fixed digit counts keep
  // the conversions below from overflowing.
  if (text.size() > 35 || !std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  auto num = [&](int i) { return std::stoll(m[i].str()); };
  const int64_t y = num(1), mo = num(2), d = num(3), h = num(4), mi = num(5), sec = num(6);
  // Calendar checks of RFC 3339 (leap seconds are not times the agent writes).
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian), without the clock's range limits.
  const int64_t yy = y - (mo <= 2 ? 1 : 0);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t seconds = (era * 146097 + doe - 719468) * 86400 + h * 3600 + mi * 60 + sec;
  // A positive offset means local time is ahead of UTC, so it is subtracted: 08:00:00+08:00 is
  // midnight UTC. With Z the sign group is unmatched and nothing is shifted.
  if (m[7].matched) {
    const int64_t offset = num(8) * 3600 + num(9) * 60;
    seconds += m[7].str() == "+" ? -offset : offset;
  }
  // The range is tested after the offset is applied. The epoch itself gives 0 and is refused.
  if (seconds < 1 || seconds > batchLastBindingUnix) return std::nullopt;
  return seconds;
}

// Accepts exactly one spelling of a query by decoding it, encoding it again in canonical form and
// requiring the same text. Every refusal returns the error supplied by the caller.
Result<batchDirectoryQuery> parseBatchDirectoryQuery(std::string_view expectedPath, std::string_view path,
                                                     std::string_view escapedPath, std::string_view rawQuery,
                                                     bool queryPresent, const Error& refused) {
  // Comparing the escaped path too refuses a path that matches only after percent-decoding.
  if (path != expectedPath || escapedPath != expectedPath) return fail(refused);
  if (!queryPresent || rawQuery.size() > 4096 || !json::isValidUtf8(rawQuery)) return fail(refused);
  std::map<std::string, std::vector<std::string>> values;
  if (rawQuery.find(';') != std::string_view::npos) return fail(refused);
  size_t from = 0;
  // Each round moves past the next ampersand. For "a=1&b=2" the start goes 0, 4, 8, and 8 exceeds
  // the length 7, which ends the loop.
  while (from <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', from);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view pair = rawQuery.substr(from, amp - from);
    from = amp + 1;
    // Skipped here, but a stray ampersand still fails later, because the canonical text does not
    // contain it.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = formUnescape(pair.substr(0, eq));
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return fail(refused);
    values[*name].push_back(*value);
  }
  if (values.size() != 3) return fail(refused);
  std::string canonical;
  // The map yields names in sorted order, so a first page must be asked for as
  // "afterCreatedAt=&afterTaskId=&pageSize=20"; the same parameters in another order are refused.
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!canonical.empty()) canonical.push_back('&');
      canonical += formEscape(name) + "=" + formEscape(v);
    }
  }
  if (canonical != rawQuery) return fail(refused);
  // A repeated name can survive the canonical comparison, so each of the three must also have
  // exactly one value.
  for (std::string_view name : {"pageSize", "afterCreatedAt", "afterTaskId"}) {
    auto it = values.find(std::string(name));
    if (it == values.end() || it->second.size() != 1) return fail(refused);
  }
  batchDirectoryQuery q;
  const std::string& size = values["pageSize"][0];
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), q.pageSize);
  // The whole text must be consumed and print back unchanged, so "20x" and "07" are both refused
  // even though a number can be read from them.
  if (ec != std::errc() || end != size.data() + size.size() || std::to_string(q.pageSize) != size || q.pageSize < 1 ||
      q.pageSize > 20)
    return fail(refused);
  q.afterCreatedAt = values["afterCreatedAt"][0];
  q.afterTaskId = values["afterTaskId"][0];
  if (!cursorValid(q.afterCreatedAt, q.afterTaskId)) return fail(refused);
  return q;
}

Result<batchDirectoryQuery> parseBatchPublicationDirectoryQuery(std::string_view path, std::string_view escapedPath,
                                                                std::string_view rawQuery, bool queryPresent) {
  return parseBatchDirectoryQuery("/local/v1/cookie-batch-publication-directory", path, escapedPath, rawQuery,
                                  queryPresent, batchPublicationDirectoryHTTPError());
}

Result<batchDirectoryQuery> parseBatchPublicationDirectoryRequest(std::string_view document) {
  static constexpr std::string_view names[] = {"format", "version", "pageSize", "afterCreatedAt", "afterTaskId"};
  directoryRequest r;
  if (!decodeStrict(document, names, r) || r.format != directoryRequestFormat || r.version != 1 || r.pageSize < 1 ||
      r.pageSize > 20 || !cursorValid(r.afterCreatedAt, r.afterTaskId))
    return fail(directoryReaderError());
  return batchDirectoryQuery{r.pageSize, r.afterCreatedAt, r.afterTaskId};
}

Result<batchPublicationDirectoryFacts> inspectBatchPublicationDirectory(const Context& ctx, Store& store,
                                                                        const std::string&,
                                                                        std::string_view document) {
  const Error refused = directoryReaderError();
  if (ctx.done()) return fail(refused);
  auto q = parseBatchPublicationDirectoryRequest(document);
  if (!q) return fail(q.error());
  // The key list and the full rows are read in one transaction, so they describe the same state of
  // the table. Nothing is written, and the guard rolls back on every return.
  return store.withConnection([&](Database& db) -> Result<batchPublicationDirectoryFacts> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    struct Rollback {
      Transaction& tx;
      ~Rollback() { (void)tx.rollback(); }
    } rollback{*tx};
    // One row more than the page is requested: with a page size of 20, a 21st row proves that
    // another page exists.
    const int64_t limit = q->pageSize + 1;
    // Newest first, with equal creation times ordered by descending ID. The cursor selects rows
    // strictly after it in that order, so the row it names is not repeated. It is compared with
    // the stored created_at value, which is why the original stamp is handed out rather than its
    // seconds.
    auto rows = q->afterCreatedAt.empty()
                    ? db.query("SELECT id,created_at FROM cookie_batch_publication_jobs ORDER BY created_at DESC,id "
                               "DESC LIMIT ?",
                               std::vector<SqlValue>{limit})
                    : db.query("SELECT id,created_at FROM cookie_batch_publication_jobs WHERE (created_at,id)<(?,?) "
                               "ORDER BY created_at DESC,id DESC LIMIT ?",
                               std::vector<SqlValue>{q->afterCreatedAt, q->afterTaskId, limit});
    if (!rows || static_cast<int64_t>(rows->size()) > limit || ctx.done()) return fail(refused);
    batchPublicationDirectoryFacts facts;
    facts.format = "halvestra.cookie-batch-publication-directory";
    facts.version = 1;
    facts.factBasis = "protected-record-only";
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Row& row : *rows) {
      const auto* id = row.size() == 2 ? std::get_if<std::string>(&row[0]) : nullptr;
      const auto* created = row.size() == 2 ? std::get_if<std::string>(&row[1]) : nullptr;
      if (!id || !created) return fail(refused);
      keys.emplace_back(*id, *created);
    }
    // Every key is inspected, the look-ahead beyond the page included.
    for (size_t i = 0; i < keys.size(); ++i) {
      // One bad key or record refuses the whole page, so a reader does not mistake a shortened
      // list for a complete one.
      const auto& [id, created] = keys[i];
      auto seconds = publicationDirectoryTime(created);
      if (!seconds || !lowerID(id) || ctx.done()) return fail(refused);
      auto row = db.queryRow(batchPublicationRows().selectAll() + " WHERE id=?", std::vector<SqlValue>{id});
      if (!row || !*row) return fail(refused);
      auto task = scanBatchPublicationTask(**row);
      if (!task || ctx.done()) return fail(refused);
      auto item = projectBatchPublicationHistory(nowUnix(), task->envelope);
      // Wiped before the result is examined, so a refused projection does not leave the task's
      // contents behind.
      task->clear();
      // The listed columns must agree with the authenticated task itself, in ID and in creation
      // second.
      if (!item || item->taskId != id || item->createdUnix != *seconds) return fail(refused);
      if (static_cast<int64_t>(i) < q->pageSize) facts.items.push_back(std::move(*item));
    }
    facts.recordReadUnix = nowUnix();
    // The cursor is the last row shown, not the look-ahead. With page size 2 and rows A, B, C it
    // names B, and the next page starts at C; naming C would skip it.
    if (static_cast<int64_t>(keys.size()) > q->pageSize) {
      facts.hasMore = true;
      facts.nextCreatedAt = keys[q->pageSize - 1].second;
      facts.nextTaskId = keys[q->pageSize - 1].first;
    }
    // Items were projected at slightly different moments; they all receive the page's single read
    // time. An item later than that time means the clock went back, and the page is refused.
    for (auto& item : facts.items) {
      if (item.recordReadUnix > facts.recordReadUnix) return fail(refused);
      item.recordReadUnix = facts.recordReadUnix;
    }
    // A trial encoding that refuses an oversized page here; its text is wiped, and the HTTP
    // encoder builds the reply anew from the facts.
    auto trial = envelopeOf(facts, refused);
    if (!trial || ctx.done()) return fail(refused);
    wipeText(*trial);
    return facts;
  });
}

// The query passes through the request document and its parser again, so the page size and cursor
// rules also hold for callers that build the query themselves.
Result<std::string> encodeBatchPublicationDirectoryHTTP(const Context& ctx, Store& store, const std::string& root,
                                                        const batchDirectoryQuery& query) {
  const Error refused = batchPublicationDirectoryHTTPError();
  directoryRequest r{std::string(directoryRequestFormat), 1, query.pageSize, query.afterCreatedAt, query.afterTaskId};
  auto document = canonicalOf(r);
  if (!document) return fail(refused);
  auto facts = inspectBatchPublicationDirectory(ctx, store, root, *document);
  wipeText(*document);
  if (!facts) return fail(refused);
  auto reply = envelopeOf(*facts, refused);
  if (!reply || ctx.done()) return fail(refused);
  return reply;
}

// Holds its lease for the whole inspection and encoding. A page finished after the request or
// service has ended is wiped and refused.
Result<std::string> BatchPublicationDirectoryService::read(const Context& request, const batchDirectoryQuery& query) {
  const Error refused = batchPublicationDirectoryHTTPError();
  auto lease = core_.beginRead(request, refused);
  if (!lease) return fail(lease.error());
  auto reply = encodeBatchPublicationDirectoryHTTP((*lease)->ctx(), core_.store(), root_, query);
  if (!reply || (*lease)->ended()) {
    if (reply) wipeText(*reply);
    return fail(reply ? refused : reply.error());
  }
  if (reply->empty() || reply->size() > batchHistoryReplyCap) {
    wipeText(*reply);
    return fail(refused);
  }
  return reply;
}

// A failure reported by the writer is replaced by the directory error, whereas the history service
// passes the writer's error on.
Result<bool> BatchPublicationDirectoryService::publish(const Context& request, std::string& reply,
                                                       const batchGateHistoryService::replyWriter& write) {
  auto r = core_.publish(request, reply, write, batchPublicationDirectoryHTTPError());
  if (!r) return fail(batchPublicationDirectoryHTTPError());
  return r;
}

}  // namespace halvestra
