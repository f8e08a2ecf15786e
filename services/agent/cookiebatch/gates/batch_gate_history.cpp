/*
 * Answers read-only questions about recovery gate tasks: the history facts of one task, or a page
 * of such facts, newest first. An HTTP encoder turns its arguments into a small internal JSON
 * document, which is parsed strictly before a transaction starts and is rolled back once the read
 * ends. Inside it the task and its publication and recovery rows are loaded, and
 * projectBatchGateHistory checks them against each other before it reports anything. A directory
 * page runs that same inspection on each row it reads, so one bad task refuses the whole page. The
 * service classes at the end run the encoders under a lease from a shared core and hand replies
 * back to that core to publish.
 */
#include "cookiebatch/gates/batch_gate_history.h"

#include <algorithm>
#include <charconv>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

constexpr int64_t lastInstant = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::string_view historyRequestFormat = "halvestra.cookie-batch-recovery-gate-history-request";
constexpr std::string_view directoryRequestFormat = "halvestra.cookie-batch-recovery-gate-directory-request";
constexpr std::string_view directoryPath = "/local/v1/cookie-batch-recovery-gate-directory";

// Used by the inner steps. The HTTP encoders replace it with batchGateHistoryHTTPError, which has
// the same status and code but another message, so a change to the code belongs in both.
Error historyInner() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_gate_history_invalid",
                                 "门禁处置历史完整认证失败；持久门禁与真实部分事实保持"});
}
Error directoryInner() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_gate_directory_invalid",
                                 "门禁处置历史分页完整认证失败；持久门禁与已发生事实保持"});
}

// Holds a reference, so it must be declared after the string it wipes and in the same or an inner
// scope. It then runs first on every return path, and wipes the length the string has at that
// moment.
struct wipeText {
  std::string& s;
  ~wipeText() { secureWipe(s.data(), s.size()); }
};

// Null entries are skipped, so the guard can be set up straight after parsing, before the results
// are tested. The values must stay where they are while it lives, as it keeps plain pointers to
// them.
struct jsonWipe {
  std::vector<json::Value*> values;
  ~jsonWipe() {
    for (auto* v : values)
      if (v) wipeBatchJson(*v);
  }
};

// Days from 1970-01-01 in the Gregorian calendar. The year is counted from March, which puts the
// leap day last, and split into eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and taking 719468 off
// gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An RFC 3339 time ("T" and "Z" or an offset, a fraction of up to nine digits): its Unix second,
// truncated, and whether it had a non-zero fraction.
struct unixSecond {
  int64_t second = 0;
  bool fraction = false;
};
std::optional<unixSecond> rfc3339Second(std::string_view s) {
  // Reads exactly n ASCII digits and checks the bounds first. After a failure out may hold a
  // partial number, so callers must drop it.
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest accepted form is 20 characters, the 19 of date and time plus "Z". The size test
  // comes first because the separators are then indexed directly. Lower-case "t" and "z" are
  // refused.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested before monthDays is indexed. The table gives February 29 days, so
  // common years need the extra test: 2000-02-29 passes and 1900-02-29 does not. A leap second
  // written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  size_t i = 19;
  unixSecond out;
  // The fraction's digits are not kept, only whether one of them is non-zero: ".000" leaves
  // fraction false and ".5" sets it. A bare dot or more than nine digits is refused.
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    while (i + 1 + n < s.size() && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '9') {
      if (s[i + 1 + n] != '0') out.fraction = true;
      ++n;
    }
    if (n == 0 || n > 9) return std::nullopt;
    i += 1 + n;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 2024-01-01T08:00:00+08:00 gives 28800 and lands on 2024-01-01T00:00:00Z. The six characters
    // skipped next are the sign, two digits, the colon and two digits.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole time invalid.
  if (i != s.size()) return std::nullopt;
  out.second = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return out;
}

// A time that does not parse becomes 0. For the created, updated and expiry times, the range
// checks in projectBatchGateHistory refuse that value.
int64_t secondOrZero(std::string_view text) {
  auto s = rfc3339Second(text);
  return s ? s->second : 0;
}

