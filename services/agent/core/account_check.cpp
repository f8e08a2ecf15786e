#include "core/account_check.h"

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/base/json.h"

namespace halvestra {
namespace {

// White space as the profile record's trimming sees it: ASCII white space and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool isSpaceCodePoint(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed sequence of n bytes.
char32_t codePointOf(std::string_view s, size_t pos, size_t n) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (n) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty()) {
    const size_t n = json::measureUtf8Sequence(s, 0);
    if (n == 0 || !isSpaceCodePoint(codePointOf(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = json::measureUtf8Sequence(s, start);
    if (n == 0 || start + n != s.size() || !isSpaceCodePoint(codePointOf(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

void appendFolded(std::string& out, std::string_view s) {
  for (char c : trimmed(s)) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

std::string accountKey(std::string_view platform, std::string_view username) {
  std::string key;
  appendFolded(key, platform);
  key.push_back('\0');
  appendFolded(key, username);
  return key;
}

Result<void> validateAccountCheck(AccountDuplicateCheck& check) {
  check.platform = std::string(trimmed(check.platform));
  check.platformUsername = std::string(trimmed(check.platformUsername));
  if (check.platform.empty() || check.platformUsername.empty() || !validText(check.platform, 60) ||
      !validText(check.platformUsername, 100)) {
    return fail(bad("请填写有效的账号平台与平台用户名"));
  }
  if (!check.excludeProfileId.empty() && !isID(check.excludeProfileId)) {
    return fail(bad("排除的环境 ID 无效"));
  }
  return {};
}

Result<int64_t> accountDuplicateCountTx(Database& tx, std::string_view platform,
                                        std::string_view username, std::string_view excludedId) {
  // The two lower() expressions are those of the profiles_platform_account index. An empty
  // excluded id matches no profile, so it excludes nothing.
  const SqlValue args[] = {std::string(platform), std::string(username), std::string(excludedId)};
  auto row = requireRow(tx.queryRow(
      "SELECT count(*) FROM profiles WHERE lower(json_extract(config_json,'$.platform'))=lower(?) "
      "AND lower(json_extract(config_json,'$.platformUsername'))=lower(?) AND deleted_at IS NULL "
      "AND id<>?",
      args));
  if (!row) return fail(row.error());
  const auto* n = std::get_if<int64_t>(&(*row)[0]);
  if (!n) return fail("account count is not an integer");
  return *n;
}

Result<int64_t> checkAccountDuplicates(Store& store, std::string_view platform,
                                       std::string_view username, std::string_view excludedId) {
  AccountDuplicateCheck check{std::string(platform), std::string(username), std::string(excludedId)};
  if (auto r = validateAccountCheck(check); !r) return fail(r.error());
  return store.withConnection([&](Database& db) -> Result<int64_t> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    // Nothing is written: the transaction only holds the one count together, and its
    // destructor rolls it back.
    return accountDuplicateCountTx(db, check.platform, check.platformUsername, check.excludeProfileId);
  });
}

std::string duplicateWarning(int64_t storedCount, int64_t otherBatchRows) {
  std::string out;
  if (storedCount > 0) out += "本机已有 " + std::to_string(storedCount) + " 个相同平台账号";
  if (otherBatchRows >= 1) {
    if (!out.empty()) out += "；";
    out += "本批另有 " + std::to_string(otherBatchRows) + " 行相同账号";
  }
  return out;
}

}  // namespace halvestra
