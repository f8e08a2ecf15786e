/*
 * Keeps batches of profile creations in the database and carries each from preview through
 * creation, row-by-row execution, cancel, interrupt and resume to the reply a client reads.
 * Creation writes the batch, an optional sealed TOTP key and the items in one transaction; a
 * launched worker then alternates takeProfileBatchRow and finishProfileBatchRow until nothing is
 * queued. The states stored in the tables are what worker and requests share: take, finish, cancel
 * and resume check the state they start from inside a transaction, so they can interleave between
 * rows. Reads copy the rows out while holding the connection and fill in names afterwards, helped
 * by a small process-wide cache.
 */
#include "profiles/creation_batches.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/account_check.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/profile_batch_recovery.h"
#include "core/profiles.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"
#include "profiles/batch_worker.h"
#include "profiles/profile_batch_service.h"
#include "profiles/totp.h"
#include "runtime/manager.h"

namespace halvestra {

// The caller appends GROUP BY b.id and any ordering, and scanProfileBatch reads the columns by
// position, so the two must change together. The LEFT JOIN keeps a batch without items, for which
// coalesce turns the NULL sums into 0. Cancelled rows count only in the total: 10 rows with 4
// succeeded, 1 failed and 5 cancelled give 10, 4, 1 and 0 pending.
const std::string_view profileBatchQuery =
    "SELECT b.id,b.request_key,b.state,b.created_at,b.updated_at,b.finished_at,count(i.source_line),"
    "coalesce(sum(i.state='succeeded'),0),coalesce(sum(i.state='failed'),0),"
    "coalesce(sum(i.state IN ('queued','running','interrupted')),0) "
    "FROM profile_batches b LEFT JOIN profile_batch_items i ON i.batch_id=b.id ";

namespace {

constexpr size_t kMaxRows = 1000;
constexpr int64_t kMaxSourceLine = 1000000;
constexpr std::string_view kWorkerFailure = "本地任务执行失败，请检查磁盘和任务记录";

// NULL and any other non-text value come back as an empty string, so a column where NULL has its
// own meaning, such as finished_at, is tested for its type first.
std::string text(const SqlValue& v) {
  const std::string* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}
int64_t integer(const SqlValue& v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  return n ? *n : 0;
}

// Wipes a sealed copy when the request that made it ends, whatever the outcome.
struct WipeOnExit {
  // Held by reference, so the destructor wipes whatever the optional contains at that moment,
  // including a blob assigned after the guard was made.
  std::optional<Blob>& blob;
  ~WipeOnExit() {
    if (blob && !blob->empty()) secureWipe(blob->data(), blob->size());
  }
};

// Source lines must be unique because a line number identifies a row within its batch, both in the
// item updates and in batchRowKey. They need not be sorted or contiguous: 5, 3 passes and is later
// read back as 3, 5, while 7, 8, 7 fails at the third row.
Result<void> checkRows(const std::vector<BatchRowInput>& rows) {
  if (rows.empty() || rows.size() > kMaxRows) return fail(bad("每批须有 1–1000 行环境"));
  std::set<int64_t> seen;
  for (const BatchRowInput& row : rows) {
    if (row.sourceLine < 1 || row.sourceLine > kMaxSourceLine || !seen.insert(row.sourceLine).second) {
      return fail(bad("源行号无效或重复"));
    }
  }
  return {};
}

Result<void> checkBatchId(const std::string& id) {
  if (!isID(id)) return fail(bad("批量任务 ID 无效"));
  return {};
}

// One parse of the stored text serves both the web-notification check and the decoding.
Result<ProfileInput> decodeStoredInput(std::string_view raw) {
  auto v = json::parse(raw);
  if (auto r = v ? validateWebNotificationsDocument(*v, false) : validateWebNotificationsConfig(raw, false); !r) {
    return fail(r.error());
  }
  ProfileInput input;
  if (auto r = json::decodeInto(*v, input); !r) return fail(r.error());
  return input;
}

// The row names of the batches read last, each with the stored input it was decoded from. A
// client polls a batch over and over while its worker runs, and a row's stored input is never
// rewritten, so each input is decoded once; every read still compares each stored input with
// the one its name came from and decodes again any row whose input is not that text.
struct DecodedRow {
  int64_t sourceLine = 0;
  std::string input;
  std::string name;
};
using DecodedRows = std::vector<DecodedRow>;

// A least-recently-used list with the newest entry in front, guarded by mu_. Rows are handed out
// as a shared pointer to const data, so a reader can go on using them without the lock, even after
// the entry was evicted or replaced.
class DecodedNames {
 public:
  std::shared_ptr<const DecodedRows> find(const std::string& id) {
    std::lock_guard lock(mu_);
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->id != id) continue;
      // Relinks the found node to the front without copying it, which keeps eviction from the back
      // aimed at the batch read longest ago.
      recent_.splice(recent_.begin(), recent_, it);
      return recent_.front().rows;
    }
    return nullptr;
  }

