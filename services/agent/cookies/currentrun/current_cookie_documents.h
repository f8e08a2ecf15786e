// The documents of current-run cookie reading: the three requests the client sends (start, read,
// stop), the replies it gets (source preview, start receipt, observation facts, stop facts), the
// bindings that name one run and one capability, the single-use request records and the read
// permit: a sealed, single-use credential valid for 60 seconds that lives only in memory.
//
// Every refusal here is the one 422 "current_cookie_public_contract_invalid"; the cause never
// reaches the client. The in-memory authorities write themselves as "{}" when serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

inline constexpr size_t currentCookieDocumentLimit = 4096;
inline constexpr size_t currentCookieSealedLimit = 69632;
inline constexpr int64_t currentCookiePermitSeconds = 60;

inline constexpr std::string_view currentCookieStartFormat = "halvestra.local-current-run-cookie-start-request";
inline constexpr std::string_view currentCookieReadFormat = "halvestra.local-current-run-cookie-read-request";
inline constexpr std::string_view currentCookieStopFormat = "halvestra.local-current-run-cookie-stop-request";
inline constexpr std::string_view currentCookiePreviewFormat = "halvestra.local-current-run-cookie-source-preview";
inline constexpr std::string_view currentCookieReceiptFormat = "halvestra.local-current-run-cookie-start-receipt";
inline constexpr std::string_view currentCookieFactsFormat = "halvestra.local-current-run-cookie-observation-facts";
inline constexpr std::string_view currentCookieStopFactsFormat = "halvestra.local-current-run-cookie-stop-facts";
inline constexpr std::string_view currentCookiePermitFormat = "halvestra.local-current-run-cookie-read-permit";
inline constexpr std::string_view currentCookiePermitScope = "local_api_current_run_cookie_read";

// 422 "current_cookie_public_contract_invalid" "当前运行只读请求或权限无效，请重新明确确认".
apiError currentCookieContractInvalid();
std::unexpected<Error> refuseCurrentCookie();

// Overwrites the bytes with zeros and leaves the list empty.
void wipeBytes(std::vector<uint8_t>& bytes);

// 32 lowercase hexadecimal characters.
bool currentCookieIdentifier(std::string_view text);
// 1 to 64 bytes of valid UTF-8 without control characters (below U+0020, U+007F).
bool currentCookieUpdatedAtValid(std::string_view text);
// The expected updated-at text passes the rule above and the version parses as a four-part
// browser version.
bool currentCookiePublicVersionValid(std::string_view expectedUpdatedAt, std::string_view browserVersion);
// Absolute, already clean, at most 1024 bytes of valid UTF-8 without control characters.
bool currentCookieCleanAbsolutePath(std::string_view path);

// ---- Requests ----------------------------------------------------------------------------------

struct currentCookiePublicStartWire {
  std::string format;
  int64_t version = 0;
  std::string profileId;
  std::string expectedUpdatedAt;
  std::string expectedBrowserVersion;
  std::string mode;
  bool confirmControlledStart = false;
  bool confirmReadOnly = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("profileId", profileId);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("expectedBrowserVersion", expectedBrowserVersion);
    f("mode", mode);
    f("confirmControlledStart", confirmControlledStart);
    f("confirmReadOnly", confirmReadOnly);
  }
};

struct currentCookiePublicReadWire {
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId;
  std::string capabilityId;
  std::string permitId;
  std::string profileId;
  std::string runId;
  std::string expectedUpdatedAt;
  std::string expectedBrowserVersion;
  std::string operationId;
  bool confirmReadOnly = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("capabilityId", capabilityId);
    f("permitId", permitId);
    f("profileId", profileId);
    f("runId", runId);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("expectedBrowserVersion", expectedBrowserVersion);
    f("operationId", operationId);
    f("confirmReadOnly", confirmReadOnly);
  }
};

struct currentCookieStopWire {
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId;
  std::string capabilityId;
  std::string runId;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("capabilityId", capabilityId);
    f("runId", runId);
  }
};

bool currentCookiePublicStartValid(const currentCookiePublicStartWire& w);
bool currentCookiePublicReadValid(const currentCookiePublicReadWire& w);

