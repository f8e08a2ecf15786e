/*
 * Keeps one sealed authenticator secret per profile and computes its six-digit code. A save
 * decodes the typed text, seals the bytes, and then in one mutation checks the caller's version,
 * writes the row with the key of the profile's present account and moves the profile's own
 * version. Asking for a code loads the row, compares the stored account key with the present
 * account and only then unseals and hashes. Clients take the version from a status and hand it
 * back to save or delete, so a change made in between ends in a conflict.
 */
#include "profiles/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "core/account_check.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/secretstore/secretstore.h"
#include "profiles/secret_rows.h"

namespace halvestra {
namespace {

// Counted before separators are dropped. The longest accepted secret, 64 bytes, takes 103
// characters, which leaves 25 for hyphens, blanks or padding.
constexpr size_t kMaxSecretText = 128;
constexpr size_t kMinSecretBytes = 10;
constexpr size_t kMaxSecretBytes = 64;
constexpr int64_t kStepSeconds = 30;

constexpr std::string_view kEntityType = "profile_totp";
constexpr std::string_view kSavedDetail = "验证器密钥已保存";
constexpr std::string_view kDeletedDetail = "验证器密钥已删除";
constexpr std::string_view kStaleVersion = "验证器密钥已变化，请刷新后重试";

// Each refusal in decodeTOTPSecret gives this same error, so the reply does not tell which check
// failed.
apiError malformedSecret() { return bad("验证器密钥格式无效"); }

// The profile's configuration with the secret's binding and version; no secret leaves both empty.
struct profileTOTPRow {
  ProfileInput input;
  // May be empty while updatedAt is set: a secret stored with a NULL account_key is configured but
  // not matched.
  std::optional<std::string> accountKey;
  std::optional<std::string> updatedAt;
  std::string profileUpdatedAt;
};

// The left join keeps the profile's row when no secret is stored, so that case gives empty
// optionals, while a missing or soft-deleted profile fails at requireRow.
Result<profileTOTPRow> readProfileTOTPRow(Database& db, std::string_view profileId) {
  const SqlValue args[] = {std::string(profileId)};
  auto row = requireRow(db.queryRow(
      "SELECT p.config_json,p.updated_at,t.account_key,t.updated_at FROM profiles p "
      "LEFT JOIN profile_totp_secrets t ON t.profile_id=p.id WHERE p.id=? AND p.deleted_at IS NULL",
      args));
  if (!row) return fail(dbErr(row.error()));
  auto input = secretrows::decodeConfiguration(secretrows::optionalText((*row)[0]).value_or(""));
  if (!input) return fail(input.error());
  return profileTOTPRow{std::move(*input), secretrows::optionalText((*row)[2]),
                        secretrows::optionalText((*row)[3]),
                        secretrows::optionalText((*row)[1]).value_or("")};
}

bool boundToCurrentAccount(const std::optional<std::string>& stored, const ProfileInput& input) {
  // The key is computed afresh from the configuration, so a changed platform or username can undo
  // the match without any write to the secret's row. A NULL key matches nothing, not even an empty
  // account.
  return stored && *stored == accountKey(input.platform, input.platformUsername);
}

ProfileTOTPStatus totpStatus(const profileTOTPRow& row) {
  return ProfileTOTPStatus{row.updatedAt.has_value(), row.updatedAt && boundToCurrentAccount(row.accountKey, row.input),
                           row.updatedAt.value_or("")};
}

// Upper case by the per-character Unicode mapping, as far as it can give a Base32 letter: the
// ASCII letters, dotless i (U+0131) and long s (U+017F). Every other non-ASCII character maps
// to something outside the alphabet, so it is left for the alphabet check to refuse.
void upperCaseInto(std::string_view text, SecureBuffer& out, size_t& length) {
  length = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint8_t mapped = c;
    if (c >= 'a' && c <= 'z') {
      mapped = static_cast<uint8_t>(c - 'a' + 'A');
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      mapped = 'I';
      ++i;
    } else if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      mapped = 'S';
      ++i;
    }
    // At most one byte is written per byte read, and the two-byte letters write one for two, so a
    // buffer as long as the text is enough. A lone 0xC4 or 0xC5 passes through unchanged and fails
    // the alphabet check.
    out.data()[length++] = mapped;
  }
}

// A to Z give 0 to 25 and 2 to 7 give 26 to 31. Everything else, including 0, 1, 8, 9 and lower
// case, gives -1, so the text must be upper-cased first.
int base32Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