  // Replaces what is held for the batch. The size is added up before the lock is taken, so walking
  // a large batch does not hold up other readers.
  void keep(const std::string& id, std::shared_ptr<const DecodedRows> rows) {
    size_t bytes = 0;
    // Counts only the characters of the texts, not the overhead of strings and vectors, so the
    // byte limit is approximate.
    for (const DecodedRow& row : *rows) bytes += row.input.size() + row.name.size();
    std::lock_guard lock(mu_);
    // The old entry goes first, even when the new rows turn out too large to hold. An id is thus
    // listed at most once, and bytes_ stays the sum over the listed entries.
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->id != id) continue;
      bytes_ -= it->bytes;
      recent_.erase(it);
      break;
    }
    // A batch of unusually large rows is decoded on each read rather than held.
    if (bytes > kMaxBytes) return;
    recent_.push_front(Entry{id, std::move(rows), bytes});
    bytes_ += bytes;
    // The new entry alone fits the limit, so the loop stops before removing it. With four batches
    // of 1 MiB held and a fifth of 2 MiB added, the first pop leaves 4 entries and 5 MiB, the
    // second 3 entries and 4 MiB, which is within both limits.
    while (recent_.size() > kMaxBatches || bytes_ > kMaxBytes) {
      bytes_ -= recent_.back().bytes;
      recent_.pop_back();
    }
  }

 private:
  static constexpr size_t kMaxBatches = 4;
  static constexpr size_t kMaxBytes = 4 << 20;
  struct Entry {
    std::string id;
    std::shared_ptr<const DecodedRows> rows;
    size_t bytes = 0;
  };
  std::mutex mu_;
  std::list<Entry> recent_;
  size_t bytes_ = 0;
};

// One cache for the whole process, built on first use; the language makes that initialization
// thread-safe.
DecodedNames& decodedNames() {
  static DecodedNames names;
  return names;
}

// One item as read. Its texts lie one after another in StoredBatch::texts, so that the read
// copies each row without an allocation of its own: state, result profile id, error code,
// error message, and the stored input where the kept names did not cover the row.
struct StoredItem {
  int64_t sourceLine = 0;
  size_t begin = 0;
  size_t lengths[4] = {};
  // Unset means the kept name covers the row and the input was not copied. A copied input that
  // happens to be empty is 0, which is why this is not a plain length.
  std::optional<size_t> inputLength;
};

// A batch and its rows as stored, the names not yet filled in.
struct StoredBatch {
  ProfileBatch batch;
  std::vector<StoredItem> items;
  std::string texts;
  // What the cache held at the time of the read; it may be null or match only some rows. After
  // nameItems succeeds, the entry at index i belongs to items[i]. Sharing ownership keeps the rows
  // alive if the cache drops them meanwhile.
  std::shared_ptr<const DecodedRows> decoded;
};

// Reads the batch and its items while the caller holds the connection. The counts come from
// the items themselves, which the same read returns anyway, and nothing is decoded here: the
// connection is held for the two queries alone.
Result<StoredBatch> readProfileBatchTx(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = requireRow(db.queryRow(
      "SELECT id,request_key,state,created_at,updated_at,finished_at FROM profile_batches WHERE id=?", args));
  if (!row) return fail(dbErr(row.error()));
  const Row& r = *row;
  StoredBatch stored;
  ProfileBatch& b = stored.batch;
  b.id = text(r[0]);
  b.requestKey = text(r[1]);
  b.state = text(r[2]);
  b.createdAt = text(r[3]);
  b.updatedAt = text(r[4]);
  // A NULL finished_at leaves the optional unset, which the JSON writer shows as null rather than
  // as an empty string.
  if (std::holds_alternative<std::string>(r[5])) b.finishedAt = text(r[5]);
  stored.decoded = decodedNames().find(id);
  const DecodedRows* decoded = stored.decoded.get();
  if (decoded) {
    stored.items.reserve(decoded->size());
    // Only a guess at the text per row to save regrowth; longer texts still fit because the string
    // grows.
    stored.texts.reserve(decoded->size() * 64);
  }
  auto items = db.forEachRow(
      "SELECT source_line,input_json,state,result_profile_id,error_code,error_message FROM profile_batch_items "
      "WHERE batch_id=? ORDER BY source_line",
      args, [&](const Statement& s) -> Result<void> {
        StoredItem item;
        item.sourceLine = s.storedInt64(0);
        // Items remember offsets rather than views, since each append to texts may move the
        // buffer.
        item.begin = stored.texts.size();
        for (int column = 2; column <= 5; ++column) {
          const std::string_view value = s.storedText(column);
          item.lengths[column - 2] = value.size();
          stored.texts += value;
        }
        // This view is valid only until the next append, so the counting below has to come before
        // the stored input is added to texts.
        const std::string_view state(stored.texts.data() + item.begin, item.lengths[0]);
        // A cancelled row matches none of these branches and shows up in the total alone, in
        // agreement with the sums of profileBatchQuery.
        if (state == "succeeded") {
          ++b.succeeded;
        } else if (state == "failed") {
          ++b.failed;
        } else if (state == "queued" || state == "running" || state == "interrupted") {
          ++b.pending;
        }
        const std::string_view input = s.storedText(1);
        const size_t i = stored.items.size();
        // Both lists are ordered by source line, so comparing the same index is enough, and a
        // mismatch only costs a new decode. The input is compared in full, so a kept name is used
        // only for the very text it was decoded from. On a mismatch the input is appended right
        // after the four texts, where nameItems looks for it.
        if (!decoded || i >= decoded->size() || (*decoded)[i].sourceLine != item.sourceLine ||
            (*decoded)[i].input != input) {
          item.inputLength = input.size();
          stored.texts += input;
        }
        stored.items.push_back(item);
        return {};
      });
  if (!items) return fail(items.error());
  b.total = static_cast<int64_t>(stored.items.size());
  return stored;
}