// ---- Bindings ----------------------------------------------------------------------------------

// The facts one controlled run is bound to; every later read must find them unchanged.
struct liveCookieReadBinding {
  std::string profileID;
  std::string updatedAt;
  std::string browserID;
  std::string browserVersion;
  std::string runID;
  std::string operationID;
  std::string directory;
  int64_t pid = 0;
  uint64_t process = 0;
  uint64_t job = 0;
  uint64_t read = 0;
  uint64_t write = 0;

  friend bool operator==(const liveCookieReadBinding&, const liveCookieReadBinding&) = default;
  json::Value toJson() const { return json::Value::object(); }
};
bool liveCookieReadBindingValid(const liveCookieReadBinding& b);

// One capability and the run it names.
struct currentCookiePublicBinding {
  std::string agentInstanceID;
  std::string capabilityID;
  std::string configSHA256;
  std::string executable;
  std::string executableSHA256;
  int64_t dataFormatVersion = 0;
  std::string mode;
  liveCookieReadBinding run;

  friend bool operator==(const currentCookiePublicBinding&, const currentCookiePublicBinding&) = default;
  json::Value toJson() const { return json::Value::object(); }
};
bool currentCookiePublicBindingValid(const currentCookiePublicBinding& b);

// ---- Single-use request records ----------------------------------------------------------------

class currentCookiePublicStartRequest {
 public:
  explicit currentCookiePublicStartRequest(currentCookiePublicStartWire wire) : wire_(std::move(wire)) {}
  // The held document and whether it is valid; the record is consumed, a second take yields an
  // empty document and false.
  std::pair<currentCookiePublicStartWire, bool> take();
  json::Value toJson() const { return json::Value::object(); }

 private:
  std::mutex mu_;
  currentCookiePublicStartWire wire_;
  bool consumed_ = false;
};

class currentCookiePublicReadRequest {
 public:
  explicit currentCookiePublicReadRequest(currentCookiePublicReadWire wire) : wire_(std::move(wire)) {}
  // True once: when the held document is valid and names this permit and this binding. With an
  // empty permit id and binding it only consumes the record.
  bool take(std::string_view permitId, const currentCookiePublicBinding& binding);
  // A copy of the document and whether the record was consumed already.
  std::pair<currentCookiePublicReadWire, bool> peek();
  json::Value toJson() const { return json::Value::object(); }

 private:
  std::mutex mu_;
  currentCookiePublicReadWire wire_;
  bool consumed_ = false;
};

Result<std::unique_ptr<currentCookiePublicStartRequest>> parseCurrentCookiePublicStartRequest(std::string_view body);
Result<std::unique_ptr<currentCookiePublicReadRequest>> parseCurrentCookiePublicReadRequest(std::string_view body);
Result<currentCookieStopWire> parseCurrentCookieStop(std::string_view body);

// ---- Read permit -------------------------------------------------------------------------------

class currentCookiePublicPermit {
 public:
  currentCookiePublicPermit(std::string id, currentCookiePublicBinding binding, std::vector<uint8_t> cipher)
      : id_(std::move(id)), binding_(std::move(binding)), cipher_(std::move(cipher)) {}
  ~currentCookiePublicPermit() { discard(); }
  currentCookiePublicPermit(const currentCookiePublicPermit&) = delete;
  currentCookiePublicPermit& operator=(const currentCookiePublicPermit&) = delete;

  struct taken {
    std::string id;
    std::vector<uint8_t> cipher;  // the caller wipes it after use
    currentCookiePublicBinding binding;
  };
  // Serves exactly one take; the permit is retired either way.
  Result<taken> take(const Context& ctx);
  void discard();

  // Reads under the permit's mutex, for the checks that must not spend it.
  std::string id();
  // Whether it is unspent, still carries this id and this binding; on success a copy of the
  // sealed bytes (the caller wipes it).
  std::optional<std::vector<uint8_t>> inspect(std::string_view id, const currentCookiePublicBinding& binding);
  json::Value toJson() const { return json::Value::object(); }

 private:
  void retireLocked();
  std::mutex mu_;
  std::string id_;
  currentCookiePublicBinding binding_;
  std::vector<uint8_t> cipher_;
  bool consumed_ = false;
};