Result<SecureBuffer> decodeTOTPSecret(std::string_view text) {
  if (text.size() > kMaxSecretText) return fail(malformedSecret());

  // Every intermediate form of the secret stays in wiped buffers.
  SecureBuffer stripped(text.size());
  size_t strippedLength = 0;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    stripped.data()[strippedLength++] = static_cast<uint8_t>(c);
  }
  SecureBuffer upper(strippedLength);
  size_t n = 0;
  upperCaseInto(std::string_view(reinterpret_cast<const char*>(stripped.data()), strippedLength), upper, n);
  while (n > 0 && upper.data()[n - 1] == '=') --n;
  // Reached with nothing left when the text held only separators or padding. An "=" before the
  // last letter is still there and is refused by the loop below.
  if (n == 0) return fail(malformedSecret());
  for (size_t i = 0; i < n; ++i) {
    // The whole text is checked before decoding, so the decoding loop can use base32Value without
    // looking for -1.
    if (base32Value(upper.data()[i]) < 0) return fail(malformedSecret());
  }
  // Unpadded Base32 ends in a group of 2, 4, 5 or 7 characters (or none); the bits of the last
  // character that make no whole byte are dropped.
  switch (n % 8) {
    // A remainder of 1 holds 5 bits, too few for a byte. Remainders of 3 and 6 hold 15 and 30
    // bits, which give no more whole bytes than 2 and 5 characters do, so the last character would
    // carry nothing.
    case 1:
    case 3:
    case 6:
      return fail(malformedSecret());
    default:
      break;
  }
  // The division rounds down just as the loop does: 16 characters give 10 bytes, 26 give 16 and
  // 103 give 64.
  SecureBuffer decoded(n * 5 / 8);
  uint32_t bits = 0;
  int bitCount = 0;
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most 7 bits wait from earlier characters, so 12 are in use after the shift and the mask
    // only drops bits already written. For "GE" the values 6 and 4 make 196 with 10 bits; shifting
    // right by 2 gives 49, the character "1", and 2 bits wait.
    bits = ((bits << 5) | static_cast<uint32_t>(base32Value(upper.data()[i]))) & 0x1FFF;
    bitCount += 5;
    if (bitCount >= 8) {
      bitCount -= 8;
      decoded.data()[out++] = static_cast<uint8_t>(bits >> bitCount);
    }
  }
  bits = 0;
  // A refused length leaves only zeros behind: the buffer wipes itself on the way out.
  if (decoded.size() < kMinSecretBytes || decoded.size() > kMaxSecretBytes) return fail(malformedSecret());
  return decoded;
}