// Gives every item its name in stored.decoded: the kept names where they cover the row, else
// the name decoded from its stored input. What was decoded is kept for the next read. A stored
// input that fails its check fails the read.
Result<void> nameItems(StoredBatch& stored) {
  bool covered = true;
  // One row not covered is enough to build a whole new list, because names are found by index and
  // the list must line up with all items.
  for (const StoredItem& item : stored.items) covered = covered && !item.inputLength;
  if (covered) return {};
  const DecodedRows* kept = stored.decoded.get();
  auto rows = std::make_shared<DecodedRows>();
  rows->reserve(stored.items.size());
  for (size_t i = 0; i < stored.items.size(); ++i) {
    const StoredItem& item = stored.items[i];
    if (!item.inputLength) {
      // An unset inputLength implies that the read had kept rows and that index i was within them,
      // so kept is neither null nor too short here.
      rows->push_back((*kept)[i]);
      continue;
    }
    size_t at = item.begin;
    // Skips the four texts to reach the input behind them: with begin 100 and lengths 9, 32, 0 and
    // 0 it starts at 141.
    for (size_t length : item.lengths) at += length;
    const std::string_view input = std::string_view(stored.texts).substr(at, *item.inputLength);
    auto decoded = decodeStoredInput(input);
    if (!decoded) return fail(decoded.error());
    rows->push_back(DecodedRow{item.sourceLine, std::string(input), std::move(decoded->name)});
  }
  // The batch keeps its own reference before the cache receives the other one. The names therefore
  // stay available to itemView even if keep declines the rows as too large.
  stored.decoded = rows;
  decodedNames().keep(stored.batch.id, std::move(rows));
  return {};
}

// An item as the reply shows it, its texts seen where they are held.
struct BatchItemView {
  int64_t sourceLine = 0;
  std::string_view name;
  std::string_view state;
  std::string_view resultProfileId;
  std::string_view errorCode;
  std::string_view errorMessage;
};

// Item i of a named batch, its texts in stored.texts and its name in stored.decoded.
BatchItemView itemView(const StoredBatch& stored, size_t i) {
  const StoredItem& item = stored.items[i];
  const std::string_view texts = stored.texts;
  // The views point into stored, which must outlive them and must not have its texts or decoded
  // rows changed while they are in use.
  BatchItemView view;
  view.sourceLine = item.sourceLine;
  view.name = (*stored.decoded)[i].name;
  // The order must match columns 2 to 5 of the item query, since the lengths were recorded in that
  // order and each offset is the sum of those before it.
  std::string_view* fields[] = {&view.state, &view.resultProfileId, &view.errorCode, &view.errorMessage};
  size_t at = item.begin;
  for (size_t k = 0; k < 4; ++k) {
    *fields[k] = texts.substr(at, item.lengths[k]);
    at += item.lengths[k];
  }
  return view;
}

Result<ProfileBatch> decodeBatchItems(StoredBatch stored) {
  if (auto r = nameItems(stored); !r) return fail(r.error());
  ProfileBatch& batch = stored.batch;
  batch.items.reserve(stored.items.size());
  for (size_t i = 0; i < stored.items.size(); ++i) {
    const BatchItemView v = itemView(stored, i);
    batch.items.push_back(BatchItem{v.sourceLine, std::string(v.name), std::string(v.state),
                                    std::string(v.resultProfileId), std::string(v.errorCode),
                                    std::string(v.errorMessage)});
  }
  // batch is a reference to a member of the parameter, so without the explicit move the whole
  // batch with all its items would be copied.
  return std::move(batch);
}

// Writes the comma itself, so it cannot produce the first member of an object; that is why id and
// sourceLine are written by hand in writeBatchJson.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += json::quote(value);
}

// The longest int64_t, the smallest negative one, takes 20 characters, so 24 are enough and the
// conversion cannot run out of room.
void appendMember(std::string& out, std::string_view name, int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out += ",\"";
  out += name;
  out += "\":";
  out.append(digits, end);
}