// Copies the current row's UpdatedAt into a parsed copy of the bound record and then compares the
// two whole, so a change in any other member makes them differ. Both sides need a Metadata object
// that has UpdatedAt; otherwise the answer is false.
bool sameButUpdatedAt(std::span<const uint8_t> bound, const json::Value& current) {
  auto b = batchGateRecordJSON(bound);
  jsonWipe wipe{{b ? &*b : nullptr}};
  if (!b || !b->isObject() || !current.isObject()) return false;
  const json::Value* cm = current.find("Metadata");
  if (!cm || !cm->isObject() || !cm->find("UpdatedAt")) return false;
  bool replaced = false;
  for (auto& [key, value] : b->members()) {
    if (key != "Metadata" || !value.isObject() || !value.find("UpdatedAt")) continue;
    value.set("UpdatedAt", *cm->find("UpdatedAt"));
    replaced = true;
  }
  return replaced && *b == current;
}

// The strict parse of an internal request document: the members given, the cap, a re-encoding
// that fits it.
template <class T>
std::optional<T> parseDocument(std::string_view document, std::initializer_list<std::string_view> names) {
  if (document.empty() || document.size() > 4096) return std::nullopt;
  // Works on its own copy so that the text can be wiped on every return path without touching the
  // caller's buffer.
  std::string copy(document);
  wipeText wipe{copy};
  if (!cookieTaskV2JSONValid(copy, 4096, names)) return std::nullopt;
  auto parsed = json::parse(copy);
  if (!parsed) return std::nullopt;
  T out;
  auto decoded = json::decodeInto(*parsed, out);
  wipeBatchJson(*parsed);
  if (!decoded) return std::nullopt;
  // The decoded members are encoded again because the canonical text can differ in length from the
  // text received; the cap has to hold for both.
  json::Value again = json::toValue(out);
  auto length = batchCanonicalLength(again);
  wipeBatchJson(again);
  if (!length || *length > 4096) return std::nullopt;
  return out;
}

// The names given in fields serve both the decoding and the re-encoding in parseDocument. They
// must match the list that parseBatchGateHistoryRequest passes for the strict check.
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

// The two cursor members are present even for the first page, where both are empty strings.
struct directoryRequest {
  std::string format;
  int64_t version = 0;
  int64_t pageSize = 0;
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

std::optional<std::string> canonicalDocument(const json::Value& v) { return batchCanonicalText(v); }

// Reads a read-only transaction's worth on the store's connection.
template <class T>
Result<T> readOnly(Store& store, const Error& refused, const std::function<Result<T>(Database&)>& body) {
  // The body's queries all run in one transaction. It is rolled back on success too, since there
  // is nothing to commit, and the body's result or error is returned as it is; refused covers only
  // a transaction that does not begin.
  return store.withConnection([&](Database& db) -> Result<T> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(refused);
    auto r = body(db);
    (void)tx->rollback();
    return r;
  });
}

// The cursor is both values or neither. Both empty asks for the first page; one without the other
// is refused, because a position in the directory needs the time and the id that breaks ties.
bool cursorPair(const std::string& created, const std::string& id) {
  if (created.empty() != id.empty()) return false;
  if (created.empty()) return true;
  return batchGateDirectoryTime(created).has_value() && isID(id);
}

// Writes the one form spelling that the query parser accepts: letters, digits and "-_.~" stay, a
// space becomes "+", and other bytes become "%" with upper-case hex, so ":" turns into "%3A".
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Decodes either case of hex digit and leaves it to the caller to refuse a spelling that is not
// canonical. An escape cut short fails: "%4" has size 2, so i + 2 reaches the end, while "%41"
// gives "A".
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int a = hexValue(s[i + 1]), b = hexValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Error batchGateHistoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_gate_history_invalid",
                                 "门禁处置历史完整认证失败；原数据、备份与持久门禁保持"});
}
Error batchGateDirectoryHTTPError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_gate_directory_invalid",
                                 "历史目录完整认证失败；原数据、备份与持久门禁保持"});
}
Error batchGateHistoryUnavailable() {
  return Error::fromApi(apiError{503, "cookie_batch_history_unavailable", "本次历史只读服务尚未建立"});
}
Error batchGateDirectoryUnavailable() {
  return Error::fromApi(apiError{503, "cookie_batch_directory_unavailable", "本次历史目录只读服务尚未建立"});
}

