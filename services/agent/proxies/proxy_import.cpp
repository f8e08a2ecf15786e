/*
 * Creates a batch of proxies together with a sealed receipt in one transaction, so a repeated
 * request gets its stored answer instead of new rows. The receipt carries a digest of the
 * normalized input: the same key with the same rows returns the stored facts, and with other rows
 * a conflict. Stored receipts are opened and checked in one function, which the lookup, the
 * history, the import itself and the migration digest share. The preview applies the same row
 * rules but stores nothing.
 */
#include "proxies/proxy_import.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/proxies.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/fault_point.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"
#include "proxies/stored_digest.h"

namespace halvestra {
namespace {

constexpr size_t maxRows = 50;
constexpr int64_t maxSourceLine = 1000000;
constexpr size_t maxPlain = 65536;
// Leaves 16384 bytes above the plain limit for what the sealing adds.
constexpr size_t maxSealed = 81920;
// The queries below write this limit plus one as LIMIT 1001, so they have to change with it.
constexpr int64_t maxReceipts = 1000;
constexpr std::string_view invalidRowMessage = "名称、协议、主机、端口或成对凭据无效";

// Overwrites the bytes but keeps the length, so a wiped string still reports its old size.
void wipe(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
}
void wipe(std::vector<uint8_t>& b) {
  if (!b.empty()) secureWipe(b.data(), b.size());
}

// The text of a string the caller wipes: quote() into a buffer that never reallocates.
void appendQuoted(std::string& out, std::string_view text) {
  std::string q = json::quote(text);
  out += q;
  wipe(q);
}

// Lines start at 1 and rise strictly: 2, 5 passes with its gap, while 3, 3 does not.
bool sourceLinesRise(const std::vector<proxyImportRow>& rows) {
  int64_t previous = 0;
  for (const proxyImportRow& row : rows) {
    if (row.sourceLine <= previous || row.sourceLine > maxSourceLine) return false;
    previous = row.sourceLine;
  }
  return true;
}

// The canonical JSON of the normalized rows (credentials included, clearCredentials left out);
// empty when it would exceed the limit. Built in a buffer reserved once, so no reallocation
// leaves a copy of a password behind; the caller wipes it.
std::string canonicalInput(const std::vector<proxyImportRow>& rows) {
  std::string out;
  // The size is tested only after a row is appended, so the buffer needs room for the row that
  // crosses the limit.
  out.reserve(maxPlain * 2);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    const ProxyInput& p = rows[i].proxy;
    if (i > 0) out += ',';
    // This text is what the input digest covers. Other key names or another key order would change
    // the digest, and repeats of stored requests would then be refused as conflicts.
    out += "{\"sourceLine\":" + std::to_string(rows[i].sourceLine) + ",\"proxy\":{\"name\":";
    appendQuoted(out, p.name);
    out += ",\"scheme\":";
    appendQuoted(out, p.scheme);
    out += ",\"host\":";
    appendQuoted(out, p.host);
    out += ",\"port\":" + std::to_string(p.port);
    // A proxy without credentials has no such keys at all, rather than empty ones.
    if (!p.username.empty()) {
      out += ",\"username\":";
      appendQuoted(out, p.username);
    }
    if (!p.password.empty()) {
      out += ",\"password\":";
      appendQuoted(out, p.password);
    }
    out += "}}";
    if (out.size() > maxPlain) {
      wipe(out);
      return {};
    }
  }
  out += ']';
  if (out.size() > maxPlain) {
    wipe(out);
    return {};
  }
  return out;
}

// A normalized receipt item: the stored settings pass normalize unchanged.
bool canonicalItem(const proxyImportItem& item) {
  ProxyInput in;
  in.name = item.name;
  in.scheme = item.scheme;
  in.host = item.host;
  in.port = item.port;
  if (!normalize(in)) return false;
  return in.name == item.name && in.scheme == item.scheme && in.host == item.host;
}

// The declared destructor leaves this type without an implicit move, so returning it into an
// optional copies the sealed bytes. Each copy wipes its own.
struct storedReceiptRow {
  std::string id;
  std::string requestKey;
  std::string createdAt;
  int64_t total = 0;
  std::vector<uint8_t> sealed;
  ~storedReceiptRow() { wipe(sealed); }
};

// Expects the five columns in the order the receipt queries select them. A value of another type
// gives nothing back.
std::optional<storedReceiptRow> scanReceiptRow(const Row& row) {
  if (row.size() != 5) return std::nullopt;
  const auto* id = std::get_if<std::string>(&row[0]);
  const auto* key = std::get_if<std::string>(&row[1]);
  const auto* at = std::get_if<std::string>(&row[2]);
  const auto* total = std::get_if<int64_t>(&row[3]);
  const auto* blob = std::get_if<Blob>(&row[4]);
  if (!id || !key || !at || !total || !blob) return std::nullopt;
  storedReceiptRow out;
  out.id = *id;
  out.requestKey = *key;
  out.createdAt = *at;
  out.total = *total;
  out.sealed = *blob;
  return out;
}

// The rows keep their own copy of the sealed bytes apart from what scanReceiptRow took.
void wipeRows(std::vector<Row>& rows) {
  for (Row& row : rows) {
    for (SqlValue& v : row) {
      if (auto* b = std::get_if<Blob>(&v)) wipe(*b);
    }
  }
}

Result<proxyImportReceipt> authenticateRow(const Row& row) {
  auto r = scanReceiptRow(row);
  if (!r) return fail(proxyImportRecordInvalid());
  return authenticateProxyImport(r->id, r->requestKey, r->createdAt, r->total, r->sealed);
}

}  // namespace

