/*
 * Checks that a candidate browser profile's cookie database holds the original's rows plus exactly
 * the requested new cookies, under the same schema and the same os_crypt settings. guardV1 turns
 * the original's rows into counted digests, then reads the candidate and spends one count per
 * matching row; a row that matches nothing must fill an open slot for a requested key. File and
 * settings digests are taken before the scans and compared again after them, so a change in
 * between refuses the run. V2 runs guardV1 first and then compares each new row's stored
 * attributes with its request. Both entry points report failure as 422, or as 408 once their time
 * limit is done.
 */
#include "cookies/staging/cookie_publication_guard.h"

#include <openssl/bn.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "cookies/documents/cookie_conflicts.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/sqlite.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/data_tree.h"
#include "profiledata/profile_paths.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// Largest single cell in bytes, counted as stored bytes and not characters. readRows also applies
// it to each table's CREATE statement.
constexpr int64_t kCellLimit = 1048576;
constexpr int64_t kRowLimit = 100000;
constexpr int64_t kMetaRowLimit = 1024;
constexpr size_t kLocalStateLimit = 8388608;
// Counts each value in the document, containers included, but not member names.
constexpr int kJsonValueLimit = 100000;
constexpr int kJsonDepthLimit = 32;
// Microseconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kWindowsEpochSeconds = 11644473600;
constexpr int64_t kBrowserExpiryCapMicros = int64_t{400} * 86400 * 1000000;
// How long a browser write may take between its clamp and its store (a protocol call's budget).
constexpr int64_t kBrowserClampLagMicros = int64_t{60} * 1000000;

struct guardFailure {};
Error guardError() {
  return Error::fromApi(apiError{422, "cookie_publication_guard_failed", "Cookie 提交保留校验未通过，原环境未发布"});
}
std::unexpected<Error> refuse() { return fail(guardError()); }

using digest32 = std::array<uint8_t, 32>;
// The key is already a SHA-256 digest, so its leading bytes are evenly spread and serve as the
// bucket hash without more mixing. Equality still compares all 32 bytes.
struct digestHash {
  size_t operator()(const digest32& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Writes one tag byte, the payload length as eight big-endian bytes, then the payload. The length
// keeps neighbouring cells apart: "ab" then "c" hashes differently from "a" then "bc". The tag
// keeps types apart, so the integer 1 and the text "1" differ. Changing this layout changes the
// digests returned to callers.
void hashCell(Sha256& sha, char tag, std::string_view payload) {
  uint8_t head[9];
  head[0] = static_cast<uint8_t>(tag);
  const uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  sha.update(std::span<const uint8_t>(head, 9));
  sha.update(payload);
}

// ---- Local State --------------------------------------------------------------------------

struct jsonNode {
  // Null is the default kind, so a fresh node is already a complete JSON null.
  enum Kind { Null, String, Bool, Number, Array, Object } kind = Null;
  std::string text;  // string bytes, "true"/"false", or the number in lowest terms
  std::vector<jsonNode> items;
  std::vector<std::pair<std::string, jsonNode>> members;
};

struct bnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn = std::unique_ptr<BIGNUM, bnFree>;

// The exact rational a JSON number literal names, "p" or "p/q" in lowest terms.
std::optional<std::string> rationalOf(std::string_view lit) {
  // Bounds the decimal conversion below. Longer literals make the whole document unreadable to
  // strictJson and so refuse the run.
  if (lit.size() > 128) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (lit[i] == '-') negative = true, ++i;
  std::string digits;
  // The value is digits times ten to the power of scale. Each fraction digit lowers scale by one,
  // so 1.50 gives digits 150 and scale -2, that is 150/100, which reduces to 3/2.
  int64_t scale = 0;
  while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) digits += lit[i++];
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) digits += lit[i++], --scale;
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    std::string_view e = lit.substr(i);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) eneg = e[0] == '-', e.remove_prefix(1);
    // At most five exponent digits, which also means stoll cannot overflow.
    if (e.empty() || e.size() > 5 || !std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int64_t ev = std::stoll(std::string(e));
    // Tested on the size of the exponent before its sign is applied, so 1e1025 and 1e-1025 are
    // both refused. This keeps the power of ten computed below to a manageable size.
    if (ev > 1024) return std::nullopt;
    scale += eneg ? -ev : ev;
  }
  if (digits.empty()) return std::nullopt;
  BIGNUM* raw = nullptr;
  // BN_dec2bn allocates the number because raw is null; the smart pointer on the next line takes
  // ownership of it.
  if (!BN_dec2bn(&raw, digits.c_str())) return std::nullopt;
  bn num(raw), den(BN_new()), ten(BN_new()), power(BN_new()), gcd(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  if (!den || !ten || !power || !gcd || !bctx) return std::nullopt;
  BN_one(den.get());
  BN_set_word(ten.get(), 10);
  bn exponent(BN_new());
  BN_set_word(exponent.get(), static_cast<BN_ULONG>(scale < 0 ? -scale : scale));
  if (!BN_exp(power.get(), ten.get(), exponent.get(), bctx.get())) return std::nullopt;
  // With no negative power the value is a whole number and den stays 1. Otherwise the digits stay
  // as the numerator over the power of ten: 25e-1 becomes 25/10 and later 5/2.
  if (scale >= 0) {
    BN_mul(num.get(), num.get(), power.get(), bctx.get());
  } else {
    BN_copy(den.get(), power.get());
  }
  // Returned before the sign is added, so 0, -0 and 0.0 all give the same text.
  if (BN_is_zero(num.get())) return "0";
  // Dividing both parts by their greatest common divisor gives one spelling per value: 1.0, 10e-1
  // and 1 all end as "1".
  BN_gcd(gcd.get(), num.get(), den.get(), bctx.get());
  BN_div(num.get(), nullptr, num.get(), gcd.get(), bctx.get());
  BN_div(den.get(), nullptr, den.get(), gcd.get(), bctx.get());
  auto text = [](const BIGNUM* b) {
    char* s = BN_bn2dec(b);
    std::string out(s ? s : "");
    // BN_bn2dec returns a string the caller must release with OPENSSL_free, after it has been
    // copied.
    OPENSSL_free(s);
    return out;
  };
  std::string out = (negative ? "-" : "") + text(num.get());
  if (!BN_is_one(den.get())) out += "/" + text(den.get());
  return out;
}