// The canonical JSON of a batch whose items (b.items is not looked at) are count views that
// itemAt gives. The members come in the order ProfileBatch::fields and BatchItem::fields give
// them; their names need no escaping.
template <class ItemAt>
std::string writeBatchJson(const ProfileBatch& b, size_t count, ItemAt itemAt) {
  // A first pass estimates the length so that the second rarely has to regrow the string; escaping
  // can exceed the estimate, which costs only a reallocation. itemAt is called twice for each item
  // and has to give the same answer both times.
  size_t size = 256;
  for (size_t i = 0; i < count; ++i) {
    const BatchItemView v = itemAt(i);
    size += 96 + v.name.size() + v.state.size() + v.resultProfileId.size() + v.errorCode.size() +
            v.errorMessage.size();
  }
  std::string out;
  out.reserve(size);
  out += "{\"id\":";
  out += json::quote(b.id);
  appendMember(out, "requestKey", b.requestKey);
  appendMember(out, "state", b.state);
  appendMember(out, "createdAt", b.createdAt);
  appendMember(out, "updatedAt", b.updatedAt);
  if (b.finishedAt) {
    appendMember(out, "finishedAt", *b.finishedAt);
  } else {
    out += ",\"finishedAt\":null";
  }
  appendMember(out, "total", b.total);
  appendMember(out, "succeeded", b.succeeded);
  appendMember(out, "failed", b.failed);
  appendMember(out, "pending", b.pending);
  // With no items the member is left out instead of written as an empty array, which is what
  // happens for batches from listProfileBatches.
  if (count > 0) {
    out += ",\"items\":[";
    for (size_t i = 0; i < count; ++i) {
      const BatchItemView item = itemAt(i);
      if (i > 0) out += ',';
      out += "{\"sourceLine\":";
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, item.sourceLine).ptr);
      appendMember(out, "name", item.name);
      appendMember(out, "state", item.state);
      // Empty result and error texts are omitted from the item, unlike finishedAt above, which is
      // written as null.
      if (!item.resultProfileId.empty()) appendMember(out, "resultProfileId", item.resultProfileId);
      if (!item.errorCode.empty()) appendMember(out, "errorCode", item.errorCode);
      if (!item.errorMessage.empty()) appendMember(out, "errorMessage", item.errorMessage);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// The code and message stored on a row whose profile creation failed.
std::pair<std::string, std::string> rowFailure(const Error& err) {
  // An API error carries a code and message meant for the client and is stored as it is. Any other
  // error is reduced to a general text, so its internal details do not end up on the row.
  if (const apiError* api = findApiError(err)) return {api->Code, api->Message};
  return {"internal_error", std::string(kWorkerFailure)};
}

// Whether the stored request secret (sealed) and the request's decoded one are the same bytes.
Result<bool> sameSecret(const std::optional<Blob>& stored, const std::optional<SecureBuffer>& requested) {
  // Two absent secrets match, while one present and one absent do not, so repeating a request with
  // a secret added or dropped is a conflict.
  if (!stored && !requested) return true;
  if (!stored || !requested) return false;
  auto opened = secretstore::Unprotect(*stored);
  if (!opened) return fail(opened.error());
  const SecureBuffer& a = *opened;
  if (a.size() != requested->size()) return false;
  bool same = true;
  // Goes over every byte instead of stopping at the first difference, so the running time does not
  // show where two secrets of equal length diverge.
  for (size_t i = 0; i < a.size(); ++i) same &= a.data()[i] == requested->data()[i];
  return same;
}

// Works through the batch one row at a time until nothing is left to take. Returning and breaking
// differ: a return means the stored batch state is already right, whereas a break goes on to mark
// the batch interrupted. The context is looked at only between rows, so a creation under way is
// still finished and recorded.
void runWorker(Store& store, const std::string& id, const Context& ctx) {
  for (;;) {
    if (ctx.done()) break;
    auto taken = takeProfileBatchRow(store, id);
    if (!taken) break;
    // No row means the batch has just been closed by the take itself or was no longer queued or
    // running, for instance after a cancel. Interrupting it here would be wrong.
    if (!*taken) return;
    BatchRowInput& row = **taken;
    // The key depends only on batch and source line, so a row run again after a resume presents
    // the same key as its first attempt.
    auto created = createProfileWithKey(store, batchRowKey(id, row.sourceLine), row.profile, row.WrappedTOTP);
    // Wiped before the outcome is examined, so success and failure are both covered. Each take
    // loads a fresh copy of the sealed key.
    if (row.WrappedTOTP && !row.WrappedTOTP->empty()) secureWipe(row.WrappedTOTP->data(), row.WrappedTOTP->size());
    std::optional<Error> rowError;
    if (!created) rowError = created.error();
    // A failed creation is an ordinary row result and the loop goes on; only a failure to record
    // the result ends it.
    if (!finishProfileBatchRow(store, id, row.sourceLine, created ? created->id : std::string(), rowError)) break;
  }
  // Signalled, or the worker's own bookkeeping failed: the batch waits for a resume. Should this
  // fail too, the start-up recovery marks it.
  (void)interruptProfileBatch(store, id);
}

}  // namespace

// Expects a row with exactly the column order of profileBatchQuery. The items stay empty, as that
// query returns only their counts.
ProfileBatch scanProfileBatch(const Row& row) {
  ProfileBatch b;
  b.id = text(row[0]);
  b.requestKey = text(row[1]);
  b.state = text(row[2]);
  b.createdAt = text(row[3]);
  b.updatedAt = text(row[4]);
  if (std::holds_alternative<std::string>(row[5])) b.finishedAt = text(row[5]);
  b.total = integer(row[6]);
  b.succeeded = integer(row[7]);
  b.failed = integer(row[8]);
  b.pending = integer(row[9]);
  return b;
}

// The views borrow the strings of b, which stays alive for the whole call, so no item text is
// copied before it is written.
std::string writeProfileBatch(const ProfileBatch& b) {
  return writeBatchJson(b, b.items.size(), [&](size_t i) {
    const BatchItem& item = b.items[i];
    return BatchItemView{item.sourceLine, item.name, item.state, item.resultProfileId, item.errorCode,
                         item.errorMessage};
  });
}