// Works only on its arguments, with the current time passed in, and reads no database itself. Any
// mismatch refuses the whole projection, so a caller gets either complete facts or the one error.
Result<batchGateHistoryFacts> projectBatchGateHistory(int64_t nowUnix, const batchGateTaskEnvelope& gate,
                                                      std::span<const uint8_t> publication,
                                                      std::span<const uint8_t> recovery) {
  const Error refused = historyInner();
  const batchGateTaskMetadata& m = gate.Metadata;
  const batchRecoveryGateBindingWire& b = gate.Binding;
  // The task and both rows, each exactly its canonical text.
  if (!batchGateTaskValid(gate)) return fail(refused);
  auto pub = batchGateRecordJSON(publication), rec = batchGateRecordJSON(recovery);
  jsonWipe wipe{{pub ? &*pub : nullptr, rec ? &*rec : nullptr}};
  if (!pub || !rec || !gatePublicationRecordValid(*pub) || !gateRecoveryRecordValid(*rec) ||
      !batchGateCanonicalBytes(publication, *pub) || !batchGateCanonicalBytes(recovery, *rec))
    return fail(refused);
  // Both readers report into the same ok flag, so it has to be tested after a group of reads and
  // before the outcome of those reads counts.
  bool ok = true;
  gateJSON p(&*pub, ok), r(&*rec, ok);
  const bool resolvedPair = r["Version"].i() == 2;
  if (!ok) return fail(refused);
  // Says whether the resolution found in the rows is this task's own. It stays false while the
  // recovery row is not at version 2, and also when an ended task never recorded a resolution. It
  // becomes true at version 2 for a task that is still active or has recorded GatesResolved, once
  // the checks below pass.
  bool ownResolution = false;
  if (resolvedPair) {
    if (!batchGateTaskActive(m.State) && !m.GatesResolved) {
      // A task that ended without recording a resolution never committed one (its finish and
      // every start record a committed resolution as resolved), so another gate resolved the
      // pair after it: the rows still have to be the ones bound, and this task reports only its
      // own outcome.
      if (p["Root"].s() != b.Root || r["Root"].s() != b.Root || p["Metadata"]["ID"].s() != b.Request.PublicationTaskID ||
          r["Metadata"]["ID"].s() != b.Request.RecoveryTaskID || !ok)
        return fail(refused);
    } else {
      // The resolution is this task's own: its final record names the publication row as it is.
      if (!m.IntentRecorded || !batchGateFinalRecordValid(recovery, gate)) return fail(refused);
      auto parent = base64Decode(r["Metadata"]["GateResolution"]["ParentRecord"].s());
      // The four-iterator form of std::equal compares lengths as well, so a record that is only a
      // prefix of the other does not match. The decoded copy is wiped before the result is acted
      // on.
      const bool same = ok && parent && std::equal(parent->begin(), parent->end(), publication.begin(), publication.end());
      if (parent) secureWipe(parent->data(), parent->size());
      if (!same) return fail(refused);
      // A task that has recorded the resolution must hold the recovery row byte for byte. An
      // active task may find the row resolved before it has recorded that itself; it then reports
      // coreResolutionRecorded true and gatesResolved false.
      if (m.GatesResolved && !std::equal(gate.FinalRecoveryRecord.begin(), gate.FinalRecoveryRecord.end(),
                                         recovery.begin(), recovery.end()))
        return fail(refused);
      ownResolution = true;
    }
  } else {
    // Unresolved, the rows are the bound ones but for their update times.
    if (m.GatesResolved || !sameButUpdatedAt(b.PublicationRecord, *pub) || !sameButUpdatedAt(b.RecoveryRecord, *rec))
      return fail(refused);
  }
  // The facts, and the times they must agree with.
  batchGateHistoryFacts f;
  f.gateTaskId = m.ID;
  f.publicationTaskId = b.Request.PublicationTaskID;
  f.recoveryTaskId = b.Request.RecoveryTaskID;
  f.state = m.State;
  f.createdUnix = secondOrZero(m.CreatedAt);
  f.updatedUnix = secondOrZero(m.UpdatedAt);
  f.expiresUnix = secondOrZero(m.ExpiresAt);
  f.finishedUnix = m.FinishedAt.empty() ? 0 : secondOrZero(m.FinishedAt);
  f.recordReadUnix = nowUnix;
  f.intentRecorded = m.IntentRecorded;
  f.coreResolutionRecorded = ownResolution;
  f.gatesResolved = m.GatesResolved;
  f.resourcesRetired = m.ResourcesRetired;
  f.cleanupPending = batchGateTaskActive(m.State);
  const int64_t pubUpdated = secondOrZero(p["Metadata"]["UpdatedAt"].s()),
                recUpdated = secondOrZero(r["Metadata"]["UpdatedAt"].s());
  // The lower bound of 1 also catches the 0 of an unreadable time. The expiry must be exact:
  // created at 1000 means expires at 1120. The current time may not lie before any of the update
  // times, so a clock set back behind them refuses the read.
  if (!ok || f.createdUnix < 1 || f.createdUnix > batchLastBindingUnix || f.expiresUnix != f.createdUnix + 120 ||
      f.updatedUnix < f.createdUnix || nowUnix < f.updatedUnix || nowUnix < pubUpdated || nowUnix < recUpdated ||
      nowUnix > lastInstant)
    return fail(refused);
  if (b.Current.empty() || b.Current.size() > 100) return fail(refused);
  // The reply says only that the task has an error; the recorded code itself is replaced by this
  // fixed one.
  f.errorCode = m.ErrorCode.empty() ? "" : "cookie_batch_recovery_gate_history_record_error";
  // An intent without a recorded resolution blocks only while the task is active: a task that
  // failed after its intent holds nothing, and a new gate may follow it.
  f.taskDataBlocked = f.cleanupPending || !f.resourcesRetired;
  for (const auto& c : b.Current) {
    // Only the sequence and profile differ from target to target. The flags are facts of the whole
    // task, repeated in each entry, and their order here must follow the member order of the
    // target type.
    f.targets.push_back({c.current.Sequence, c.current.ProfileID, f.coreResolutionRecorded, f.gatesResolved, f.coreResolutionRecorded,
                         f.cleanupPending, f.taskDataBlocked});
  }
  // The reply must fit its bound.
  json::Value reply = json::Value::object();
  reply.set("data", json::toValue(f));
  auto length = batchCanonicalLength(reply);
  wipeBatchJson(reply);
  // The extra byte is the newline that encodeBatchGateHistoryHTTP puts after the canonical text.
  if (!length || *length + 1 > batchGateReplyCap) return fail(refused);
  return f;
}