Result<ProfileTOTPCode> totpAt(const SecureBuffer& secret, std::chrono::system_clock::time_point t) {
  // Rounds down, so 59.999 seconds counts as 59 and stays in its step.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Plain division rounds toward zero and would put second -1 in step 0. The second form rounds
  // down: -1 gives -(30 / 30) = -1, and -30 gives -(59 / 30) = -1 as well.
  const int64_t step = seconds >= 0 ? seconds / kStepSeconds : -((-seconds + kStepSeconds - 1) / kStepSeconds);

  std::array<uint8_t, 8> counter{};
  uint64_t value = static_cast<uint64_t>(step);
  // Filled from the last byte backwards, which makes the counter big-endian as HMAC input requires
  // here. Time 59 is step 1: seven zero bytes, then 1.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  SecureBuffer digest(EVP_MAX_MD_SIZE);
  unsigned int digestLength = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(),
           digest.data(), &digestLength) == nullptr ||
      digestLength != 20) {
    return fail("验证码计算失败");
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at the latest, inside the 20
  // bytes checked above. The top bit is masked off to leave a 31-bit number.
  const size_t offset = digest.data()[digestLength - 1] & 0x0F;
  const uint32_t truncated = (static_cast<uint32_t>(digest.data()[offset] & 0x7F) << 24) |
                             (static_cast<uint32_t>(digest.data()[offset + 1]) << 16) |
                             (static_cast<uint32_t>(digest.data()[offset + 2]) << 8) |
                             static_cast<uint32_t>(digest.data()[offset + 3]);
  digest.wipe();

  std::string code(6, '0');
  uint32_t rest = truncated % 1000000;
  // Digits are set from the right over a string of zeros, so a remainder of 5924 becomes "005924".
  for (int i = 5; i >= 0; --i) {
    code[static_cast<size_t>(i)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // The first second of the next step, at which this code no longer applies: for time 59 it is 60.
  const std::chrono::system_clock::time_point end{std::chrono::seconds((step + 1) * kStepSeconds)};
  return ProfileTOTPCode{std::move(code), formatStamp(end)};
}

Result<ProfileTOTPStatus> profileTOTPStatus(Store& store, std::string_view profileId) {
  return store.withConnection([&](Database& db) -> Result<ProfileTOTPStatus> {
    auto row = readProfileTOTPRow(db, profileId);
    if (!row) return fail(row.error());
    return totpStatus(*row);
  });
}

Result<ProfileTOTPStatus> putProfileTOTP(Store& store, std::string_view profileId, std::string_view secretText,
                                         std::string_view expectedUpdatedAt) {
  // Decoding and sealing come before the mutation, so a malformed secret is refused without
  // opening one, and ahead of a missing profile.
  auto secret = decodeTOTPSecret(secretText);
  if (!secret) return fail(secret.error());
  auto sealed = secretstore::Protect(secret->bytes());
  // Done before the sealing result is looked at, so the clear bytes are gone on the failure path
  // too.
  secret->wipe();
  if (!sealed) return fail(sealed.error());
  // The sealed copy is wiped on every way out.
  secretrows::WipeOnExit guard{*sealed};

  // Declared outside the lambda because the returned status needs the version chosen inside it.
  std::string savedAt;
  auto r = mutate(store, "update", kEntityType, profileId, kSavedDetail, [&](Database& tx) -> Result<void> {
    auto row = readProfileTOTPRow(tx, profileId);
    if (!row) return fail(row.error());
    // No stored secret counts as the empty version, so a first save must pass empty text and a
    // replacement must pass the exact stored stamp.
    if (expectedUpdatedAt != row->updatedAt.value_or("")) return fail(conflict(std::string(kStaleVersion)));
    // The new version is strictly past the stored one even when the clock stands still or went
    // back; with nothing stored it is the current time.
    savedAt = nextRevisionStamp(row->updatedAt.value_or(""));
    // One statement serves first save and replacement. The account key is rewritten too, so saving
    // again binds the secret to the present account.
    auto stmt = tx.prepare(
        "INSERT INTO profile_totp_secrets(profile_id,wrapped_key,updated_at,account_key) VALUES(?,?,?,?) "
        "ON CONFLICT(profile_id) DO UPDATE SET wrapped_key=excluded.wrapped_key,"
        "updated_at=excluded.updated_at,account_key=excluded.account_key");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bindText(1, profileId); !b) return b;
    if (auto b = stmt->bindBlob(2, *sealed); !b) return b;
    if (auto b = stmt->bindText(3, savedAt); !b) return b;
    if (auto b = stmt->bindText(4, accountKey(row->input.platform, row->input.platformUsername)); !b) return b;
    if (auto s = stmt->step(); !s) return fail(s.error());
    return secretrows::touchProfileTx(tx, profileId, row->profileUpdatedAt);
  });
  if (!r) return fail(r.error());
  // No second read is needed: the row was just written with the key of the account read in the
  // same transaction, so it matches.
  return ProfileTOTPStatus{true, true, savedAt};
}

Result<ProfileTOTPCode> profileTOTPCode(Store& store, std::string_view profileId,
                                        std::chrono::system_clock::time_point t) {
  return store.withConnection([&](Database& db) -> Result<ProfileTOTPCode> {
    const SqlValue args[] = {std::string(profileId)};
    // The inner join gives no row for a missing secret as well as for a missing or deleted
    // profile, so both end in the same error.
    auto row = requireRow(db.queryRow(
        "SELECT t.wrapped_key,t.account_key,p.config_json FROM profile_totp_secrets t "
        "JOIN profiles p ON p.id=t.profile_id WHERE p.id=? AND p.deleted_at IS NULL",
        args));
    if (!row) return fail(dbErr(row.error()));
    // Points into the row itself, so the guard wipes the bytes the query returned and not a copy.
    // It is null when the column holds no blob, which is why WipeOnExit, with its reference, does
    // not fit.
    Blob* sealed = std::get_if<Blob>(&(*row)[0]);
    struct SealedGuard {
      Blob* b;
      ~SealedGuard() {
        if (b) secretrows::wipe(*b);
      }
    } guard{sealed};

    auto input = secretrows::decodeConfiguration(secretrows::optionalText((*row)[2]).value_or(""));
    if (!input) return fail(input.error());
    // Checked before unsealing, so a secret saved for another account is not decrypted.
    if (!boundToCurrentAccount(secretrows::optionalText((*row)[1]), *input)) {
      return fail(conflict("验证器所属账号已变化或旧密钥未绑定，请重新录入密钥"));
    }
    if (!sealed) return fail("本地验证器密钥无法解密");
    auto secret = secretstore::Unprotect(*sealed);
    if (!secret) return fail("本地验证器密钥无法解密");
    return totpAt(*secret, t);
  });
}

Result<void> deleteProfileTOTP(Store& store, std::string_view profileId, std::string_view expectedUpdatedAt) {
  return mutate(store, "delete", kEntityType, profileId, kDeletedDetail, [&](Database& tx) -> Result<void> {
    const SqlValue args[] = {std::string(profileId)};
    auto row = requireRow(tx.queryRow(
        "SELECT p.updated_at,t.updated_at FROM profiles p LEFT JOIN profile_totp_secrets t "
        "ON t.profile_id=p.id WHERE p.id=? AND p.deleted_at IS NULL",
        args));
    if (!row) return fail(row.error());
    auto stored = secretrows::optionalText((*row)[1]);
    // The profile exists but has no secret. This comes before the version check, so an empty
    // expected version gives not found and does not count as a match.
    if (!stored) return fail(notFound());
    if (expectedUpdatedAt != *stored) return fail(conflict(std::string(kStaleVersion)));
    if (auto d = affected(tx.execute("DELETE FROM profile_totp_secrets WHERE profile_id=?", args)); !d) return d;
    // Removing the secret also moves the profile's version, like saving it does. The account
    // binding plays no part in deletion.
    return secretrows::touchProfileTx(tx, profileId, secretrows::optionalText((*row)[0]).value_or(""));
  });
}

}  // namespace halvestra