// Hashes a text such as "profile-batch:<id>:7" and keeps the first 16 of the 32 digest bytes,
// giving 32 hex characters. Changing the text or the length would give an unfinished row another
// key when it is run again after a resume.
std::string batchRowKey(std::string_view batchId, int64_t sourceLine) {
  const std::string source = "profile-batch:" + std::string(batchId) + ":" + std::to_string(sourceLine);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  return hexEncode(std::span<const uint8_t>(digest, 16));
}

// Checks every row on the caller's transaction and returns one result per input row, in the same
// order; createProfileBatch pairs them by index. A row's own fault is recorded on that row, while
// a failure of the checking itself ends the preview.
Result<BatchPreview> previewBatchTx(Database& tx, const std::vector<BatchRowInput>& rows, bool checkDuplicates,
                                    const Settings& settings) {
  BatchPreview preview;
  preview.rows.reserve(rows.size());
  // Normalized account of every valid row that names one, by row index.
  std::map<size_t, std::pair<std::string, std::string>> accounts;
  for (size_t i = 0; i < rows.size(); ++i) {
    BatchPreviewRow out;
    out.sourceLine = rows[i].sourceLine;
    out.name = rows[i].profile.name;
    // Normalizing works on a copy, so the caller's rows keep their submitted form, which is also
    // what createProfileBatch hashes and stores.
    ProfileInput normalized = rows[i].profile;
    Result<void> checked = normalize(normalized, settings);
    if (checked) checked = checkReferences(tx, normalized);
    if (!checked) {
      const apiError* api = findApiError(checked.error());
      // Only an API error counts as a fault of the row. Anything else, such as a database failure,
      // says nothing about the input and must not mark it invalid.
      if (!api) return fail(checked.error());
      out.error = api->Message;
      ++preview.invalid;
    } else {
      out.valid = true;
      ++preview.valid;
      if (!normalized.platform.empty() && !normalized.platformUsername.empty()) {
        accounts.emplace(i, std::pair{normalized.platform, normalized.platformUsername});
      }
    }
    preview.rows.push_back(std::move(out));
  }
  if (!checkDuplicates) return preview;

  std::map<std::string, int64_t> inBatch;
  // Rows are grouped by accountKey rather than by the raw pair, so whatever that function treats
  // as the same account is counted together.
  for (const auto& [i, account] : accounts) ++inBatch[accountKey(account.first, account.second)];
  std::map<std::string, int64_t> stored;
  for (const auto& [i, account] : accounts) {
    const std::string key = accountKey(account.first, account.second);
    auto found = stored.find(key);
    // Each distinct account is looked up once, however many rows share it.
    if (found == stored.end()) {
      auto count = accountDuplicateCountTx(tx, account.first, account.second, "");
      if (!count) return fail(count.error());
      found = stored.emplace(key, *count).first;
    }
    // The row itself is subtracted: if three rows name one account that two stored profiles
    // already use, each of the three is warned with 2 stored and 2 others in the batch.
    preview.rows[i].warning = duplicateWarning(found->second, inBatch[key] - 1);
  }
  return preview;
}

// Applies the same secret, row and account checks as createProfileBatch but stores no batch.
// Account duplicates are looked up only on request, at the cost of one query per distinct account.
Result<BatchPreview> previewProfileBatchWithOptions(Store& store, const std::vector<BatchRowInput>& rows,
                                                    std::string_view totpSecret, bool checkDuplicates) {
  if (!totpSecret.empty()) {
    // Only validated here; the decoded bytes are wiped as the buffer goes.
    auto decoded = decodeTOTPSecret(totpSecret);
    if (!decoded) return fail(decoded.error());
  }
  if (auto r = checkRows(rows); !r) return fail(r.error());
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());
  return store.withConnection([&](Database& db) -> Result<BatchPreview> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // Read-only: the transaction rolls back when it goes out of scope.
    return previewBatchTx(db, rows, checkDuplicates, *defaults);
  });
}