// Expects the caller to hold the transaction, which lets a directory page inspect many tasks in
// the same one. The context is tested again after each step, so a request that ends midway gets
// the error and not late facts.
Result<batchGateHistoryFacts> inspectBatchRecoveryGateHistoryTx(const Context& ctx, Database& tx, const std::string& id) {
  const Error refused = historyInner();
  auto gate = getBatchGateTask(ctx, tx, id);
  if (!gate || ctx.done()) return fail(refused);
  batchGateTask held;
  held.env = std::move(*gate);
  auto pair = readBatchRecoveryGatePair(tx, held.env.Binding.Request.PublicationTaskID,
                                        held.env.Binding.Request.RecoveryTaskID);
  if (!pair || ctx.done()) return fail(refused);
  auto facts = projectBatchGateHistory(batchUnixNow(), held.env, pair->publication, pair->recoveryRecord);
  // Cleared before the result is looked at, so the record bytes are dropped on failure as well as
  // on success.
  pair->clear();
  if (!facts || ctx.done()) return fail(refused);
  return facts;
}

Result<std::string> parseBatchGateHistoryRequest(std::string_view document) {
  auto r = parseDocument<historyRequest>(document, {"format", "version", "taskId"});
  if (!r || r->format != historyRequestFormat || r->version != 1 || !isID(r->taskId)) return fail(historyInner());
  return r->taskId;
}

