/*
 * Reads a profile's stored configuration back into a ProfileInput and gives the secret operations
 * their small row helpers. Decoding parses the text, drops object members that match no field,
 * then fills the struct. The other functions work on a value or connection the caller passes in,
 * and only the list of field names is kept between calls.
 */
#include "profiles/secret_rows.h"

#include <algorithm>
#include <vector>

#include "core/audit.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/base/text.h"

namespace halvestra::secretrows {
namespace {

const std::vector<std::string>& configurationMemberNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // An empty ProfileInput is visited just for its field names, so the list follows fields() and
    // needs no second copy.
    ProfileInput probe;
    probe.fields([&](std::string_view name, auto&, auto...) { out.emplace_back(name); });
    return out;
  }();
  return names;
}

}  // namespace

Result<ProfileInput> decodeConfiguration(std::string_view configJson) {
  auto parsed = json::parse(configJson);
  if (!parsed) return fail(parsed.error());
  if (parsed->isObject()) {
    const auto& names = configurationMemberNames();
    // Names compare without ASCII case, so a member that differs from a field only in case still
    // reaches decodeInto.
    std::erase_if(parsed->members(), [&](const json::Value::Member& m) {
      return std::none_of(names.begin(), names.end(),
                          [&](const std::string& n) { return equalFoldAscii(n, m.first); });
    });
  }
  ProfileInput input;
  if (auto r = json::decodeInto(*parsed, input); !r) return fail(r.error());
  return input;
}

std::optional<std::string> optionalText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

void wipe(Blob& blob) {
  if (!blob.empty()) secureWipe(blob.data(), blob.size());
  blob.clear();
}

Result<void> touchProfileTx(Database& tx, std::string_view profileId, std::string_view storedUpdatedAt) {
  // A soft-deleted profile matches no row, so its version stays where it was.
  const SqlValue args[] = {nextRevisionStamp(storedUpdatedAt), std::string(profileId)};
  return affected(tx.execute("UPDATE profiles SET updated_at=? WHERE id=? AND deleted_at IS NULL", args));
}

}  // namespace halvestra::secretrows