// Creation can be repeated under the same request key: identical rows and secret return the batch
// already stored, and a different content or secret is a conflict. The flag in the result tells
// the caller whether a worker is to be launched, as none is started here.
Result<std::pair<ProfileBatch, bool>> createProfileBatch(Store& store, const std::string& requestKey,
                                                         const std::vector<BatchRowInput>& rows,
                                                         const std::optional<std::string>& totpSecret) {
  if (!isID(requestKey)) return fail(bad("请求键无效"));
  if (auto r = checkRows(rows); !r) return fail(r.error());
  std::optional<SecureBuffer> secret;
  std::optional<Blob> sealed;
  // Declared after sealed and therefore destroyed before it, so the guard still finds the blob
  // when it wipes. It also covers the early returns below.
  WipeOnExit wipeSealed{sealed};
  if (totpSecret && !totpSecret->empty()) {
    auto decoded = decodeTOTPSecret(*totpSecret);
    if (!decoded) return fail(decoded.error());
    secret = std::move(*decoded);
    auto protectedKey = secretstore::Protect(secret->bytes());
    if (!protectedKey) return fail(protectedKey.error());
    sealed = std::move(*protectedKey);
  }
  // Rows are hashed in the order given, so the same rows sent in another order under the same key
  // count as different content.
  const std::string hash = sha256Hex(json::write(json::toValue(rows)));
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());

  // The stored batch is read back on the connection and its rows decoded once it is released.
  auto stored = store.withConnection([&](Database& db) -> Result<std::pair<StoredBatch, bool>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue keyArgs[] = {requestKey};
    // The LEFT JOIN also finds a batch stored without a TOTP key; its wrapped_key is then NULL and
    // storedKey stays unset.
    auto existing = db.queryRow(
        "SELECT b.id,b.request_hash,k.wrapped_key FROM profile_batches b "
        "LEFT JOIN profile_batch_totp_keys k ON k.batch_id=b.id WHERE b.request_key=?",
        keyArgs);
    if (!existing) return fail(existing.error());
    if (*existing) {
      const Row& found = **existing;
      if (text(found[1]) != hash) return fail(conflict("请求键已用于不同批量内容"));
      std::optional<Blob> storedKey;
      if (const Blob* b = std::get_if<Blob>(&found[2])) storedKey = *b;
      auto same = sameSecret(storedKey, secret);
      // The copy is wiped before the comparison's result is looked at, so an error or a mismatch
      // does not skip it.
      if (storedKey) secureWipe(storedKey->data(), storedKey->size());
      if (!same) return fail(same.error());
      if (!*same) return fail(conflict("请求键已用于不同验证器密钥"));
      auto batch = readProfileBatchTx(db, text(found[0]));
      if (!batch) return fail(batch.error());
      // Nothing was written, so the transaction may roll back. The flag is false even if the batch
      // is still queued, as this call did not create it.
      return std::pair{std::move(*batch), false};
    }

    // Validation runs in the transaction that inserts the rows, so the references it checked
    // cannot change in between.
    auto preview = previewBatchTx(db, rows, true, *defaults);
    if (!preview) return fail(preview.error());
    const std::string stamp = now();
    const std::string id = newID();
    // A batch without a single valid row has nothing to run: it is stored as partial with
    // finished_at equal to created_at, and no launch is asked for. With 1 valid row out of 3 it is
    // queued and the other 2 are stored as failed at once.
    const bool anyValid = preview->valid > 0;
    SqlValue finished;
    if (!anyValid) finished = stamp;
    const SqlValue batchArgs[] = {id, requestKey, hash, std::string(anyValid ? "queued" : "partial"), stamp, stamp,
                                  finished};
    if (auto r = db.execute(
            "INSERT INTO profile_batches(id,request_key,request_hash,state,created_at,updated_at,finished_at) "
            "VALUES(?,?,?,?,?,?,?)",
            batchArgs);
        !r) {
      return fail(dbErr(r.error()));
    }
    if (sealed) {
      SqlValue keyRow[] = {id, *sealed};
      auto r = db.execute("INSERT INTO profile_batch_totp_keys(batch_id,wrapped_key) VALUES(?,?)", keyRow);
      // The bound copy inside keyRow is wiped with the rest once the insert is done.
      if (Blob* b = std::get_if<Blob>(&keyRow[1])) secureWipe(b->data(), b->size());
      if (!r) return fail(dbErr(r.error()));
    }
    auto insert = db.prepare(
        "INSERT INTO profile_batch_items(batch_id,source_line,input_json,state,error_code,error_message,updated_at) "
        "VALUES(?,?,?,?,?,?,?)");
    if (!insert) return fail(insert.error());
    for (size_t i = 0; i < rows.size(); ++i) {
      const BatchPreviewRow& checked = preview->rows[i];
      const SqlValue itemArgs[] = {id,
                                   rows[i].sourceLine,
                                   json::write(json::toValue(rows[i].profile)),
                                   std::string(checked.valid ? "queued" : "failed"),
                                   std::string(checked.valid ? "" : "invalid_input"),
                                   checked.valid ? std::string() : checked.error,
                                   stamp};
      // One prepared statement serves all rows, so it has to be reset before new values can be
      // bound.
      if (auto r = insert->reset(); !r) return fail(r.error());
      if (auto r = insert->bindAll(itemArgs); !r) return fail(r.error());
      if (auto r = insert->step(); !r) return fail(dbErr(r.error()));
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    // Read only after the commit, so the reply never describes a batch that failed to be stored.
    auto batch = readProfileBatchTx(db, id);
    if (!batch) return fail(batch.error());
    const bool launch = batch->batch.state == "queued";
    return std::pair{std::move(*batch), launch};
  });
  if (!stored) return fail(stored.error());
  auto batch = decodeBatchItems(std::move(stored->first));
  if (!batch) return fail(batch.error());
  // Only the first half of the stored pair was moved from, so the launch flag is still intact.
  return std::pair{std::move(*batch), stored->second};
}

namespace {

// A client polls a batch while its worker needs the one connection for every row: the read
// holds it for one read transaction of two queries; the names are filled in, and the reply
// built, after it is given back.
Result<StoredBatch> readProfileBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  return store.withConnection([&](Database& db) -> Result<StoredBatch> {
    // The transaction makes both queries see one state, so the batch row and its items cannot come
    // from different moments.
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto read = readProfileBatchTx(db, id);
    if (!read) return fail(read.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return read;
  });
}

}  // namespace