Result<batchGateHistoryFacts> inspectBatchRecoveryGateHistory(const Context& ctx, Store& store, std::string_view document) {
  if (ctx.done()) return fail(historyInner());
  auto id = parseBatchGateHistoryRequest(document);
  if (!id) return fail(id.error());
  return readOnly<batchGateHistoryFacts>(store, historyInner(), [&](Database& db) {
    return inspectBatchRecoveryGateHistoryTx(ctx, db, *id);
  });
}

// Goes through the document form instead of calling the inspection directly, so an id from HTTP
// passes the same strict parse as any other caller's. Inner errors are replaced by the HTTP one.
Result<std::string> encodeBatchGateHistoryHTTP(const Context& ctx, Store& store, const std::string& id) {
  const Error refused = batchGateHistoryHTTPError();
  json::Value doc = json::Value::object();
  doc.set("format", std::string(historyRequestFormat));
  doc.set("version", 1);
  doc.set("taskId", id);
  auto text = canonicalDocument(doc);
  if (!text) return fail(refused);
  wipeText wipe{*text};
  auto facts = inspectBatchRecoveryGateHistory(ctx, store, *text);
  if (!facts) return fail(refused);
  json::Value reply = json::Value::object();
  reply.set("data", json::toValue(*facts));
  auto out = batchCanonicalText(reply);
  wipeBatchJson(reply);
  if (!out || out->size() + 1 > batchGateReplyCap || ctx.done()) {
    if (out) secureWipe(out->data(), out->size());
    return fail(refused);
  }
  *out += '\n';
  return std::move(*out);
}

// The longest accepted time has 35 characters: 19 for date and time, 10 for a dot and nine digits,
// 6 for an offset. A fraction of zeros passes, but a non-zero one is refused because directory
// times are whole seconds.
std::optional<int64_t> batchGateDirectoryTime(std::string_view text) {
  if (text.size() > 35) return std::nullopt;
  auto s = rfc3339Second(text);
  if (!s || s->fraction || s->second < 1 || s->second > batchLastBindingUnix) return std::nullopt;
  return s->second;
}

Result<batchGateDirectoryQuery> parseBatchGateDirectoryQuery(std::string_view decodedPath, std::string_view escapedPath,
                                                             std::string_view rawQuery) {
  const Error refused = batchGateDirectoryHTTPError();
  // Both forms of the path must match, so a path that only becomes right after unescaping is
  // refused.
  if (decodedPath != directoryPath || escapedPath != directoryPath) return fail(refused);
  if (rawQuery.empty() || rawQuery.size() > 4096 || !json::isValidUtf8(rawQuery)) return fail(refused);
  std::vector<std::pair<std::string, std::string>> members;
  size_t from = 0;
  // The bound includes the size so that an empty part after a final "&" is still visited. For
  // "a=1" the first pass sets from to 4, past the size of 3, and the loop ends.
  while (from <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', from);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view part = rawQuery.substr(from, amp - from);
    from = amp + 1;
    if (part.find(';') != std::string_view::npos) return fail(refused);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = unescapeForm(part.substr(0, eq));
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) return fail(refused);
    members.emplace_back(std::move(*name), std::move(*value));
  }
  std::vector<std::string> names;
  for (const auto& [n, v] : members) names.push_back(n);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Counts distinct names only. A repeated name can still pass here and is caught below, where the
  // number of members must be three as well.
  if (names.size() != 3) return fail(refused);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical;
  for (const auto& [n, v] : members) {
    if (!canonical.empty()) canonical += '&';
    appendEscaped(canonical, n);
    canonical += '=';
    appendEscaped(canonical, v);
  }
  // The members are rebuilt in name order with the canonical escapes and must equal the raw text,
  // so each query has a single accepted spelling. A first page is exactly
  // "afterCreatedAt=&afterTaskId=&pageSize=20"; another order, a stray "&" or lower-case hex is
  // refused.
  if (canonical != rawQuery || members.size() != 3 || members[0].first != "afterCreatedAt" ||
      members[1].first != "afterTaskId" || members[2].first != "pageSize")
    return fail(refused);
  const std::string& size = members[2].second;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // One or two digits, no leading zero, the whole text consumed: "20" passes, while "05", "21" and
  // "5x" do not. std::from_chars takes no plus sign, and a negative number falls below 1.
  if (size.empty() || size.size() > 2 || size[0] == '0' || ec != std::errc{} || end != size.data() + size.size() ||
      n < 1 || n > 20)
    return fail(refused);
  batchGateDirectoryQuery q{n, members[0].second, members[1].second};
  if (!cursorPair(q.afterCreatedAt, q.afterTaskId)) return fail(refused);
  return q;
}