apiError proxyImportBatchInvalid() { return bad(std::string(proxyImportBatchMessage)); }

apiError proxyImportRecordInvalid() {
  return apiError{422, "proxy_import_record_invalid", std::string(proxyImportRecordMessage)};
}

// One bad row refuses the whole batch, where the preview would report it row by row. The rows
// returned hold clear credentials that the caller has to wipe.
Result<std::vector<proxyImportRow>> normalizeProxyImport(std::string_view requestKey,
                                                         const std::vector<proxyImportRow>& rows) {
  if (!isID(requestKey) || rows.empty() || rows.size() > maxRows || !sourceLinesRise(rows)) {
    return fail(proxyImportBatchInvalid());
  }
  std::vector<proxyImportRow> out;
  // Reserved up front so that growth never moves rows and leaves credential bytes in released
  // memory.
  out.reserve(rows.size());
  for (const proxyImportRow& row : rows) {
    proxyImportRow copy;
    copy.sourceLine = row.sourceLine;
    copy.proxy = row.proxy;
    if (copy.proxy.clearCredentials || !normalize(copy.proxy)) {
      copy.proxy.username.assign(copy.proxy.username.size(), '\0');
      copy.proxy.password.assign(copy.proxy.password.size(), '\0');
      // The rows accepted so far are dropped with the batch, and they hold clear credentials.
      for (proxyImportRow& done : out) {
        wipe(done.proxy.username);
        wipe(done.proxy.password);
      }
      return fail(proxyImportBatchInvalid());
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Bad keys, counts or line numbers fail the call, while a bad row only counts as invalid. Two good
// rows and one bad one give total 3, valid 2, invalid 1.
Result<proxyImportPreview> previewProxyImport(std::string_view requestKey,
                                              const std::vector<proxyImportRow>& rows) {
  if (!isID(requestKey) || rows.empty() || rows.size() > maxRows || !sourceLinesRise(rows)) {
    return fail(proxyImportBatchInvalid());
  }
  proxyImportPreview preview;
  preview.total = static_cast<int64_t>(rows.size());
  for (const proxyImportRow& row : rows) {
    proxyImportPreviewRow out;
    out.sourceLine = row.sourceLine;
    ProxyInput in = row.proxy;
    if (in.clearCredentials || !normalize(in)) {
      // A refused row shows its source line and this fixed text, not the values that were sent.
      out.error = std::string(invalidRowMessage);
      ++preview.invalid;
    } else {
      out.valid = true;
      out.name = in.name;
      out.scheme = in.scheme;
      out.host = in.host;
      out.port = in.port;
      // Reports only that credentials are present, never their text.
      out.hasCredentials = !in.username.empty();
      ++preview.valid;
    }
    wipe(in.username);
    wipe(in.password);
    preview.rows.push_back(std::move(out));
  }
  return preview;
}

// Opens a receipt and checks it in steps: sizes, seal, strict JSON, exact form, stored columns,
// then each item. Each failure gives the same error, which does not tell which step refused it.
Result<proxyImportReceipt> authenticateProxyImport(std::string_view id, std::string_view requestKey,
                                                   std::string_view createdAt, int64_t total,
                                                   std::span<const uint8_t> sealed) {
  if (!isID(id) || !isID(requestKey) || total < 1 || total > static_cast<int64_t>(maxRows) || sealed.empty() ||
      sealed.size() > maxSealed) {
    return fail(proxyImportRecordInvalid());
  }
  auto opened = secretstore::Unprotect(sealed);
  if (!opened) return fail(proxyImportRecordInvalid());
  const std::string_view plain = opened->view();
  if (plain.size() > maxPlain || !cookieImportLosslessJSON(plain) || !cookieImportUniqueJSON(plain)) {
    return fail(proxyImportRecordInvalid());
  }
  auto document = json::parse(plain);
  proxyImportReceipt receipt;
  if (!document || !json::decodeInto(*document, receipt)) return fail(proxyImportRecordInvalid());
  if (receipt.version != 1 || receipt.inputSha256.size() != 64) return fail(proxyImportRecordInvalid());
  // The receipt is written out again and must match byte for byte, so extra keys, another order or
  // added spaces are refused.
  std::string again = json::write(json::toValue(receipt));
  const bool same = again == plain;
  wipe(again);
  if (!same) return fail(proxyImportRecordInvalid());
  auto digest = hexDecode(receipt.inputSha256);
  // Encoding the bytes again refuses digests that decode but are not in the form hexEncode writes.
  if (!digest || digest->size() != 32 || hexEncode(*digest) != receipt.inputSha256) {
    return fail(proxyImportRecordInvalid());
  }
  const proxyImportFacts& f = receipt.facts;
  // The columns lie outside the seal, so each is compared with its sealed counterpart. The total
  // must match both the column and the number of items.
  if (!proxyMetadataStamp(f.createdAt, false) || f.id != id || f.requestKey != requestKey ||
      f.createdAt != createdAt || f.total != total || static_cast<int64_t>(f.items.size()) != total ||
      f.state != "committed" || f.scope != "protected-proxy-import-record") {
    return fail(proxyImportRecordInvalid());
  }
  int64_t previous = 0;
  // A proxy id may appear only once in a receipt.
  std::set<std::string> seen;
  for (const proxyImportItem& item : f.items) {
    if (item.sourceLine <= previous || item.sourceLine > maxSourceLine) return fail(proxyImportRecordInvalid());
    previous = item.sourceLine;
    if (!isID(item.proxyId) || !seen.insert(item.proxyId).second) return fail(proxyImportRecordInvalid());
    if (!canonicalItem(item)) return fail(proxyImportRecordInvalid());
  }
  return receipt;
}

// A missing receipt comes back as the NoRow error, which importProxies needs to tell a new key
// from a failed read.
Result<proxyImportReceipt> proxyImportLookup(const Context& ctx, Database& db, const std::string& requestKey) {
  const SqlValue args[] = {requestKey};
  auto row = requireRow(db.queryRow(
      "SELECT id,request_key,created_at,total,protected_record FROM proxy_imports WHERE request_key=?", args));
  if (!row) return fail(row.error());
  std::vector<Row> rows{std::move(*row)};
  auto receipt = authenticateRow(rows[0]);
  wipeRows(rows);
  if (!receipt) return fail(receipt.error());
  if (auto err = ctx.err()) return fail(*err);
  return receipt;
}

// Looks for the key twice: once before the sealing work and once inside the writing transaction.
// Sealing and the trial reading of the receipt are done before the transaction begins.
Result<proxyImportFacts> importProxies(Store& store, const Context& ctx, const std::string& requestKey,
                                       const std::vector<proxyImportRow>& rows) {
  auto normalized = normalizeProxyImport(requestKey, rows);
  if (!normalized) return fail(normalized.error());
  // Every clear credential and sealed copy is wiped however the import ends.
  struct Secrets {
    // Points into normalized, which is declared earlier and so is still alive when this destructor
    // runs.
    std::vector<proxyImportRow>* rows = nullptr;
    std::string input;
    std::vector<std::vector<uint8_t>> sealedCredentials;
    std::vector<uint8_t> sealedReceipt;
    ~Secrets() {
      for (proxyImportRow& r : *rows) {
        wipe(r.proxy.username);
        wipe(r.proxy.password);
      }
      wipe(input);
      for (auto& s : sealedCredentials) wipe(s);
      wipe(sealedReceipt);
    }
  } secrets{&*normalized};

  secrets.input = canonicalInput(*normalized);
  // An accepted batch has at least its brackets, so an empty text can only mean that the size
  // limit was passed.
  if (secrets.input.empty()) return fail(proxyImportBatchInvalid());
  // The text includes the credentials, so repeating a key with a changed password is a conflict.
  const std::string inputSha256 = hexEncode(sha256(secrets.input));

  // A stored receipt under the key answers the request when the inputs agree.
  auto decideReplay = [&](const proxyImportReceipt& stored) -> Result<proxyImportFacts> {
    // CRYPTO_memcmp reads the same length from both sides, so the sizes are compared first.
    if (stored.inputSha256.size() != inputSha256.size() ||
        CRYPTO_memcmp(stored.inputSha256.data(), inputSha256.data(), inputSha256.size()) != 0) {
      return fail(conflict("请求键已用于不同代理批次，不会重复创建"));
    }
    return stored.facts;
  };

  auto first = store.withConnection([&](Database& db) { return proxyImportLookup(ctx, db, requestKey); });
  if (first) return decideReplay(*first);
  // Only a missing receipt lets the import go on. One that fails its check stops it here, before a
  // second set of proxies can be created under the key.
  if (!is<NoRow>(first.error())) return fail(first.error());

  proxyImportReceipt receipt;
  receipt.inputSha256 = inputSha256;
  proxyImportFacts& facts = receipt.facts;
  facts.id = newID();
  facts.requestKey = requestKey;
  facts.state = "committed";
  facts.createdAt = now();
  facts.total = static_cast<int64_t>(normalized->size());
  facts.scope = "protected-proxy-import-record";
  // One slot for each row; a slot left empty means no credentials and is stored as NULL.
  secrets.sealedCredentials.resize(normalized->size());
  for (size_t i = 0; i < normalized->size(); ++i) {
    if (auto err = ctx.err()) return fail(*err);
    const ProxyInput& p = (*normalized)[i].proxy;
    if (!p.username.empty()) {
      SecureBuffer plain = encodeProxyCredentials(p.username, p.password);
      auto sealed = secretstore::Protect(plain.bytes());
      // Wiped before the result is looked at, so a failed sealing leaves no clear copy here
      // either.
      plain.wipe();
      if (!sealed) return fail(apiError{422, "credentials_protection_failed", "Windows凭据保护失败，本批未写入"});
      secrets.sealedCredentials[i] = std::move(*sealed);
    }
    proxyImportItem item;
    item.sourceLine = (*normalized)[i].sourceLine;
    item.name = p.name;
    item.scheme = p.scheme;
    item.host = p.host;
    item.port = p.port;
    item.proxyId = newID();
    item.hasCredentials = !p.username.empty();
    facts.items.push_back(std::move(item));
  }

  // Holds settings, ids and the input digest, but no username or password.
  std::string plain = json::write(json::toValue(receipt));
  // The same limit applies when a receipt is read, so a larger one could never be opened again.
  if (plain.size() > maxPlain) {
    wipe(plain);
    return fail(proxyImportBatchInvalid());
  }
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  wipe(plain);
  if (!sealed || sealed->size() > maxSealed) {
    if (sealed) wipe(*sealed);
    return fail(apiError{422, "credentials_protection_failed", "Windows批次保护失败，本批未写入"});
  }
  secrets.sealedReceipt = std::move(*sealed);
  // A receipt that could not be read back is never stored.
  if (auto check = authenticateProxyImport(facts.id, requestKey, facts.createdAt, facts.total, secrets.sealedReceipt);
      !check) {
    return fail(check.error());
  }

  return store.withConnection([&](Database& db) -> Result<proxyImportFacts> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // Another request with the same key may have committed since the first look. Its receipt then
    // decides the answer, and this transaction ends without writing.
    auto again = proxyImportLookup(ctx, db, requestKey);
    if (again) return decideReplay(*again);
    if (!is<NoRow>(again.error())) return fail(again.error());
    // Counts no further than 1001 rows. With 999 receipts one more is accepted, with 1000 it is
    // refused; repeats were answered above and are not affected.
    auto count = db.queryRow("SELECT count(*) FROM (SELECT id FROM proxy_imports LIMIT 1001)");
    if (!count) return fail(count.error());
    if (*count && intOf((**count)[0]) >= maxReceipts) {
      return fail(conflict("已保留1000份代理批次记录；不会忽略或自动删除旧幂等记录"));
    }
    for (size_t i = 0; i < facts.items.size(); ++i) {
      const proxyImportItem& item = facts.items[i];
      SqlValue credentials = std::monostate{};
      // Index i is the same row in the items and in the sealed credentials. NULL is what readers
      // take as a proxy without credentials.
      if (!secrets.sealedCredentials[i].empty()) credentials = Blob(secrets.sealedCredentials[i]);
      const SqlValue args[] = {item.proxyId, item.name, item.scheme, item.host, item.port,
                               facts.createdAt, facts.createdAt, credentials};
      auto inserted = db.execute(
          "INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at,credentials) VALUES(?,?,?,?,?,?,?,?)",
          args);
      if (auto* b = std::get_if<Blob>(&credentials)) wipe(*b);
      // A return before the commit drops the proxies, the audit rows and the receipt together, so
      // no part of a batch remains.
      if (!inserted) return fail(inserted.error());
      const SqlValue audit[] = {item.proxyId, facts.createdAt, std::string("本批代理配置已创建；凭据使用Windows保护")};
      if (auto r = db.execute(
              "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES('create','proxy',?,?,?)", audit);
          !r) {
        return fail(r.error());
      }
    }
    SqlValue sealedValue = Blob(secrets.sealedReceipt);
    const SqlValue record[] = {facts.id, requestKey, facts.createdAt, facts.total, sealedValue};
    auto stored = db.execute(
        "INSERT INTO proxy_imports(id,request_key,created_at,total,protected_record) VALUES(?,?,?,?,?)", record);
    if (auto* b = std::get_if<Blob>(&sealedValue)) wipe(*b);
    if (!stored) return fail(stored.error());
    const SqlValue audit[] = {facts.id, facts.createdAt, std::string("完整代理批次及幂等结果在同一SQL事务提交")};
    if (auto r = db.execute(
            "INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES('create','proxy_import',?,?,?)",
            audit);
        !r) {
      return fail(r.error());
    }
    // The last point where a cancel stops the import. Once the commit has succeeded, the facts are
    // returned even if the context has ended.
    if (auto err = ctx.err()) return fail(*err);
    faultPoint("proxy_import_before_commit");
    if (auto r = tx->commit(); !r) return fail(r.error());
    return facts;
  });
}

// Shows the newest 20 receipts. Each one read is opened and checked, and a single damaged one
// fails the whole list.
Result<proxyImportHistoryList> proxyImportHistory(Store& store, const Context& ctx) {
  return store.withConnection([&](Database& db) -> Result<proxyImportHistoryList> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // Stamps order by the instants they name, not by their texts: a stamp without trailing
    // zeros is shorter than its neighbours within the same second.
    auto rows = db.query("SELECT id,request_key,created_at,total,protected_record FROM proxy_imports ORDER BY " +
                         stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT 21");
    if (!rows) return fail(rows.error());
    proxyImportHistoryList history;
    Result<void> outcome;
    // Reads up to 21 rows. The last is checked like the others but only sets hasMore.
    for (size_t i = 0; i < rows->size() && outcome; ++i) {
      auto receipt = authenticateRow((*rows)[i]);
      if (!receipt) {
        outcome = fail(receipt.error());
      } else if (i < 20) {
        history.items.push_back({receipt->facts.id, receipt->facts.requestKey, receipt->facts.createdAt,
                                 receipt->facts.total});
      } else {
        history.hasMore = true;
      }
    }
    // The loop ends through outcome instead of returning, so the wipe is reached on failure too.
    wipeRows(*rows);
    if (!outcome) return fail(outcome.error());
    if (auto err = ctx.err()) return fail(*err);
    return history;
  });
}

// Folds the stored receipts into one SHA-256, one JSON line for each, after checking them. Adding,
// removing or altering a receipt changes the result; an empty table gives the digest of no input.
Result<std::array<uint8_t, 32>> authenticateStoredProxyImports(const Context& ctx, Database& db) {
  // The id settles equal stamps, so the same table always gives the lines in the same order.
  auto rows = db.query(
      "SELECT id,request_key,created_at,total,protected_record FROM proxy_imports ORDER BY created_at DESC,id DESC "
      "LIMIT 1001");
  if (!rows) return fail(rows.error());
  Sha256 digest;
  Result<void> outcome;
  for (size_t i = 0; i < rows->size() && outcome; ++i) {
    // Row 1001 is an error: cutting the list off there would leave receipts outside the digest.
    if (i >= static_cast<size_t>(maxReceipts) || ctx.done()) {
      outcome = fail(proxyImportRecordInvalid());
      break;
    }
    auto stored = scanReceiptRow((*rows)[i]);
    if (!stored) {
      outcome = fail(proxyImportRecordInvalid());
      break;
    }
    if (auto r = authenticateProxyImport(stored->id, stored->requestKey, stored->createdAt, stored->total,
                                         stored->sealed);
        !r) {
      outcome = fail(r.error());
      break;
    }
    json::Value line = json::Value::object();
    line.set("ID", stored->id);
    line.set("RequestKey", stored->requestKey);
    line.set("CreatedAt", stored->createdAt);
    line.set("Total", stored->total);
    // Covers the sealed bytes as stored, so sealing the same content anew into different bytes
    // gives another digest.
    line.set("Protected", base64Encode(stored->sealed));
    digest.update(json::write(line) + "\n");
  }
  wipeRows(*rows);
  if (!outcome) return fail(outcome.error());
  if (auto err = ctx.err()) return fail(*err);
  return digest.final();
}

// Hands the digest function to storedDigestGuard with two messages, the first for receipts that
// fail their check and the second for receipts that changed during the migration.
Result<std::function<Result<void>()>> proxyImportMigrationGuard(const Context& parent, Database& db) {
  return storedDigestGuard(parent, db, authenticateStoredProxyImports,
                           "代理批次保护记录认证失败，原数据保持",
                           "代理批次记录在迁移中变化，原数据保持");
}

}  // namespace halvestra