Result<ProfileBatch> getProfileBatch(Store& store, const std::string& id) {
  auto stored = readProfileBatch(store, id);
  if (!stored) return fail(stored.error());
  return decodeBatchItems(std::move(*stored));
}

// Writes the same JSON as getProfileBatch followed by writeProfileBatch, but straight from the
// read buffer, without building a string for each item text. stored must live until the text is
// finished.
Result<std::string> getProfileBatchJson(Store& store, const std::string& id) {
  auto stored = readProfileBatch(store, id);
  if (!stored) return fail(stored.error());
  if (auto r = nameItems(*stored); !r) return fail(r.error());
  return writeBatchJson(stored->batch, stored->items.size(), [&](size_t i) { return itemView(*stored, i); });
}

// Gives the newest 50 batches with counts but without items. The id settles the order of batches
// created at the same time.
Result<std::vector<ProfileBatch>> listProfileBatches(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<ProfileBatch>> {
    auto rows = db.query(std::string(profileBatchQuery) + "GROUP BY b.id ORDER BY b.created_at DESC,b.id DESC LIMIT 50");
    if (!rows) return fail(rows.error());
    std::vector<ProfileBatch> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(scanProfileBatch(r));
    return out;
  });
}

// Claims the lowest queued source line and marks both row and batch running in one transaction. An
// empty result tells the worker to stop. A returned row carries a copy of the sealed key, which
// the caller has to wipe.
Result<std::optional<BatchRowInput>> takeProfileBatchRow(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<std::optional<BatchRowInput>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue idArgs[] = {id};
    auto state = requireRow(db.queryRow("SELECT state FROM profile_batches WHERE id=?", idArgs));
    if (!state) return fail(dbErr(state.error()));
    const std::string current = text((*state)[0]);
    // A cancelled, interrupted or ended batch yields no row, which is how a cancel made between
    // two rows stops the worker.
    if (current != "queued" && current != "running") return std::optional<BatchRowInput>();

    auto next = db.queryRow(
        "SELECT source_line,input_json FROM profile_batch_items WHERE batch_id=? AND state='queued' "
        "ORDER BY source_line LIMIT 1",
        idArgs);
    if (!next) return fail(next.error());
    const std::string stamp = now();
    if (!*next) {
      auto ended = db.queryRow(
          "SELECT count(*) FROM profile_batch_items WHERE batch_id=? AND state IN ('failed','cancelled')", idArgs);
      if (!ended) return fail(ended.error());
      // Rows rejected at creation are stored as failed and count here too: with 5 rows of which 1
      // was invalid, the batch ends partial even if the other 4 succeed.
      const bool clean = *ended && integer((**ended)[0]) == 0;
      const SqlValue args[] = {std::string(clean ? "succeeded" : "partial"), stamp, id};
      if (auto r = db.execute("UPDATE profile_batches SET state=?1,updated_at=?2,finished_at=?2 WHERE id=?3", args);
          !r) {
        return fail(r.error());
      }
      if (auto r = tx->commit(); !r) return fail(r.error());
      return std::optional<BatchRowInput>();
    }

    BatchRowInput row;
    row.sourceLine = integer((**next)[0]);
    const SqlValue batchArgs[] = {stamp, id};
    if (auto r = db.execute("UPDATE profile_batches SET state='running',updated_at=? WHERE id=?", batchArgs); !r) {
      return fail(r.error());
    }
    const SqlValue itemArgs[] = {stamp, id, row.sourceLine};
    if (auto r = db.execute(
            "UPDATE profile_batch_items SET state='running',updated_at=? WHERE batch_id=? AND source_line=? "
            "AND state='queued'",
            itemArgs);
        !r) {
      return fail(r.error());
    }
    // A failure here rolls back the claim, leaving the row queued and the batch state as it was;
    // the worker then breaks off and marks the batch interrupted.
    auto input = decodeStoredInput(text((**next)[1]));
    if (!input) return fail(input.error());
    row.profile = std::move(*input);
    auto key = db.queryRow("SELECT wrapped_key FROM profile_batch_totp_keys WHERE batch_id=?", idArgs);
    if (!key) return fail(key.error());
    if (*key) {
      if (Blob* b = std::get_if<Blob>(&(**key)[0])) row.WrappedTOTP = std::move(*b);
    }
    if (auto r = tx->commit(); !r) {
      // The row is not handed over on this path, so its key copy has to be wiped here instead of
      // by the worker.
      if (row.WrappedTOTP) secureWipe(row.WrappedTOTP->data(), row.WrappedTOTP->size());
      return fail(r.error());
    }
    return std::optional<BatchRowInput>(std::move(row));
  });
}