// The document as a tree, on the project's token reader (grammar, escapes and UTF-8 checked
// there); names must not repeat in an object and numbers are kept exactly, in lowest terms.
class strictJson {
 public:
  explicit strictJson(std::string_view s) : reader_(s) {}
  std::optional<jsonNode> document() {
    auto first = reader_.next();
    if (!first) return std::nullopt;
    auto v = value(*first, 0);
    if (!v) return std::nullopt;
    auto end = reader_.next();
    // Anything after the first complete value makes the document invalid.
    if (!end || end->kind != json::TokenKind::End) return std::nullopt;
    return v;
  }

 private:
  std::optional<jsonNode> value(json::Token& t, int depth) {
    // The root has depth 0, so nesting down to depth 32 is accepted and depth 33 is refused.
    // values_ runs over the whole document, which bounds the total work as well as the recursion.
    if (depth > kJsonDepthLimit || ++values_ > kJsonValueLimit) return std::nullopt;
    jsonNode n;
    switch (t.kind) {
      case json::TokenKind::BeginObject: {
        n.kind = jsonNode::Object;
        std::set<std::string> seen;
        for (;;) {
          auto name = reader_.next();
          if (!name) return std::nullopt;
          if (name->kind == json::TokenKind::EndObject) return n;
          // Refusing a repeated name leaves each member with one meaning. hashNode also relies on
          // it: it sorts by name alone, and two equal names would have no fixed order.
          if (name->kind != json::TokenKind::String || !seen.insert(name->text).second) return std::nullopt;
          auto first = reader_.next();
          if (!first) return std::nullopt;
          auto member = value(*first, depth + 1);
          if (!member) return std::nullopt;
          n.members.emplace_back(std::move(name->text), std::move(*member));
        }
      }
      case json::TokenKind::BeginArray: {
        n.kind = jsonNode::Array;
        for (;;) {
          auto item = reader_.next();
          if (!item) return std::nullopt;
          if (item->kind == json::TokenKind::EndArray) return n;
          auto element = value(*item, depth + 1);
          if (!element) return std::nullopt;
          n.items.push_back(std::move(*element));
        }
      }
      case json::TokenKind::String:
        n.kind = jsonNode::String;
        n.text = std::move(t.text);
        return n;
      case json::TokenKind::Bool:
        n.kind = jsonNode::Bool;
        n.text = t.boolean ? "true" : "false";
        return n;
      case json::TokenKind::Null:
        return n;
      case json::TokenKind::Number: {
        auto r = rationalOf(t.text);
        if (!r) return std::nullopt;
        n.kind = jsonNode::Number;
        n.text = std::move(*r);
        return n;
      }
      // Reached by a closing token or the end of input where a value was due.
      default:
        return std::nullopt;
    }
  }

  json::TokenReader reader_;
  int values_ = 0;
};