// Repeats the page range and cursor rule of the query parser, because
// inspectBatchRecoveryGateDirectory takes a document and cannot assume that it came from a checked
// query.
Result<batchGateDirectoryQuery> parseBatchGateDirectoryRequest(std::string_view document) {
  auto r = parseDocument<directoryRequest>(document, {"format", "version", "pageSize", "afterCreatedAt", "afterTaskId"});
  if (!r || r->format != directoryRequestFormat || r->version != 1 || r->pageSize < 1 || r->pageSize > 20 ||
      !cursorPair(r->afterCreatedAt, r->afterTaskId))
    return fail(directoryInner());
  return batchGateDirectoryQuery{r->pageSize, r->afterCreatedAt, r->afterTaskId};
}

// Returns the text without a newline but keeps one byte free for it, as the HTTP encoder appends
// one.
Result<std::string> encodeBatchGateDirectory(const batchGateDirectoryFacts& facts) {
  json::Value reply = json::Value::object();
  reply.set("data", json::toValue(facts));
  auto out = batchCanonicalText(reply);
  wipeBatchJson(reply);
  if (!out || out->size() + 1 > batchGateReplyCap) {
    if (out) secureWipe(out->data(), out->size());
    return fail(directoryInner());
  }
  return std::move(*out);
}

Result<batchGateDirectoryFacts> inspectBatchRecoveryGateDirectory(const Context& ctx, Store& store,
                                                                  std::string_view document) {
  const Error refused = directoryInner();
  if (ctx.done()) return fail(refused);
  auto q = parseBatchGateDirectoryRequest(document);
  if (!q) return fail(q.error());
  return readOnly<batchGateDirectoryFacts>(store, refused, [&](Database& db) -> Result<batchGateDirectoryFacts> {
    const int64_t n = q->pageSize;
    // Asks for one row more than the page holds, which shows whether another page follows without
    // a count. The row comparison starts strictly after the cursor in descending order, and the id
    // decides between equal times, so tasks created in the same second are neither skipped nor
    // repeated.
    auto rows = q->afterTaskId.empty()
                    ? db.query("SELECT id,created_at FROM cookie_batch_recovery_gate_jobs ORDER BY created_at DESC,id "
                               "DESC LIMIT ?",
                               std::vector<SqlValue>{n + 1})
                    : db.query("SELECT id,created_at FROM cookie_batch_recovery_gate_jobs WHERE (created_at,id)<(?,?) "
                               "ORDER BY created_at DESC,id DESC LIMIT ?",
                               std::vector<SqlValue>{q->afterCreatedAt, q->afterTaskId, n + 1});
    if (!rows || static_cast<int64_t>(rows->size()) > n + 1 || ctx.done()) return fail(refused);
    batchGateDirectoryFacts facts;
    facts.items.reserve(static_cast<size_t>(n));
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Row& row : *rows) {
      const std::string* id = row.size() == 2 ? std::get_if<std::string>(&row[0]) : nullptr;
      const std::string* created = row.size() == 2 ? std::get_if<std::string>(&row[1]) : nullptr;
      if (!id || !created) return fail(refused);
      keys.emplace_back(*id, *created);
    }
    for (size_t j = 0; j < keys.size(); ++j) {
      auto c = batchGateDirectoryTime(keys[j].second);
      if (!c || !isID(keys[j].first)) return fail(refused);
      // The extra row is inspected like the others, though it is not returned, so hasMore never
      // points at a task that failed its checks. The facts must also agree with the id and time of
      // the row that led to them.
      auto item = inspectBatchRecoveryGateHistoryTx(ctx, db, keys[j].first);
      if (!item || ctx.done() || item->gateTaskId != keys[j].first || item->createdUnix != *c) return fail(refused);
      if (static_cast<int64_t>(j) < n) facts.items.push_back(std::move(*item));
    }
    facts.recordReadUnix = batchUnixNow();
    facts.hasMore = static_cast<int64_t>(keys.size()) > n;
    if (facts.hasMore) {
      // The cursor is the last returned row, not the extra one. With a page size of 2 and keys a,
      // b, c, the cursor is b and the next page starts at c.
      facts.nextCreatedAt = keys[static_cast<size_t>(n) - 1].second;
      facts.nextTaskId = keys[static_cast<size_t>(n) - 1].first;
    }
    for (auto& item : facts.items) {
      // All items get the page's own read time, taken after the last inspection. An item with a
      // later time means the clock went back during the read, and the page is refused.
      if (item.recordReadUnix > facts.recordReadUnix) return fail(refused);
      item.recordReadUnix = facts.recordReadUnix;
    }
    // Encoded only to prove that the page fits the reply cap; the text is wiped and the facts are
    // returned.
    auto encoded = encodeBatchGateDirectory(facts);
    if (!encoded || ctx.done()) return fail(refused);
    secureWipe(encoded->data(), encoded->size());
    return facts;
  });
}