// Records the outcome of a row claimed by takeProfileBatchRow. Both updates match only a row still
// running, so a result cannot overwrite one that has since left that state.
Result<void> finishProfileBatchRow(Store& store, const std::string& id, int64_t sourceLine,
                                   const std::string& profileId, const std::optional<Error>& rowError) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::string stamp = now();
    Result<int64_t> changed;
    if (!rowError) {
      const SqlValue args[] = {profileId, stamp, id, sourceLine};
      changed = db.execute(
          "UPDATE profile_batch_items SET state='succeeded',result_profile_id=?,error_code='',error_message='',"
          "updated_at=? WHERE batch_id=? AND source_line=? AND state='running'",
          args);
    } else {
      // Even a cancellation of the creation itself ends the row "failed": only the cancel route
      // makes rows "cancelled".
      auto [code, message] = rowFailure(*rowError);
      const SqlValue args[] = {code, message, stamp, id, sourceLine};
      changed = db.execute(
          "UPDATE profile_batch_items SET state='failed',error_code=?,error_message=?,updated_at=? "
          "WHERE batch_id=? AND source_line=? AND state='running'",
          args);
    }
    if (auto r = affected(changed); !r) return fail(r.error());
    const SqlValue args[] = {stamp, id};
    // After a cancel during a creation, the last running row supplies the finish time. For a batch
    // in another state this matches nothing, which is not an error, so the count is not checked.
    if (auto r = db.execute(
            "UPDATE profile_batches SET finished_at=?1,updated_at=?1 WHERE id=?2 AND state='cancelled' AND NOT EXISTS("
            "SELECT 1 FROM profile_batch_items WHERE batch_id=?2 AND state='running')",
            args);
        !r) {
      return fail(r.error());
    }
    return tx->commit();
  });
}

// Stops what has not begun and leaves the rest alone. With 2 rows succeeded, 1 running and 2
// queued, the 2 queued ones become cancelled and finished_at stays NULL until
// finishProfileBatchRow records the running one.
Result<ProfileBatch> cancelProfileBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  auto stored = store.withConnection([&](Database& db) -> Result<StoredBatch> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue idArgs[] = {id};
    auto state = requireRow(db.queryRow("SELECT state FROM profile_batches WHERE id=?", idArgs));
    if (!state) return fail(dbErr(state.error()));
    const std::string current = text((*state)[0]);
    if (current != "queued" && current != "running") return fail(conflict("批量任务已结束，无法取消"));
    const std::string stamp = now();
    const SqlValue args[] = {stamp, id};
    if (auto r = db.execute(
            "UPDATE profile_batch_items SET state='cancelled',updated_at=?1 WHERE batch_id=?2 AND state='queued'", args);
        !r) {
      return fail(r.error());
    }
    // A row in progress finishes normally; its finish sets finished_at.
    if (auto r = db.execute(
            "UPDATE profile_batches SET state='cancelled',updated_at=?1,finished_at=CASE WHEN EXISTS("
            "SELECT 1 FROM profile_batch_items WHERE batch_id=?2 AND state='running') THEN NULL ELSE ?1 END "
            "WHERE id=?2",
            args);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return readProfileBatchTx(db, id);
  });
  if (!stored) return fail(stored.error());
  return decodeBatchItems(std::move(*stored));
}

// Only requeues: interrupted rows go back to queued while succeeded and failed ones keep their
// results. The work starts again when launchProfileBatch is called for the batch.
Result<ProfileBatch> resumeProfileBatch(Store& store, const std::string& id) {
  if (auto r = checkBatchId(id); !r) return fail(r.error());
  auto stored = store.withConnection([&](Database& db) -> Result<StoredBatch> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::string stamp = now();
    const SqlValue args[] = {stamp, id};
    auto changed = db.execute(
        "UPDATE profile_batches SET state='queued',finished_at=NULL,updated_at=?1 WHERE id=?2 AND state='interrupted'",
        args);
    if (!changed) return fail(changed.error());
    // The update doubles as the check, so there is no gap between looking and changing. An unknown
    // id also changes nothing and gets the same conflict.
    if (*changed == 0) return fail(conflict("只有中断的批量任务可以恢复"));
    if (auto r = db.execute(
            "UPDATE profile_batch_items SET state='queued',updated_at=?1 WHERE batch_id=?2 AND state='interrupted'",
            args);
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return readProfileBatchTx(db, id);
  });
  if (!stored) return fail(stored.error());
  return decodeBatchItems(std::move(*stored));
}

Result<void> interruptProfileBatch(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    if (auto r = interruptBatchesTx(db, BatchFamily::Creation, id, now()); !r) return r;
    return tx->commit();
  });
}

// An unknown id answers false rather than failing.
Result<bool> profileBatchQueued(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<bool> {
    const SqlValue args[] = {id};
    auto row = db.queryRow("SELECT state FROM profile_batches WHERE id=?", args);
    if (!row) return fail(row.error());
    return *row && text((**row)[0]) == "queued";
  });
}

Result<void> ProfileBatchService::launchProfileBatch(const std::string& id) {
  BatchWorker worker;
  // Both callbacks copy the id but hold only a pointer to the service, so the service has to
  // outlive them.
  worker.run = [this, id](const Context& ctx) { runWorker(store, id, ctx); };
  worker.requeuedLocked = [this, id] {
    // A failed read counts as not queued.
    auto queued = profileBatchQueued(store, id);
    return queued && *queued;
  };
  return launchBatchWorker(manager, creationWorkers, id, "Agent 正在关闭，请稍后查询任务结果", std::move(worker));
}

}  // namespace halvestra
