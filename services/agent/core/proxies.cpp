/*
 * Reads and writes the rows of the proxies table and turns a user name and password into a sealed
 * blob and back. A save normalizes the input, encodes and seals the credentials, and then writes
 * the row through mutate, which pairs the change with an audit entry. A runtime read goes the
 * other way: row, sealed blob, unsealed JSON, strict reader, two buffers. List and single reads
 * ask only whether credentials exist and do not fetch the blob. The encoder and CredentialReader
 * describe one format and have to change together.
 */
#include "core/proxies.h"

#include <cstring>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

// Audit detail for both creating and updating; the action name passed to mutate is what tells the
// two apart.
constexpr std::string_view kProxySavedDetail = "代理已保存；认证凭据使用 Windows DPAPI 保护";
constexpr std::string_view kProxyDeletedDetail = "代理已删除";

// Answers both a column that holds no blob and a blob that fails to unseal, so the client sees one
// error for either cause.
apiError credentialsUnavailable() {
  return {422, "credentials_unavailable", "无法由当前 Windows 用户解密代理凭据，请重新保存"};
}
apiError protectionFailed() {
  return {422, "credentials_protection_failed", "Windows 凭据保护失败，未保存代理"};
}

// Clears a text that held a secret, bytes first, so the freed memory keeps nothing.
void wipeText(std::string& s) {
  // Has to run before clear(): afterwards size() is 0 and there would be no range left to
  // overwrite.
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// ---- The credential record --------------------------------------------------------------
//
// Written with the canonical writer's escaping, but straight into a buffer of the exact size so
// that no growing string leaves a copy of the secret in freed memory.

// Visits the escaped form of s run by run: emit(const char*, size_t).
template <class Emit>
void escapeText(std::string_view s, Emit&& emit) {
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up belong to multi-byte sequences and are handled whole here; the switch
    // below sees only ASCII.
    if (u >= 0x80) {
      const size_t n = json::measureUtf8Sequence(s, i);
      if (n == 0) {
        emit("\\ufffd", 6);
        ++i;
      } else if (n == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Masking the last byte with 0xFE makes both
        // compare equal to 0xA8, and the full byte then picks the escape.
        emit(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += n;
      } else {
        emit(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (u) {
      case '"':
        emit("\\\"", 2);
        break;
      case '\\':
        emit("\\\\", 2);
        break;
      case '\b':
        emit("\\b", 2);
        break;
      case '\f':
        emit("\\f", 2);
        break;
      case '\n':
        emit("\\n", 2);
        break;
      case '\r':
        emit("\\r", 2);
        break;
      case '\t':
        emit("\\t", 2);
        break;
      default:
        if (u < 0x20 || u == '<' || u == '>' || u == '&') {
          const char esc[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
          emit(esc, 6);
        } else {
          emit(s.data() + i, 1);
        }
    }
    ++i;
  }
}

// Runs the same walk as the real write and only adds up the lengths, so the size cannot drift from
// what is emitted. For a"b the runs are 1, 2 and 1 bytes, which gives 4.
size_t escapedSize(std::string_view s) {
  size_t n = 0;
  escapeText(s, [&](const char*, size_t len) { n += len; });
  return n;
}

// A strict reader of the credential object: one object whose members are exactly "password" and
// "username", each once and each a string; white space between tokens; nothing after it.
class CredentialReader {
 public:
  // Keeps a view and not a copy, so the text has to outlive the reader.
  explicit CredentialReader(std::span<const uint8_t> text)
      : s_(reinterpret_cast<const char*>(text.data()), text.size()) {}

  // Takes the members in either order. On failure the output buffers may already hold one decoded
  // value, which is why decodeProxyCredentials passes in temporaries.
  Result<void> read(SecureBuffer& username, SecureBuffer& password) {
    bool haveUser = false, havePass = false;
    skipSpace();
    if (!take('{')) return malformed();
    skipSpace();
    // An empty object skips the loop and is then refused by the check of the two flags at the end.
    if (!take('}')) {
      while (true) {
        SecureBuffer name;
        skipSpace();
        if (auto r = readString(name); !r) return r;
        skipSpace();
        if (!take(':')) return malformed();
        skipSpace();
        SecureBuffer* target = nullptr;
        // The name is compared after its escapes are decoded. A second "username" finds its flag
        // set, a second "password" likewise, and both fall through to the refusal along with
        // unknown names.
        if (name.view() == "username" && !haveUser) {
          target = &username;
          haveUser = true;
        } else if (name.view() == "password" && !havePass) {
          target = &password;
          havePass = true;
        } else {
          return malformed();
        }
        if (auto r = readString(*target); !r) return r;
        skipSpace();
        // After a comma the loop goes back to readString, which needs a quote, so a trailing comma
        // before the brace is refused.
        if (take(',')) continue;
        if (take('}')) break;
        return malformed();
      }
    }
    skipSpace();
    if (i_ != s_.size() || !haveUser || !havePass) return malformed();
    return {};
  }

 private:
  // One fixed message for every defect, so no piece of the decrypted text gets into an error.
  static std::unexpected<Error> malformed() { return fail("proxy credential record is malformed"); }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Moves the cursor only on a match; at the end of the input it returns false.
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Reads four hex digits, shifting by four bits each time: 00e9 gives 0xE9. A bad digit leaves
  // the cursor moved, which does no harm because the callers give up on the whole record.
  bool hex4(uint32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Decodes a string literal into out. The decoded text is never longer than its literal, so
  // out is sized once from the rest of the input and shrunk at the end.
  Result<void> readString(SecureBuffer& out) {
    if (!take('"')) return malformed();
    SecureBuffer buf(s_.size() - i_);
    size_t n = 0;
    // Appends one code point as UTF-8. For 0xE9 the two-byte branch gives 0xC0|3 = C3 and
    // 0x80|0x29 = A9. Surrogates have been refused or combined before the call.
    auto put = [&](uint32_t cp) {
      uint8_t* d = buf.data() + n;
      if (cp < 0x80) {
        d[0] = static_cast<uint8_t>(cp);
        n += 1;
      } else if (cp < 0x800) {
        d[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        d[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        n += 2;
      } else if (cp < 0x10000) {
        d[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        d[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        d[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        n += 3;
      } else {
        d[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
        d[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        d[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        d[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        n += 4;
      }
    };
    while (true) {
      if (i_ >= s_.size()) return malformed();
      const unsigned char u = static_cast<unsigned char>(s_[i_]);
      if (u == '"') {
        ++i_;
        break;
      }
      // Control characters have to arrive escaped, which is how escapeText writes them.
      if (u < 0x20) return malformed();
      if (u >= 0x80) {
        const size_t len = json::measureUtf8Sequence(s_, i_);
        // Broken UTF-8 is an error here, while the encoder replaces it; a record made by the
        // encoder therefore does not trip this check.
        if (len == 0) return malformed();
        std::memcpy(buf.data() + n, s_.data() + i_, len);
        n += len;
        i_ += len;
        continue;
      }
      ++i_;
      if (u != '\\') {
        buf.data()[n++] = u;
        continue;
      }
      if (i_ >= s_.size()) return malformed();
      const char e = s_[i_++];
      switch (e) {
        case '"':
          buf.data()[n++] = '"';
          break;
        case '\\':
          buf.data()[n++] = '\\';
          break;
        // Accepted because JSON allows it, although the encoder writes a plain slash.
        case '/':
          buf.data()[n++] = '/';
          break;
        case 'b':
          buf.data()[n++] = '\b';
          break;
        case 'f':
          buf.data()[n++] = '\f';
          break;
        case 'n':
          buf.data()[n++] = '\n';
          break;
        case 'r':
          buf.data()[n++] = '\r';
          break;
        case 't':
          buf.data()[n++] = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return malformed();
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below together with its high one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return malformed();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return malformed();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put(cp);
          break;
        }
        default:
          return malformed();
      }
    }
    // out is assigned only once the closing quote has been read, so a literal that fails leaves it
    // as it was.
    buf.truncate(n);
    out = std::move(buf);
    return {};
  }

  std::string_view s_;
  // Next unread byte; it never passes s_.size(), so the subtractions from the size cannot wrap
  // around.
  size_t i_ = 0;
};

// ---- Rows ---------------------------------------------------------------------------------

constexpr std::string_view kProxyColumns =
    "SELECT id,name,scheme,host,port,created_at,updated_at,credentials IS NOT NULL FROM proxies";

// Reads columns by position, so the indexes here and the order of kProxyColumns have to change
// together. A column of an unexpected type, NULL included, fails the row instead of leaving a
// default value.
Result<Proxy> scanProxy(const Row& row) {
  Proxy p;
  std::string* texts[] = {&p.id, &p.name, &p.scheme, &p.host};
  for (size_t i = 0; i < 4; ++i) {
    const auto* s = std::get_if<std::string>(&row[i]);
    if (!s) return fail("proxy row with a non-text column");
    *texts[i] = *s;
  }
  const auto* port = std::get_if<int64_t>(&row[4]);
  const auto* createdAt = std::get_if<std::string>(&row[5]);
  const auto* updatedAt = std::get_if<std::string>(&row[6]);
  // IS NOT NULL comes back from SQLite as the integer 0 or 1.
  const auto* has = std::get_if<int64_t>(&row[7]);
  if (!port || !createdAt || !updatedAt || !has)
    return fail("proxy row with a column of the wrong type");
  p.port = *port;
  p.createdAt = *createdAt;
  p.updatedAt = *updatedAt;
  p.hasCredentials = *has != 0;
  return p;
}

// Works on a connection the caller already holds, so proxyForRuntime can follow it with the
// credentials query in the same turn.
Result<Proxy> getProxyOn(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = requireRow(db.queryRow(std::string(kProxyColumns) + " WHERE id=?", args));
  if (!row) return fail(dbErr(row.error()));
  return scanProxy(*row);
}

// Opens the stored credentials of a proxy that has them into out.
Result<void> openCredentialsOn(Database& db, RuntimeProxy& out) {
  // The id comes from out.proxy, so the caller has to fill in the record first.
  const SqlValue args[] = {out.proxy.id};
  auto row = requireRow(db.queryRow("SELECT credentials FROM proxies WHERE id=?", args));
  if (!row) return fail(row.error());
  const auto* sealed = std::get_if<Blob>(&(*row)[0]);
  if (!sealed) return fail(credentialsUnavailable());
  auto plain = secretstore::Unprotect(*sealed);
  if (!plain) return fail(credentialsUnavailable());
  // plain wipes itself on every way out of here.
  return decodeProxyCredentials(plain->bytes(), out.username, out.password);
}

}  // namespace

SecureBuffer encodeProxyCredentials(std::string_view username, std::string_view password) {
  static constexpr std::string_view kOpen = "{\"password\":\"";
  static constexpr std::string_view kMiddle = "\",\"username\":\"";
  static constexpr std::string_view kClose = "\"}";
  // Has to count every piece emitted below, since emit copies without checking the room left. For
  // user u and password p that is 13 + 1 + 14 + 1 + 2 = 31 bytes.
  SecureBuffer out(kOpen.size() + escapedSize(password) + kMiddle.size() + escapedSize(username) +
                   kClose.size());
  size_t n = 0;
  auto emit = [&](const char* p, size_t len) {
    std::memcpy(out.data() + n, p, len);
    n += len;
  };
  emit(kOpen.data(), kOpen.size());
  escapeText(password, emit);
  emit(kMiddle.data(), kMiddle.size());
  escapeText(username, emit);
  emit(kClose.data(), kClose.size());
  return out;
}

Result<void> decodeProxyCredentials(std::span<const uint8_t> plaintext, SecureBuffer& username,
                                    SecureBuffer& password) {
  // Decodes into temporaries first, so a malformed record leaves both of the caller's buffers
  // unchanged.
  SecureBuffer user, pass;
  if (auto r = CredentialReader(plaintext).read(user, pass); !r) return r;
  username = std::move(user);
  password = std::move(pass);
  return {};
}

Result<std::vector<Proxy>> listProxies(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<Proxy>> {
    auto rows = db.query(std::string(kProxyColumns) + " ORDER BY created_at DESC");
    if (!rows) return fail(rows.error());
    std::vector<Proxy> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
      auto p = scanProxy(row);
      // One unreadable row fails the whole list; it is not skipped silently.
      if (!p) return fail(p.error());
      out.push_back(std::move(*p));
    }
    return out;
  });
}

Result<Proxy> getProxy(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) { return getProxyOn(db, id); });
}

Result<RuntimeProxy> proxyForRuntime(Store& store, const std::string& id) {
  // The record and its credentials are read in one turn on the connection, so a save or a
  // delete cannot slip in between.
  return store.withConnection([&](Database& db) -> Result<RuntimeProxy> {
    auto p = getProxyOn(db, id);
    if (!p) return fail(p.error());
    RuntimeProxy out;
    out.proxy = std::move(*p);
    // A proxy without credentials is a normal result: both buffers stay empty.
    if (!out.proxy.hasCredentials) return out;
    if (auto r = openCredentialsOn(db, out); !r) return fail(r.error());
    return out;
  });
}

// input is taken by value so that this function owns the copy it wipes.
Result<Proxy> saveProxy(Store& store, const std::string& id, ProxyInput input) {
  // The clear credentials are wiped however this ends.
  struct WipeOnExit {
    // Set up before normalize runs, so refused input is wiped too.
    ProxyInput& in;
    ~WipeOnExit() {
      wipeText(in.username);
      wipeText(in.password);
    }
  } wipe{input};

  if (auto r = normalize(input); !r) return fail(r.error());
  const bool creating = id.empty();
  Proxy p;
  p.id = creating ? newID() : id;

  std::optional<Blob> sealed;
  // normalize refuses a user name without a password and the reverse, so testing the user name
  // alone decides whether there are new credentials.
  if (!input.username.empty()) {
    SecureBuffer plain = encodeProxyCredentials(input.username, input.password);
    auto s = secretstore::Protect(plain.bytes());
    if (!s) return fail(protectionFailed());
    sealed = std::move(*s);
  }

  p.name = input.name;
  p.scheme = input.scheme;
  p.host = input.host;
  p.port = input.port;
  // Final for a new proxy; an update replaces both stamps from the stored row inside the
  // transaction.
  p.createdAt = now();
  p.updatedAt = p.createdAt;

  auto r = mutate(
      store, creating ? "create" : "update", "proxy", p.id, kProxySavedDetail,
      [&](Database& tx) -> Result<void> {
        // A default SqlValue is stored as NULL, meaning no credentials.
        SqlValue credentials = sealed ? SqlValue(*sealed) : SqlValue();
        if (creating) {
          const SqlValue args[] = {p.id,   p.name,      p.scheme,    p.host,
                                   p.port, p.createdAt, p.updatedAt, credentials};
          auto ins = tx.execute(
              "INSERT INTO proxies(id,name,scheme,host,port,created_at,updated_at,credentials) "
              "VALUES(?,?,?,?,?,?,?,?)",
              args);
          if (!ins) return fail(ins.error());
        } else {
          const SqlValue idArg[] = {p.id};
          // updated_at is read as well: the new stamp has to come after it even on a still clock.
          auto row = requireRow(tx.queryRow(
              "SELECT created_at,credentials,updated_at FROM proxies WHERE id=?", idArg));
          // An unknown id ends here, so the UPDATE below need not check how many rows it changed.
          if (!row) return fail(row.error());
          const auto* createdAt = std::get_if<std::string>(&(*row)[0]);
          const auto* storedStamp = std::get_if<std::string>(&(*row)[2]);
          if (!createdAt || !storedStamp) return fail("proxy row with a non-text stamp");
          p.createdAt = *createdAt;
          p.updatedAt = nextRevisionStamp(*storedStamp);
          // New credentials win, clearing writes NULL, and otherwise the stored blob is written
          // back untouched. Keeping it needs no unsealing, so a proxy can be renamed even by a
          // user who cannot open its credentials.
          if (!sealed) credentials = input.clearCredentials ? SqlValue() : (*row)[1];
          const SqlValue args[] = {p.name,      p.scheme,    p.host, p.port,
                                   p.updatedAt, credentials, p.id};
          auto upd = tx.execute(
              "UPDATE proxies SET name=?,scheme=?,host=?,port=?,updated_at=?,credentials=? WHERE "
              "id=?",
              args);
          if (!upd) return fail(upd.error());
        }
        // Taken from the value written and not from the input, so an update that keeps the stored
        // blob still reports true.
        p.hasCredentials = !std::holds_alternative<std::monostate>(credentials);
        return {};
      });
  if (!r) return fail(r.error());
  return p;
}

Result<Proxy> saveProxy(Store& store, const std::string& id, const std::string& name,
                        const std::string& scheme, const std::string& host, int64_t port,
                        const std::string& username, const std::string& password,
                        bool clearCredentials) {
  // Hands over to the other overload, so both ways in share the same checks, sealing and
  // transaction.
  ProxyInput in;
  in.name = name;
  in.scheme = scheme;
  in.host = host;
  in.port = port;
  in.username = username;
  in.password = password;
  in.clearCredentials = clearCredentials;
  return saveProxy(store, id, std::move(in));
}

Result<void> deleteProxy(Store& store, const std::string& id) {
  // References are not looked up first: a proxy still in use makes the DELETE itself fail.
  // affected turns a delete that matched no row into an error, so no audit entry is written for an
  // unknown id.
  return mutate(store, "delete", "proxy", id, kProxyDeletedDetail, [&](Database& tx) {
    const SqlValue args[] = {id};
    return affected(tx.execute("DELETE FROM proxies WHERE id=?", args));
  });
}

}  // namespace halvestra