Result<std::string> encodeBatchGateDirectoryHTTP(const Context& ctx, Store& store, const batchGateDirectoryQuery& q) {
  const Error refused = batchGateDirectoryHTTPError();
  json::Value doc = json::Value::object();
  doc.set("format", std::string(directoryRequestFormat));
  doc.set("version", 1);
  doc.set("pageSize", q.pageSize);
  doc.set("afterCreatedAt", q.afterCreatedAt);
  doc.set("afterTaskId", q.afterTaskId);
  auto text = canonicalDocument(doc);
  if (!text) return fail(refused);
  wipeText wipe{*text};
  auto facts = inspectBatchRecoveryGateDirectory(ctx, store, *text);
  if (!facts) return fail(refused);
  auto out = encodeBatchGateDirectory(*facts);
  if (!out || ctx.done()) {
    if (out) secureWipe(out->data(), out->size());
    return fail(refused);
  }
  *out += '\n';
  return std::move(*out);
}

namespace {

// One read on the core: counted in flight, ended with the request or the service, and a reply of
// a sendable size.
Result<std::string> readOn(batchGateHistoryService& core, const Context& request, const Error& refused,
                           const std::function<Result<std::string>(const Context&, Store&)>& encode) {
  // The encoder runs with the lease's context, not the request's, and the lease is held until this
  // function returns.
  auto lease = core.beginRead(request, refused);
  if (!lease) return fail(lease.error());
  auto reply = encode((*lease)->ctx(), core.store());
  if (!reply) return fail(reply.error());
  // Tested after encoding, so a reply finished for a read that has meanwhile ended is wiped
  // instead of returned. Empty and oversized replies go the same way.
  if ((*lease)->ended() || reply->empty() || reply->size() > batchGateReplyCap) {
    secureWipe(reply->data(), reply->size());
    return fail(refused);
  }
  return reply;
}

}  // namespace

Result<std::string> BatchGateHistoryService::read(const Context& request, const std::string& id) {
  // A malformed id is refused before a lease is taken.
  if (!isID(id)) return fail(batchGateHistoryHTTPError());
  return readOn(core_, request, batchGateHistoryHTTPError(),
                [&](const Context& c, Store& store) { return encodeBatchGateHistoryHTTP(c, store, id); });
}

Result<bool> BatchGateHistoryService::publish(const Context& request, std::string& reply,
                                              const batchGateHistoryService::replyWriter& write) {
  return core_.publish(request, reply, write, batchGateHistoryHTTPError());
}

Result<std::string> BatchGateDirectoryService::read(const Context& request, const batchGateDirectoryQuery& query) {
  // The query is not checked here; its range and cursor are tested when the document built from it
  // is parsed.
  return readOn(core_, request, batchGateDirectoryHTTPError(),
                [&](const Context& c, Store& store) { return encodeBatchGateDirectoryHTTP(c, store, query); });
}

Result<bool> BatchGateDirectoryService::publish(const Context& request, std::string& reply,
                                                const batchGateHistoryService::replyWriter& write) {
  return core_.publish(request, reply, write, batchGateDirectoryHTTPError());
}

}  // namespace halvestra