// Feeds the tree to the hash in a canonical form. Containers write their element count before
// their content, so nested and flat shapes cannot produce the same cells: [[1],2] and [[1,2]]
// differ.
bool hashNode(Sha256& sha, const jsonNode& n, int depth) {
  if (depth > kJsonDepthLimit) return false;
  switch (n.kind) {
    case jsonNode::Null: hashCell(sha, 'z', ""); return true;
    case jsonNode::String: hashCell(sha, 's', n.text); return true;
    case jsonNode::Bool: hashCell(sha, 'b', n.text); return true;
    case jsonNode::Number: hashCell(sha, 'n', n.text); return true;
    case jsonNode::Array:
      hashCell(sha, 'a', std::to_string(n.items.size()));
      for (const jsonNode& i : n.items) {
        if (!hashNode(sha, i, depth + 1)) return false;
      }
      return true;
    case jsonNode::Object: {
      std::vector<const std::pair<std::string, jsonNode>*> sorted;
      for (const auto& m : n.members) sorted.push_back(&m);
      // Member order in the file carries no meaning, so {"a":1,"b":2} and {"b":2,"a":1} must hash
      // alike. Sorting pointers avoids copying the values.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      hashCell(sha, 'm', std::to_string(sorted.size()));
      for (auto* m : sorted) {
        hashCell(sha, 'k', m->first);
        if (!hashNode(sha, m->second, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// The fill must come before the clear: clear sets the size to zero but leaves the old bytes in the
// buffer, and a fill after it would cover nothing.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// ---- Cookie databases ---------------------------------------------------------------------

struct originalRows {
  // Copies of this row not yet matched. Rows with equal digests share one entry, so a row present
  // twice in the original must be found twice in the candidate.
  int64_t count = 0;
  bool droppable = false;  // a session cookie, or one expired at the guard's time
};

struct tables {
  std::string schema;
  std::unordered_map<digest32, int64_t, digestHash> meta;
  std::unordered_map<digest32, originalRows, digestHash> cookies;
  // Normalized host, path and name of each cookie row. guardV1 uses the original's set to refuse a
  // requested cookie that already exists there.
  std::set<std::tuple<std::string, std::string, std::string>> keys;
};

using newKeySet = std::map<std::tuple<std::string, std::string, std::string>, bool>;

// Doubles embedded quotes as SQL requires, so a column called a"b becomes "a""b". Column names
// come from the database being checked and must not end the identifier early.
std::string quotedIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct openedDatabase {
  platform::ReadOnlyFile file;
  std::unique_ptr<Database> db;
  // The connection reads through the file's descriptor: it goes first.
  ~openedDatabase() { db.reset(); }
};

Result<std::unique_ptr<openedDatabase>> openReadOnly(const std::string& path) {
  auto out = std::make_unique<openedDatabase>();
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return refuse();
  out->file = std::move(*file);
  auto db = openImmutableCookieDatabase(out->file.fd());
  if (!db) return refuse();
  out->db = std::move(*db);
  return out;
}

// Closes explicitly so that a failure to close refuses the run; the destructor alone would have no
// way to report it.
Result<void> closeDatabase(openedDatabase& d) {
  auto closed = d.db->close();
  if (!closed) return refuse();
  return {};
}

using rowFunction = std::function<Result<void>(const std::vector<std::string>& names, std::vector<SqlValue>& values)>;

// Passes each row of a table to onRow after checking the size of the largest cell. The values are
// wiped as soon as onRow returns, so a callback must copy whatever it keeps and hold no pointer
// into them. An error from onRow ends the scan and is passed on.
Result<void> scanTable(const Context& ctx, Database& db, std::string_view table, int64_t rowLimit,
                       const rowFunction& onRow) {
  // The name goes straight into SQL text, since a table name cannot be a bound parameter. Only
  // these two fixed names are let through.
  if (table != "cookies" && table != "meta") return refuse();
  std::vector<std::string> names;
  {
    auto st = db.prepare("SELECT * FROM " + std::string(table));
    if (!st) return refuse();
    const int n = st->columnCount();
    if (n < 1 || n > 128) return refuse();
    for (int i = 0; i < n; ++i) names.push_back(st->columnName(i));
  }
  std::string expressions;
  for (const std::string& name : names) {
    if (!expressions.empty()) expressions += ",";
    // Casting to BLOB makes length count bytes; on text it would count characters. COALESCE turns
    // the null length of a NULL cell into 0.
    expressions += "COALESCE(length(CAST(" + quotedIdentifier(name) + " AS BLOB)),0)";
  }
  // In SQLite MAX with several arguments is a per-row function, while MAX with one argument is an
  // aggregate. Several columns therefore need the inner MAX across the row and the outer one over
  // the table. With a single column the inner MAX would be an aggregate inside an aggregate, which
  // SQLite rejects.
  const std::string sizeQuery = names.size() == 1
                                    ? "SELECT COALESCE(MAX(" + expressions + "),0) FROM " + std::string(table)
                                    : "SELECT COALESCE(MAX(MAX(" + expressions + ")),0) FROM " + std::string(table);
  // Done before any row is fetched, so an oversized cell is refused without its content being
  // copied into memory here. An empty table gives 0 and passes.
  auto largest = db.queryRow(sizeQuery);
  if (!largest || !*largest || (*largest)->empty() || !std::holds_alternative<int64_t>((**largest)[0]) ||
      std::get<int64_t>((**largest)[0]) > kCellLimit) {
    return refuse();
  }
  auto st = db.prepare("SELECT * FROM " + std::string(table));
  if (!st) return refuse();
  int64_t rows = 0;
  std::vector<SqlValue> values;
  for (;;) {
    auto more = st->step();
    if (!more) return refuse();
    if (!*more) break;
    // Counts first and compares after, so exactly rowLimit rows pass and the next one refuses.
    // Checking the context on each row lets a long scan stop when time runs out.
    if (ctx.done() || ++rows > rowLimit) return refuse();
    values.clear();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) values.push_back(st->columnValue(i));
    auto accepted = onRow(names, values);
    for (SqlValue& v : values) {
      if (auto* b = std::get_if<Blob>(&v)) std::fill(b->begin(), b->end(), uint8_t{0});
      if (auto* s = std::get_if<std::string>(&v)) wipe(*s);
    }
    // Looked at only after the wipe, so a refused row is cleared as well.
    if (!accepted) return fail(accepted.error());
  }
  if (ctx.done()) return refuse();
  return {};
}

// Hashes a row cell by cell in column order, with the SQLite storage class as tag. Pass names for
// a cookie row, so that the two bookkeeping timestamps are left out; pass null to hash each
// column, as is done for meta.
Result<digest32> rowDigest(const std::vector<SqlValue>& values, const std::vector<std::string>* names,
                           int64_t& budget) {
  Sha256 sha;
  for (size_t i = 0; i < values.size(); ++i) {
    const SqlValue& v = values[i];
    std::string payload;
    char tag;
    std::string_view view;
    if (std::holds_alternative<std::monostate>(v)) {
      tag = 'z';
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      tag = 'i';
      payload = std::to_string(*n);
      view = payload;
    } else if (auto* d = std::get_if<double>(&v)) {
      // Doubles are hashed by their bit pattern in hex, which needs no decimal rounding: 1.0
      // becomes 3ff0000000000000. The buffer holds sixteen digits and the terminator.
      if (!std::isfinite(*d)) return refuse();
      uint64_t bits;
      std::memcpy(&bits, d, sizeof bits);
      char buf[17];
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bits));
      tag = 'f';
      payload = buf;
      view = payload;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      tag = 's';
      view = *s;
    } else if (auto* b = std::get_if<Blob>(&v)) {
      tag = 'b';
      view = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    } else {
      return refuse();
    }
    // Checked before the subtraction, so the budget cannot drop below zero. The skipped timestamp
    // columns are charged too, because they were read all the same.
    if (static_cast<int64_t>(view.size()) > kCellLimit || static_cast<int64_t>(view.size()) > budget) return refuse();
    budget -= static_cast<int64_t>(view.size());
    // A row that differs from the original only in these two columns still counts as the same row.
    if (names && ((*names)[i] == "last_access_utc" || (*names)[i] == "last_update_utc")) continue;
    hashCell(sha, tag, view);
  }
  return sha.final();
}

// Returns null only when the table has no such column; a NULL cell comes back as a monostate
// value. The pointer refers into values and is good only during the row callback.
const SqlValue* column(const std::vector<std::string>& names, const std::vector<SqlValue>& values,
                       std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}
// Null covers a missing column, a NULL cell and a cell of any other type. The comparison is
// strict, with no conversion from numbers or blobs.
const std::string* textColumn(const std::vector<std::string>& names, const std::vector<SqlValue>& values,
                              std::string_view name) {
  const SqlValue* v = column(names, values, name);
  return v ? std::get_if<std::string>(v) : nullptr;
}
std::optional<int64_t> intColumn(const std::vector<std::string>& names, const std::vector<SqlValue>& values,
                                 std::string_view name) {
  const SqlValue* v = column(names, values, name);
  if (!v) return std::nullopt;
  if (auto* n = std::get_if<int64_t>(v)) return *n;
  return std::nullopt;
}

// The row's key from its three key columns, which every row must have as valid text.
Result<std::tuple<std::string, std::string, std::string>> rowKey(const std::vector<std::string>& names,
                                                                 const std::vector<SqlValue>& values) {
  const std::string* host = textColumn(names, values, "host_key");
  const std::string* path = textColumn(names, values, "path");
  const std::string* name = textColumn(names, values, "name");
  if (!host || !path || !name) return refuse();
  cookieConflictKey key = normalizedConflictKey({*host, *path, *name});
  if (!validConflictKey(key.host, key.path, key.name)) return refuse();
  return std::make_tuple(key.host, key.path, key.name);
}

// Decides whether a row that is not in the original may count as a requested cookie. The plain
// value must be empty text with the content in a non-empty encrypted blob, and the cookie must not
// be partitioned.
bool cleanNewRow(const std::vector<std::string>& names, const std::vector<SqlValue>& values) {
  const std::string* value = textColumn(names, values, "value");
  const SqlValue* encrypted = column(names, values, "encrypted_value");
  if (!value || !value->empty() || !encrypted) return false;
  const Blob* blob = std::get_if<Blob>(encrypted);
  if (!blob || blob->empty()) return false;
  const SqlValue* top = column(names, values, "top_frame_site_key");
  if (top) {
    const std::string* t = std::get_if<std::string>(top);
    if (!t || !t->empty()) return false;
  }
  if (column(names, values, "has_cross_site_ancestor")) {
    // This column is accepted only beside top_frame_site_key, and either flag value is allowed as
    // long as the site key itself is empty.
    if (!top) return false;
    auto a = intColumn(names, values, "has_cross_site_ancestor");
    if (!a || (*a != 0 && *a != 1)) return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // Besides the known site key, any column with "partition" in its name must hold NULL, empty
    // text or 0. This also covers partition columns the code does not know by their full name.
    if (names[i] != "top_frame_site_key" && names[i].find("partition") == std::string::npos) continue;
    const SqlValue& v = values[i];
    const bool empty = std::holds_alternative<std::monostate>(v) ||
                       (std::holds_alternative<std::string>(v) && std::get<std::string>(v).empty()) ||
                       (std::holds_alternative<int64_t>(v) && std::get<int64_t>(v) == 0);
    if (!empty) return false;
  }
  return true;
}

// A row the browser deletes when it opens the database: a session cookie or one whose expiry has
// passed at the guard's time.
bool droppedAtStart(const std::vector<std::string>& names, const std::vector<SqlValue>& values, int64_t guardMicros) {
  if (auto persistent = intColumn(names, values, "is_persistent"); persistent && *persistent == 0) return true;
  // A missing or non-integer column never makes a row droppable, so such a row has to be matched.
  // An expiry exactly equal to the guard's time counts as passed.
  auto hasExpires = intColumn(names, values, "has_expires");
  auto expires = intColumn(names, values, "expires_utc");
  return hasExpires && *hasExpires == 1 && expires && *expires <= guardMicros;
}

// Works in two modes. With original null it collects counted digests, the droppable flag and keys.
// With original set it instead spends those counts and closes entries in pending, which must then
// be non-null; out.cookies stays empty in that mode. budget is lowered in place, so both databases
// draw on one allowance.
Result<tables> readRows(const Context& ctx, const std::string& path, int64_t& budget,
                        std::unordered_map<digest32, originalRows, digestHash>* original, newKeySet* pending,
                        int64_t guardMicros) {
  auto opened = openReadOnly(path);
  if (!opened) return fail(opened.error());
  Database& db = *(*opened)->db;
  tables out;
  auto schemaOf = [&](std::string_view name) -> Result<std::optional<std::string>> {
    const SqlValue args[] = {std::string(name)};
    auto row = db.queryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", args);
    if (!row) return refuse();
    if (!*row) return std::optional<std::string>();
    const std::string* text = std::get_if<std::string>(&(**row)[0]);
    if (!text || static_cast<int64_t>(text->size()) > kCellLimit || static_cast<int64_t>(text->size()) > budget) {
      return refuse();
    }
    budget -= static_cast<int64_t>(text->size());
    return std::optional<std::string>(*text);
  };
  auto cookiesSchema = schemaOf("cookies");
  // The cookies table is required, while meta may be absent.
  if (!cookiesSchema || !*cookiesSchema) return refuse();
  out.schema = **cookiesSchema;
  auto metaSchema = schemaOf("meta");
  if (!metaSchema) return fail(metaSchema.error());
  if (*metaSchema) {
    // The NUL byte separates the two statements and also makes a database with a meta table
    // compare unequal to one without.
    out.schema += std::string(1, '\0') + **metaSchema;
    auto scanned = scanTable(ctx, db, "meta", kMetaRowLimit,
                             [&](const std::vector<std::string>&, std::vector<SqlValue>& values) -> Result<void> {
                               auto d = rowDigest(values, nullptr, budget);
                               if (!d) return fail(d.error());
                               ++out.meta[*d];
                               return {};
                             });
    if (!scanned) return fail(scanned.error());
  }
  auto scanned = scanTable(
      ctx, db, "cookies", kRowLimit,
      [&](const std::vector<std::string>& names, std::vector<SqlValue>& values) -> Result<void> {
        auto key = rowKey(names, values);
        if (!key) return fail(key.error());
        auto d = rowDigest(values, &names, budget);
        if (!d) return fail(d.error());
        out.keys.insert(*key);
        if (!original) {
          originalRows& r = out.cookies[*d];
          ++r.count;
          // Assigned again for each equal row without harm: the columns it is derived from are
          // part of the digest, so equal digests give the same answer.
          r.droppable = droppedAtStart(names, values, guardMicros);
          return {};
        }
        // Matching an original row comes first. Once its count is spent, a further copy falls
        // through to the pending check and is refused, since guardV1 allows no pending key that
        // the original already has.
        if (auto at = original->find(*d); at != original->end() && at->second.count > 0) {
          --at->second.count;
          return {};
        }
        auto p = pending->find(*key);
        // Refuses a key nobody requested, a second row for a requested key, and a row of the wrong
        // form.
        if (p == pending->end() || !p->second || !cleanNewRow(names, values)) return refuse();
        p->second = false;
        return {};
      });
  if (!scanned) return fail(scanned.error());
  if (auto closed = closeDatabase(**opened); !closed) return fail(closed.error());
  return out;
}

// On a case-insensitive file system two spellings can name one directory, and comparing a profile
// with itself would prove nothing.
bool sameDirectoryIgnoringCase(const std::string& a, const std::string& b) {
  return lowerCookieHost(a) == lowerCookieHost(b);
}

// The version 1 run without its outcome rule.
Result<cookiePublicationProof> guardV1(const Context& ctx, const std::string& original, const std::string& candidate,
                                       const std::vector<cookieInputRecord>& records) {
  if (original.empty() || original[0] != '/' || candidate.empty() || candidate[0] != '/') return refuse();
  auto o = absoluteClean(original);
  auto c = absoluteClean(candidate);
  if (!o || !c || sameDirectoryIgnoringCase(*o, *c)) return refuse();
  if (records.empty() || records.size() > 1000) return refuse();
  newKeySet pending;
  for (const cookieInputRecord& r : records) {
    cookieConflictKey key = normalizedConflictKey(cookieRecordKey(r));
    if (!validConflictKey(key.host, key.path, key.name)) return refuse();
    // emplace fails on a key already present, so two records that normalize to the same cookie are
    // refused.
    if (!pending.emplace(std::make_tuple(key.host, key.path, key.name), true).second) return refuse();
  }
  // Now as microseconds since 1601, the scale of expires_utc, cut to whole seconds: Unix second 0
  // becomes 11644473600000000. It is taken once so that both reads judge expiry at the same
  // instant.
  const int64_t guardMicros =
      (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
       kWindowsEpochSeconds) *
      1000000;
  auto crypt = cookiePublicationCrypt(ctx, *o);
  if (!crypt) return fail(crypt.error());
  auto candidateCrypt = cookiePublicationCrypt(ctx, *c);
  // Cookie values are encrypted with a key whose settings live in os_crypt, so rows carried over
  // unchanged need the same settings in the candidate.
  if (!candidateCrypt || *candidateCrypt != *crypt) return refuse();
  auto od = cookiePublicationFile(ctx, *o, true);
  if (!od) return fail(od.error());
  auto cd = cookiePublicationFile(ctx, *c, false);
  if (!cd) return fail(cd.error());
  const bool originalHas = !od->path.empty();
  // The candidate must keep the database where the original has it. If the original has none, only
  // the legacy location is accepted.
  if (originalHas ? cd->location != od->location : cd->location != kCookieLocationLegacy) return refuse();
  int64_t budget = cookiePublicationByteBudget;
  tables to;
  if (originalHas) {
    auto read = readRows(ctx, od->path, budget, nullptr, nullptr, guardMicros);
    if (!read) return fail(read.error());
    to = std::move(*read);
    // Requested cookies must be new. Replacing an existing one would need a changed original row,
    // which the matching below does not allow.
    for (const auto& [key, _] : pending) {
      if (to.keys.contains(key)) return refuse();
    }
  }
  auto tc = readRows(ctx, cd->path, budget, &to.cookies, &pending, guardMicros);
  if (!tc) return fail(tc.error());
  // Without an original there is nothing to compare with, and the candidate's schema and meta rows
  // are then left unconstrained here.
  if (originalHas && (tc->schema != to.schema || tc->meta != to.meta)) return refuse();
  // Every original row was matched once, unless the browser drops it at any start.
  int64_t missing = 0;
  for (const auto& [_, rows] : to.cookies) {
    if (rows.count > 0 && !rows.droppable) return refuse();
    missing += rows.count;
  }
  for (const auto& [_, open] : pending) {
    if (open) return refuse();
  }
  // Ties the scan to the row count from the separate file inspection. With 10 original rows, 2
  // records and 1 dropped session cookie the candidate must hold 10 + 2 - 1 = 11.
  if (cd->count != od->count + static_cast<int64_t>(records.size()) - missing) return refuse();
  // An original that existed must still exist, and one that was missing must still be missing;
  // comparing the whole struct catches a file that appeared or changed during the scans.
  auto od2 = cookiePublicationFile(ctx, *o, !originalHas);
  if (!od2 || *od2 != *od) return refuse();
  auto cd2 = cookiePublicationFile(ctx, *c, false);
  if (!cd2 || *cd2 != *cd) return refuse();
  auto crypt2 = cookiePublicationCrypt(ctx, *o);
  if (!crypt2 || *crypt2 != *crypt) return refuse();
  return cookiePublicationProof{cd->location, od->sha256, cd->sha256};
}

template <class T>
Result<T> finishOutcome(const Context& limited, Result<T> r) {
  // The argument has been computed by now, so a run that outlasted its limit reports 408 even if
  // its checks passed. Any other error is replaced by the one guard error, which hides which check
  // refused.
  if (limited.done()) return fail(Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}));
  if (!r) return refuse();
  return r;
}

int64_t sameSiteColumn(std::string_view s) {
  if (s == "None") return 0;
  if (s == "Lax") return 1;
  if (s == "Strict") return 2;
  // V2 admits only one more spelling, "unspecified", and that is the one stored as -1.
  return -1;
}

}  // namespace

