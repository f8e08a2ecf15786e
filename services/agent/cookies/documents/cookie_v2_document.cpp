#include "cookies/documents/cookie_v2_document.h"

#include "core/strict_json.h"

namespace halvestra {

namespace {

Error invalidInput(std::string_view message) {
  return Error::fromApi(apiError{400, "invalid_input", std::string(message)});
}

constexpr std::string_view v2FieldsInvalid = "Cookie JSON v2 字段无效";
constexpr std::string_view v2DocumentInvalid = "Cookie JSON v2 文件字段或数量无效";

// Removes the values of a failed or finished parse.
struct WipeOnExit {
  json::Value& tree;
  std::vector<cookieInputV2Record>* records = nullptr;
  ~WipeOnExit() {
    wipeJson(tree);
    if (records) {
      for (auto& r : *records) r.record.wipe();
    }
  }
};

}  // namespace

Result<cookieInputV2Record> decodeCookieInputV2Record(const json::Value& v) {
  const Error bad = invalidInput("Cookie JSON v2 记录字段无效");
  if (!exactCookieMembers(v, {"domain", "includeSubdomains", "path", "secure", "httpOnly", "expiresUnix", "name",
                              "value", "sameSite"}))
    return fail(bad);
  const json::Value* sameSite = v.find("sameSite");
  if (!sameSite->isString()) return fail(bad);
  // The eight members of the v1 record, read in place: the check above left exactly those beside
  // sameSite.
  auto record = decodeCookieInputRecordMembers(v);
  if (!record) return fail(bad);
  return cookieInputV2Record{std::move(*record), sameSite->asString()};
}

Result<std::vector<cookieNativeCandidate>> parseCookieNativeV2Source(std::string_view text, int64_t now) {
  if (text.empty() || text.size() > cookieInputLimit) return fail(invalidInput("Cookie JSON v2 输入无效或超过 768 KiB"));
  if (!cookieImportLosslessJSON(text) || !cookieImportUniqueJSON(text) || !cookieNativeV2NodeLimit(text))
    return fail(invalidInput(v2FieldsInvalid));
  if (!exactCookieJSON(text, {"format", "version", "scope", "sourceFormat", "partitioned", "cookieCount",
                              "duplicateCount", "cookies"}))
    return fail(invalidInput(v2FieldsInvalid));
  auto parsed = json::parse(text);
  if (!parsed) return fail(invalidInput(v2FieldsInvalid));
  cookieInputV2Document doc;
  WipeOnExit wipe{*parsed, &doc.cookies};
  const json::Value& v = *parsed;
  auto str = [&](std::string_view n, std::string& out) {
    const json::Value* m = v.find(n);
    if (!m->isString()) return false;
    out = m->asString();
    return true;
  };
  auto i64 = [&](std::string_view n, int64_t& out) {
    const json::Value* m = v.find(n);
    auto x = m->isNumber() ? m->asInt64() : std::nullopt;
    if (!x) return false;
    out = *x;
    return true;
  };
  const json::Value* partitioned = v.find("partitioned");
  const json::Value* cookies = v.find("cookies");
  if (!str("format", doc.format) || !i64("version", doc.version) || !str("scope", doc.scope) ||
      !str("sourceFormat", doc.sourceFormat) || !partitioned->isBool() || !i64("cookieCount", doc.cookieCount) ||
      !i64("duplicateCount", doc.duplicateCount) || !cookies->isArray())
    return fail(invalidInput(v2DocumentInvalid));
  doc.partitioned = partitioned->asBool();
  for (const json::Value& item : cookies->items()) {
    auto r = decodeCookieInputV2Record(item);
    if (!r) return fail(invalidInput(v2DocumentInvalid));
    doc.cookies.push_back(std::move(*r));
  }
  if (!doc.headerIs(2, "selected-json-file", "halvestra-json")) return fail(invalidInput(v2DocumentInvalid));
  const size_t n = doc.cookies.size();

  std::vector<cookieNativeCandidate> candidates;
  candidates.reserve(n);
  auto dropCandidates = [&] {
    for (auto& c : candidates) c.Record.wipe();
    candidates.clear();
  };
  std::vector<cookieInputRecord> records;
  records.reserve(n);
  for (const cookieInputV2Record& r : doc.cookies) {
    const std::string& s = r.sameSite;
    if (s != "Lax" && s != "None" && s != "Strict" && s != "unspecified") {
      dropCandidates();
      return fail(invalidInput("Cookie JSON v2 SameSite 属性无效"));
    }
    if (s == "None" && !r.record.secure) {
      dropCandidates();
      return fail(invalidInput("Cookie JSON v2 SameSite=None 必须启用 Secure"));
    }
    candidates.push_back({r.record, s, true});
  }
  for (const auto& c : candidates) records.push_back(c.Record);
  auto rules = validateCookieInputRecords(records, now);
  for (auto& r : records) r.wipe();
  if (!rules) {
    dropCandidates();
    return fail(rules.error());
  }
  json::Value encoded = json::toValue(doc);
  std::string canonical = json::write(encoded);
  wipeJson(encoded);
  const size_t size = canonical.size();
  wipeText(canonical);
  if (size > cookieInputLimit) {
    dropCandidates();
    return fail(invalidInput("规范化 Cookie JSON v2 输入超过 768 KiB"));
  }
  return candidates;
}

}  // namespace halvestra