// Seals a permit for the binding, issued now and valid for 60 seconds.
Result<std::unique_ptr<currentCookiePublicPermit>> sealCurrentCookiePublicBinding(bool confirmControlledStart,
                                                                                  bool confirmReadOnly,
                                                                                  const currentCookiePublicBinding& b);
// The same at a given issue time (Unix seconds); the clock of the one above.
Result<std::unique_ptr<currentCookiePublicPermit>> sealCurrentCookiePublicBindingAt(
    bool confirmControlledStart, bool confirmReadOnly, const currentCookiePublicBinding& b, int64_t issuedUnix);
struct openedCurrentCookiePermit {
  int64_t expiresUnix = 0;
  currentCookiePublicBinding binding;
};
// Opens sealed permit bytes at nowUnix: only the exact form sealing wrote, for this id, within
// issued <= now < issued + 60, bound to exactly the expected binding.
Result<openedCurrentCookiePermit> openCurrentCookiePublicBinding(std::span<const uint8_t> sealed,
                                                                 std::string_view permitId, int64_t nowUnix,
                                                                 const currentCookiePublicBinding& expected);
// The plain envelope as sealing encodes it, for tests that re-seal altered forms.
std::string currentCookiePermitEnvelopeText(std::string_view permitId, int64_t issuedUnix, int64_t expiresUnix,
                                            const currentCookiePublicBinding& b);

// ---- Replies -----------------------------------------------------------------------------------

struct currentCookiePublicPreview {
  std::string agentInstanceId;
  std::string capabilityId;
  std::string format;
  int64_t version = 1;
  std::string source = "current-run-memory";
  std::string profileId;
  std::string runId;
  std::string operationId;
  std::string profileUpdatedAt;
  std::string browserId;
  std::string browserVersion;
  int64_t checkedAtUnixMilli = 0;
  bool readAvailable = true;
  // Only in a start receipt.
  std::string permitId;
  int64_t permitExpiresUnix = 0;

  json::Value toJson() const;
};
currentCookiePublicPreview currentCookieSourcePreview(const currentCookiePublicBinding& b, int64_t checkedAtUnixMilli);

struct currentCookiePublicFacts {
  std::string agentInstanceId;
  std::string capabilityId;
  std::string format = std::string(currentCookieFactsFormat);
  int64_t version = 1;
  std::string source = "current-run-memory";
  std::string profileId;
  std::string runId;
  std::string operationId;
  std::string profileUpdatedAt;
  std::string browserId;
  std::string browserVersion;
  int64_t observedFromUnixMilli = 0;
  int64_t observedUntilUnixMilli = 0;
  int64_t cookieCount = 0;
  int64_t sessionCount = 0;
  int64_t persistentCount = 0;
  int64_t partitionCount = 0;

  template <class F>
  void fields(F&& f) {
    f("agentInstanceId", agentInstanceId);
    f("capabilityId", capabilityId);
    f("format", format);
    f("version", version);
    f("source", source);
    f("profileId", profileId);
    f("runId", runId);
    f("operationId", operationId);
    f("profileUpdatedAt", profileUpdatedAt);
    f("browserId", browserId);
    f("browserVersion", browserVersion);
    f("observedFromUnixMilli", observedFromUnixMilli);
    f("observedUntilUnixMilli", observedUntilUnixMilli);
    f("cookieCount", cookieCount);
    f("sessionCount", sessionCount);
    f("persistentCount", persistentCount);
    f("partitionCount", partitionCount);
  }
};

struct currentCookieStopFacts {
  std::string format = std::string(currentCookieStopFactsFormat);
  int64_t version = 1;
  std::string agentInstanceId;
  std::string capabilityId;
  std::string profileId;
  std::string runId;
  bool stopped = true;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("capabilityId", capabilityId);
    f("profileId", profileId);
    f("runId", runId);
    f("stopped", stopped);
  }
};

// Unix seconds and milliseconds of the wall clock (milliseconds truncated).
int64_t currentCookieUnixSeconds();
int64_t currentCookieUnixMillis();

}  // namespace halvestra
