/*
 * Prepares persistent cookies for "Storage.setCookies" and compares two cookie lists. Records are
 * checked against the present time, turned into parameter objects one by one, and packed into
 * batches by the length of their JSON encoding. The comparison indexes one list by cookie identity
 * and strikes off each match from the other.
 */
#include "cookies/rehearsal/persistent_rehearsal_batches.h"

#include <chrono>
#include <unordered_map>

#include "cookies/documents/cookie_records.h"
#include "cookies/documents/native_projection.h"

namespace halvestra {

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The encoded length of one parameter object, the encoding wiped at once.
size_t encodedSize(const json::Value& v) {
  std::string encoded = json::write(v);
  const size_t size = encoded.size();
  wipeText(encoded);
  return size;
}

// {"cookies":[ and ]} around the objects, with a comma between two of them.
constexpr size_t batchFrame = 14;

// Compares the expiry both as the exact double and as the whole second, so a difference in either
// one counts.
bool sameCookie(const nativePersistentCookie& a, const nativePersistentCookie& b) {
  return a.base.domain == b.base.domain && a.base.includeSubdomains == b.base.includeSubdomains &&
         a.base.path == b.base.path && a.base.secure == b.base.secure && a.base.httpOnly == b.base.httpOnly &&
         a.base.expiresUnix == b.base.expiresUnix && a.base.name == b.base.name && a.base.value == b.base.value &&
         a.sameSite == b.sameSite && a.expires == b.expires && a.priority == b.priority && a.scheme == b.scheme &&
         a.port == b.port && a.partitioned == b.partitioned && a.topSite == b.topSite &&
         a.crossSiteAncestor == b.crossSiteAncestor;
}

}  // namespace

Error persistentRehearsalInvalid() {
  return Error::fromApi(apiError{422, "persistent_cookie_rehearsal_invalid",
                                 "独立持久扩展 Cookie 排演许可或来源无效；原环境未导入"});
}

json::Value persistentRehearsalParameter(const nativePersistentCookie& c) {
  auto m = c.canonical();
  if (c.sameSite == "unspecified") m.erase("sameSite");
  if (!c.base.includeSubdomains) {
    // Overwritten before the erase, which would release the text as it stands.
    wipeJson(m["domain"]);
    m.erase("domain");
    std::string url = c.scheme == "NonSecure" ? "http://" : "https://";
    if (c.base.domain.find(':') != std::string::npos) {
      url += '[';
      url += c.base.domain;
      url += ']';
    } else {
      url += c.base.domain;
    }
    url += ':';
    url += std::to_string(c.port);
    appendCookieURLPath(url, c.base.path);
    m["url"] = json::Value(std::move(url));
  }
  json::Value v = json::toValue(m);
  for (auto& [k, member] : m) wipeJson(member);
  return v;
}

void wipePersistentRehearsalBatches(std::vector<std::vector<json::Value>>& batches) {
  for (auto& batch : batches) {
    for (json::Value& p : batch) {
      wipeJson(p);
      p = json::Value();
    }
    batch.clear();
  }
  batches.clear();
}

Result<std::vector<std::vector<json::Value>>> persistentRehearsalBatches(const std::vector<nativePersistentCookie>& records) {
  // Uses the clock at the time of the call, so a record that was valid when decoded but has
  // expired since is refused here.
  if (!nativePersistentProjectionValid(records, unixNow(), true)) return fail(persistentRehearsalInvalid());
  std::vector<std::vector<json::Value>> batches;
  std::vector<json::Value> current;
  size_t currentSize = batchFrame;
  for (const nativePersistentCookie& r : records) {
    json::Value p = persistentRehearsalParameter(r);
    const size_t size = encodedSize(p);
    // An object too large for a batch of its own cannot be split, so the whole list is refused.
    // Neither p nor current is in batches yet, hence their separate wipes.
    if (batchFrame + size > persistentRehearsalBatchLimit) {
      wipeJson(p);
      for (json::Value& v : current) wipeJson(v);
      wipePersistentRehearsalBatches(batches);
      return fail(persistentRehearsalInvalid());
    }
    // Objects of 300 and 400 bytes give 14 + 300 = 314, then 314 + 400 + 1 = 715. One of 64,000
    // more would reach 64,716, over 64,512, so it opens a new batch at 64,014.
    const size_t grown = currentSize + size + (current.empty() ? 0 : 1);
    // current cannot be empty here, because an object that overflows by itself was refused above;
    // no empty batch is pushed.
    if (grown > persistentRehearsalBatchLimit) {
      batches.push_back(std::move(current));
      current = {};
      currentSize = batchFrame + size;
    } else {
      currentSize = grown;
    }
    current.push_back(std::move(p));
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

bool persistentRehearsalEqual(const std::vector<nativePersistentCookie>& expected,
                              const std::vector<nativePersistentCookie>& observed) {
  if (expected.size() != observed.size()) return false;
  std::unordered_map<nativePersistentCookie::identity, const nativePersistentCookie*, nativeCookieIdentityHash> index;
  index.reserve(expected.size());
  for (const nativePersistentCookie& e : expected) {
    // One identity twice in the expected list makes the answer false.
    if (!index.emplace(e.key(), &e).second) return false;
  }
  for (const nativePersistentCookie& o : observed) {
    auto it = index.find(o.key());
    if (it == index.end() || !sameCookie(*it->second, o)) return false;
    // Removing the match means a second observed copy finds nothing.
    index.erase(it);
  }
  return index.empty();
}

}  // namespace halvestra
