/*
 * Keeps one sealed password per profile and hands it back in the clear only while the profile's
 * platform account is still the one it was saved for. Reads, saves and deletes start from the same
 * joined row, which carries the account binding, the stored version and the profile's current
 * configuration. Writes run inside mutate, compare the caller's version with the stored one, and
 * then touch the profile, so its stamp moves too. Buffers with sealed bytes are wiped on the way
 * out, on failure paths as well.
 */
#include "profiles/platform_passwords.h"

#include <optional>

#include "core/account_check.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/records.h"
#include "core/store.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"
#include "profiles/secret_rows.h"

namespace halvestra {
namespace {

constexpr size_t kMaxPasswordChars = 100;
constexpr std::string_view kEntityType = "profile_platform_password";
constexpr std::string_view kSavedDetail = "平台密码已保存";
constexpr std::string_view kDeletedDetail = "平台密码已删除";
constexpr std::string_view kStaleVersion = "平台密码已变化，请刷新后重试";

// The password's binding, version and sealed value (none when no password is stored) with the
// profile's configuration.
struct platformPasswordRow {
  // Empty when the left join found no password row; this is the test for a stored password.
  std::optional<std::string> accountKey;
  std::optional<std::string> updatedAt;
  Blob sealed;
  ProfileInput input;
  std::string profileUpdatedAt;