Error cookiePublicationGuardError() { return guardError(); }

// Digests the os_crypt object of Local State without its "portal" member. If os_crypt is absent
// the result is the digest of an empty object, so two profiles without it compare equal.
Result<std::array<uint8_t, 32>> cookiePublicationCrypt(const Context& ctx, const std::string& userDataDir) {
  const std::string path = userDataDir + "/Local State";
  if (ctx.done() || !sameResolvedPath(path)) return refuse();
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return refuse();
  const platform::EntryStatus before = file->status();
  // Two bytes is the shortest possible JSON object, "{}".
  if (before.kind != platform::EntryKind::Regular || before.size < 2 ||
      before.size > static_cast<int64_t>(kLocalStateLimit)) {
    return refuse();
  }
  // Read straight into the one buffer that is wiped: the file holds the sealed key.
  std::string bytes(kLocalStateLimit + 1, '\0');
  size_t got = 0;
  bool readOk = true;
  while (got < bytes.size()) {
    auto n = file->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()) + got, bytes.size() - got));
    if (!n) {
      readOk = false;
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  const bool closed = file->close().has_value();
  bytes.resize(got);
  // Each return after the read must go through this, so that the buffer is wiped on failure as
  // well as on success.
  auto done = [&](Result<std::array<uint8_t, 32>> r) {
    wipe(bytes);
    return r;
  };
  if (!readOk || !closed || got > kLocalStateLimit) return done(refuse());
  auto after = platform::existingEntryStatus(path);
  // The earlier status came from the open file and this one comes from the path. A different
  // device or inode means the file was replaced; a different size or time means it was written to
  // while being read.
  if (!after || after->device != before.device || after->inode != before.inode || after->size != before.size ||
      after->mtime != before.mtime || after->mtimeNsec != before.mtimeNsec || !sameResolvedPath(path) ||
      ctx.done()) {
    return done(refuse());
  }
  if (!json::isValidUtf8(bytes)) return done(refuse());
  auto doc = strictJson(bytes).document();
  if (!doc || doc->kind != jsonNode::Object) return done(refuse());
  jsonNode crypt;
  crypt.kind = jsonNode::Object;
  for (auto& [name, value] : doc->members) {
    if (name != "os_crypt") continue;
    if (value.kind != jsonNode::Object) return done(refuse());
    for (auto& m : value.members) {
      if (m.first != "portal") crypt.members.push_back(std::move(m));
    }
  }
  Sha256 sha;
  if (!hashNode(sha, crypt, 0)) return done(refuse());
  // The hash has already taken these bytes in, so clearing them before final does not affect the
  // digest.
  for (auto& m : crypt.members) wipe(m.second.text);
  return done(sha.final());
}