  // The declared destructor would suppress the implicit move, and the declared move removes
  // copying, so the sealed bytes are not duplicated by accident. The default constructor must be
  // named because another constructor is declared.
  platformPasswordRow() = default;
  platformPasswordRow(platformPasswordRow&&) = default;
  ~platformPasswordRow() { secretrows::wipe(sealed); }
};

Result<platformPasswordRow> readPlatformPasswordRow(Database& db, std::string_view profileId) {
  const SqlValue args[] = {std::string(profileId)};
  auto row = requireRow(db.queryRow(
      "SELECT p.config_json,p.updated_at,w.account_key,w.updated_at,w.wrapped_password FROM profiles p "
      "LEFT JOIN profile_platform_passwords w ON w.profile_id=p.id WHERE p.id=? AND p.deleted_at IS NULL",
      args));
  if (!row) return fail(dbErr(row.error()));
  platformPasswordRow out;
  // Swapped out of the result row before anything below can fail, so the destructor of out wipes
  // the bytes on each later return.
  if (auto* b = std::get_if<Blob>(&(*row)[4])) std::swap(out.sealed, *b);
  auto input = secretrows::decodeConfiguration(secretrows::optionalText((*row)[0]).value_or(""));
  if (!input) return fail(input.error());
  out.input = std::move(*input);
  out.profileUpdatedAt = secretrows::optionalText((*row)[1]).value_or("");
  out.accountKey = secretrows::optionalText((*row)[2]);
  out.updatedAt = secretrows::optionalText((*row)[3]);
  return out;
}

// The key is computed anew from the current configuration, so there is no flag to keep up to date
// when the account is edited.
bool matchesCurrentAccount(const platformPasswordRow& row) {
  return row.accountKey && *row.accountKey == accountKey(row.input.platform, row.input.platformUsername);
}

PlatformPasswordStatus passwordStatus(const platformPasswordRow& row) {
  return PlatformPasswordStatus{row.accountKey.has_value(), matchesCurrentAccount(row), row.updatedAt.value_or("")};
}

// The code point of a well-formed UTF-8 sequence of the given length.
uint32_t codePointAt(std::string_view s, size_t pos, size_t len) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1: return byte(0);
    // C2 85 gives (0x02 << 6) | 0x05 = 0x85, a control character.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool isControl(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space (the control characters among them are refused anyway).
bool isWhiteSpace(uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// Walks the text sequence by sequence and counts characters, not bytes, so 100 three-byte
// characters (300 bytes) pass. Malformed UTF-8 and control characters end the walk at once, as
// does the 101st character.
Result<void> validatePlatformPassword(std::string_view password) {
  const auto refused = [] { return fail(bad("平台密码须为 1–100 字符且不能包含控制字符")); };
  size_t chars = 0;
  bool onlySpace = true;
  for (size_t pos = 0; pos < password.size();) {
    const size_t len = json::measureUtf8Sequence(password, pos);
    if (len == 0) return refused();
    const uint32_t cp = codePointAt(password, pos, len);
    if (isControl(cp)) return refused();
    if (!isWhiteSpace(cp)) onlySpace = false;
    if (++chars > kMaxPasswordChars) return refused();
    pos += len;
  }
  if (chars == 0 || onlySpace) return refused();
  return {};
}

Result<PlatformPasswordStatus> platformPasswordStatus(Store& store, std::string_view profileId) {
  return store.withConnection([&](Database& db) -> Result<PlatformPasswordStatus> {
    auto row = readPlatformPasswordRow(db, profileId);
    if (!row) return fail(row.error());
    return passwordStatus(*row);
  });
}

Result<PlatformPasswordStatus> putPlatformPassword(Store& store, std::string_view profileId,
                                                   std::string_view password,
                                                   std::string_view expectedUpdatedAt) {
  // Checked and sealed before mutate is called, so a refused password or a failed seal never gets
  // as far as the stored row.
  if (auto v = validatePlatformPassword(password); !v) return fail(v.error());
  auto sealed = secretstore::Protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  if (!sealed) return fail(sealed.error());
  secretrows::WipeOnExit guard{*sealed};

  std::string savedAt;
  auto r = mutate(store, "update", kEntityType, profileId, kSavedDetail, [&](Database& tx) -> Result<void> {
    auto row = readPlatformPasswordRow(tx, profileId);
    if (!row) return fail(row.error());
    // With no password stored the version counts as empty, so an empty expected version means a
    // first save and is stale once a password exists.
    if (expectedUpdatedAt != row->updatedAt.value_or("")) return fail(conflict(std::string(kStaleVersion)));
    if (row->input.platform.empty() || row->input.platformUsername.empty()) {
      return fail(bad("请先保存账号平台与平台用户名"));
    }
    // Strictly past the stored version even when the clock stands still or went back.
    savedAt = nextRevisionStamp(row->updatedAt.value_or(""));
    // One statement serves first save and replacement; on a replacement the account key changes
    // along with the sealed bytes, which rebinds the password to the current account.
    auto stmt = tx.prepare(
        "INSERT INTO profile_platform_passwords(profile_id,account_key,wrapped_password,updated_at) "
        "VALUES(?,?,?,?) ON CONFLICT(profile_id) DO UPDATE SET account_key=excluded.account_key,"
        "wrapped_password=excluded.wrapped_password,updated_at=excluded.updated_at");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bindText(1, profileId); !b) return b;
    if (auto b = stmt->bindText(2, accountKey(row->input.platform, row->input.platformUsername)); !b) return b;
    if (auto b = stmt->bindBlob(3, *sealed); !b) return b;
    if (auto b = stmt->bindText(4, savedAt); !b) return b;
    if (auto s = stmt->step(); !s) return fail(s.error());
    return secretrows::touchProfileTx(tx, profileId, row->profileUpdatedAt);
  });
  if (!r) return fail(r.error());
  // Nothing needs reading again: the key was computed from the account read in the same call to
  // mutate, so it matches.
  return PlatformPasswordStatus{true, true, savedAt};
}

Result<SecureBuffer> revealPlatformPassword(Store& store, std::string_view profileId) {
  return store.withConnection([&](Database& db) -> Result<SecureBuffer> {
    auto row = readPlatformPasswordRow(db, profileId);
    if (!row) return fail(row.error());
    if (!row->accountKey) return fail(notFound());
    if (!matchesCurrentAccount(*row)) return fail(conflict("平台账号已变化，请替换或删除原密码"));
    auto clear = secretstore::Unprotect(row->sealed);
    // A plain message and not an API error, unlike the two refusals above.
    if (!clear) return fail("本机平台密码无法解密");
    return std::move(*clear);
  });
}

Result<void> deletePlatformPassword(Store& store, std::string_view profileId, std::string_view expectedUpdatedAt) {
  return mutate(store, "delete", kEntityType, profileId, kDeletedDetail, [&](Database& tx) -> Result<void> {
    auto row = readPlatformPasswordRow(tx, profileId);
    if (!row) return fail(row.error());
    // Tested before the version: without a password an empty expected version would match and the
    // delete would find no row.
    if (!row->accountKey) return fail(notFound());
    if (expectedUpdatedAt != row->updatedAt.value_or("")) return fail(conflict(std::string(kStaleVersion)));
    const SqlValue args[] = {std::string(profileId)};
    if (auto d = affected(tx.execute("DELETE FROM profile_platform_passwords WHERE profile_id=?", args)); !d) return d;
    return secretrows::touchProfileTx(tx, profileId, row->profileUpdatedAt);
  });
}

}  // namespace halvestra