// Hashes a whole JSON text with the same canonical form as cookiePublicationCrypt, but any kind of
// root value is accepted and no member is left out.
Result<std::array<uint8_t, 32>> hashCookiePublicationJSONText(std::string_view text) {
  auto doc = strictJson(text).document();
  if (!doc) return refuse();
  Sha256 sha;
  if (!hashNode(sha, *doc, 0)) return refuse();
  return sha.final();
}

Result<cookiePublicationDatabase> cookiePublicationFile(const Context& ctx, const std::string& userDataDir,
                                                        bool missingAllowed) {
  if (auto e = ctx.err()) return fail(*e);
  // Both locations are checked, not just the one in use. Content in a sidecar would mean that the
  // main database file, which is what gets hashed and read, is not the full state.
  for (std::string_view location : {kCookieLocationNetwork, kCookieLocationLegacy}) {
    auto path = cookieLocationPath(userDataDir, location);
    if (!path || !ensureCookieSidecarsEmpty(*path)) return refuse();
  }
  auto inspected = inspectCookieClearFile(userDataDir);
  if (auto e = ctx.err()) return fail(*e);
  if (inspected) {
    if (inspected->preview.count > kRowLimit) return refuse();
    return cookiePublicationDatabase{inspected->preview.count, inspected->preview.sizeBytes, inspected->preview.sha256,
                                     inspected->preview.location, inspected->path};
  }
  const apiError* a = findApiError(inspected.error());
  // A permitted absence is reported as a default value with an empty path, and callers test for
  // that path. Other inspection errors refuse even when absence is allowed.
  if (missingAllowed && a && a->Code == "cookies_missing") return cookiePublicationDatabase{};
  return refuse();
}

Result<cookiePublicationProof> inspectCookiePublication(const Context& ctx, const std::string& original,
                                                        const std::string& candidate,
                                                        const std::vector<cookieInputRecord>& records) {
  auto [limited, cancel] = withTimeout(ctx, 15s);
  auto out = finishOutcome(limited, guardV1(limited, original, candidate, records));
  cancel();
  return out;
}

Result<cookiePublicationProof> inspectCookiePublicationV2(const Context& ctx, const std::string& original,
                                                          const std::string& candidate,
                                                          const std::vector<cookieNativeCandidate>& candidates) {
  auto [limited, cancel] = withTimeout(ctx, 15s);
  auto run = [&]() -> Result<cookiePublicationProof> {
    if (candidates.empty() || candidates.size() > 1000) return refuse();
    std::vector<cookieInputRecord> records;
    std::map<std::tuple<std::string, std::string, std::string>, const cookieNativeCandidate*> byKey;
    for (const cookieNativeCandidate& c : candidates) {
      const auto& s = c.SameSite;
      // SameSite=None requires a secure cookie, as browsers enforce.
      if ((s != "None" && s != "Lax" && s != "Strict" && s != "unspecified") || !c.VerifySameSite ||
          (s == "None" && !c.Record.secure)) {
        return refuse();
      }
      records.push_back(c.Record);
      cookieConflictKey key = normalizedConflictKey(cookieRecordKey(c.Record));
      // Points into candidates, which outlives this run. Two candidates with one key would
      // overwrite each other here, but guardV1 refuses such duplicates before the map is read.
      byKey[std::make_tuple(key.host, key.path, key.name)] = &c;
    }
    const int64_t nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto valid = validateCookieInputRecords(records, nowUnix);
    // Wiped before the result is looked at, so both outcomes clear the copies. guardV1 therefore
    // gets a fresh set.
    for (cookieInputRecord& r : records) r.wipe();
    if (!valid) return refuse();
    std::vector<cookieInputRecord> again;
    for (const cookieNativeCandidate& c : candidates) again.push_back(c.Record);
    auto proof = guardV1(limited, original, candidate, again);
    for (cookieInputRecord& r : again) r.wipe();
    if (!proof) return fail(proof.error());
    auto od = cookiePublicationFile(limited, original, true);
    // The digests tie the files opened from here on to the ones guardV1 proved. A missing original
    // matches as well, since both sides then carry the default digest.
    if (!od || od->sha256 != proof->originalSHA256) return refuse();
    auto cd = cookiePublicationFile(limited, candidate, false);
    if (!cd || cd->sha256 != proof->candidateSHA256) return refuse();
    auto crypt = cookiePublicationCrypt(limited, original);
    if (!crypt) return refuse();
    auto opened = openReadOnly(cd->path);
    if (!opened) return fail(opened.error());
    auto scanned = scanTable(
        limited, *(*opened)->db, "cookies", kRowLimit,
        [&](const std::vector<std::string>& names, std::vector<SqlValue>& values) -> Result<void> {
          const std::string* host = textColumn(names, values, "host_key");
          if (!host || !textColumn(names, values, "path") || !textColumn(names, values, "name")) return refuse();
          cookieConflictKey key =
              normalizedConflictKey({*host, *textColumn(names, values, "path"), *textColumn(names, values, "name")});
          auto at = byKey.find(std::make_tuple(key.host, key.path, key.name));
          // Rows outside the request were already matched against the original by guardV1.
          if (at == byKey.end()) return {};
          const cookieInputRecord& r = at->second->Record;
          // The lookup used the normalized key, so this compares the host as stored. A host that
          // agrees only after normalization is refused.
          if (*host != cookieRecordKey(r).host) return refuse();
          auto is = [&](std::string_view col, int64_t want) {
            auto v = intColumn(names, values, col);
            return v && *v == want;
          };
          if (!is("is_persistent", 1) || !is("is_secure", r.secure ? 1 : 0) || !is("is_httponly", r.httpOnly ? 1 : 0) ||
              !is("samesite", sameSiteColumn(at->second->SameSite))) {
            return refuse();
          }
          // This column is optional in the schema, but when present it must agree with
          // is_persistent.
          if (column(names, values, "has_expires") && !is("has_expires", 1)) return refuse();
          auto expires = intColumn(names, values, "expires_utc");
          auto creation = intColumn(names, values, "creation_utc");
          if (!expires || !creation) return refuse();
          // The browser keeps an expiry at most 400 days after the moment its write arrived,
          // which precedes the creation it stores by the time the write took to reach the
          // cookie store: a clamped expiry lies up to that long before creation + 400 days.
          const int64_t requested = (r.expiresUnix + kWindowsEpochSeconds) * 1000000;
          const int64_t capped = *creation + kBrowserExpiryCapMicros;
          // Both ends allow one second of slack. A request for 30 days after creation must be
          // stored within one second of that time. A request for 500 days is clamped, and the
          // stored expiry must lie between creation + 400 days - 61 s and creation + 400 days + 1
          // s.
          const int64_t low = std::min(requested, capped - kBrowserClampLagMicros) - 1000000;
          const int64_t high = std::min(requested, capped) + 1000000;
          if (*expires < low || *expires > high) return refuse();
          // What is left in the map after the scan are candidates without a row, and the check
          // after closing refuses them.
          byKey.erase(at);
          return {};
        });
    if (!scanned) return fail(scanned.error());
    if (auto closed = closeDatabase(**opened); !closed) return fail(closed.error());
    if (!byKey.empty()) return refuse();
    // Repeats guardV1's closing comparison, because this second scan opened the candidate again
    // after guardV1 had finished.
    auto od2 = cookiePublicationFile(limited, original, od->path.empty());
    if (!od2 || *od2 != *od) return refuse();
    auto cd2 = cookiePublicationFile(limited, candidate, false);
    if (!cd2 || *cd2 != *cd) return refuse();
    auto crypt2 = cookiePublicationCrypt(limited, original);
    if (!crypt2 || *crypt2 != *crypt) return refuse();
    return proof;
  };
  auto out = finishOutcome(limited, run());
  cancel();
  return out;
}

}  // namespace halvestra
