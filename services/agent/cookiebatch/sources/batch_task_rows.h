// The shared shape of the batch task tables: eight columns, a sealed receipt that holds the whole
// task, and a conditional change. A table instantiates the templates here with its constants,
// its input and fact records and its validity predicate; every reader opens every row it touches
// through openBatchTaskRow, so a damaged row fails wherever it is met.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/browser_trust.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/records.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "internal/base/error.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

inline constexpr size_t batchTaskPlainCap = 31457280;
inline constexpr size_t batchTaskSealedCap = 31522816;
inline constexpr std::string_view batchTaskColumns =
    "id,request_key,profile_id,state,created_at,updated_at,receipt,scope";

// One target of an upload.
struct batchCookieTarget {
  int64_t sequence = 0;
  std::string profileId;
  std::string updatedAt;
  std::string browserVersion;
  std::string cookieSHA256;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("updatedAt", updatedAt);
    f("browserVersion", browserVersion);
    f("cookieSHA256", cookieSHA256);
  }
  friend bool operator==(const batchCookieTarget&, const batchCookieTarget&) = default;
};

// How a target stood when a task bound it.
struct batchCookieBackupBinding {
  std::string profileSHA256;
  std::optional<ProfileRuntimeVersion> runtime;
  std::string directory;
  Browser browser;
  std::string executableSHA256;
  std::string treeSHA256;

  template <class F>
  void fields(F&& f) {
    f("profileSHA256", profileSHA256);
    f("runtime", runtime);
    f("directory", directory);
    f("browser", browser);
    f("executableSHA256", executableSHA256);
    f("treeSHA256", treeSHA256);
  }
};

template <class Fact>
struct batchTaskMetadata {
  std::string ID;
  std::string RequestKey;
  std::string ProfileID;
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ExpiresAt;
  std::string FinishedAt;
  std::string ErrorCode;
  bool WriteAuthority = false;
  std::vector<Fact> Targets;

  template <class F>
  void fields(F&& f) {
    f("ID", ID);
    f("RequestKey", RequestKey);
    f("ProfileID", ProfileID);
    f("State", State);
    f("CreatedAt", CreatedAt);
    f("UpdatedAt", UpdatedAt);
    f("ExpiresAt", ExpiresAt);
    f("FinishedAt", FinishedAt);
    f("ErrorCode", ErrorCode);
    f("WriteAuthority", WriteAuthority);
    f("Targets", Targets);
  }
};

// The receipt's plaintext. Its Input is the input's wire twin: the in-memory task that holds the
// envelope redacts, the envelope itself is only ever written into a receipt.
template <class InputWire, class Fact>
struct batchTaskEnvelope {
  std::string Format;
  int64_t Version = 0;
  std::string Scope;
  std::string Root;
  InputWire Input;
  batchTaskMetadata<Fact> Metadata;
  std::vector<batchCookieBackupBinding> Bindings;
  bool CancelRequested = false;

  template <class F>
  void fields(F&& f) {
    f("Format", Format);
    f("Version", Version);
    f("Scope", Scope);
    f("Root", Root);
    f("Input", Input);
    f("Metadata", Metadata);
    f("Bindings", Bindings);
    f("CancelRequested", CancelRequested);
  }
  void clear() {
    Input.clear();
    Bindings.clear();
    Metadata.Targets.clear();
  }
};

// What distinguishes one table: its names, texts and messages.
struct batchTaskTable {
  std::string_view table;
  std::string_view format;
  std::string_view scope;
  std::string_view code;
  std::string_view message;
  std::string_view auditDetail;
  std::string_view recoveryAction;
  std::string_view interruptionCode;
  std::string_view cleanupCode;
  std::string_view residueMessage;
  std::string_view shutdownStage;
  std::string_view shutdownMessage;
};

inline constexpr std::string_view batchTaskStates[] = {"queued",    "running",   "cancelling",     "succeeded",
                                                      "cancelled", "failed",    "cleanup_pending"};
bool batchTaskActive(std::string_view state);
bool batchTaskTerminal(std::string_view state);

Error batchTaskError(const batchTaskTable& t);
// The later of two stamps (the first when either does not parse).
std::string laterStamp(const std::string& a, const std::string& b);
// An absolute path in clean form: "/" first, no empty, "." or ".." element, no trailing "/".
bool cleanAbsolutePath(std::string_view path);
bool lowerHex(std::string_view s, size_t n);

// One table's whole row engine. Envelope is batchTaskEnvelope<InputWire, Fact>; valid is the
// table's validity predicate.
template <class Envelope>
struct batchTaskRows {
  const batchTaskTable& t;
  std::function<bool(const Envelope&)> valid;

  // The columns of the row and the receipt, opened under every check.
  Result<Envelope> open(const Row& row) const {
    const Error refused = batchTaskError(t);
    if (row.size() != 8) return fail(refused);
    const std::string* text[8] = {};
    for (int i = 0; i < 8; ++i) {
      if (i == 6) continue;
      text[i] = std::get_if<std::string>(&row[i]);
      if (!text[i]) return fail(refused);
    }
    const Blob* receipt = std::get_if<Blob>(&row[6]);
    if (!receipt || receipt->empty() || receipt->size() > batchTaskSealedCap) return fail(refused);
    auto plain = secretstore::Unprotect(*receipt);
    if (!plain) return fail(refused);
    auto env = decode(plain->view());
    if (!env) return fail(env.error());
    const auto& m = env->Metadata;
    if (*text[7] != env->Scope || *text[0] != m.ID || *text[1] != m.RequestKey || *text[2] != m.ProfileID ||
        *text[3] != m.State || *text[4] != m.CreatedAt || *text[5] != m.UpdatedAt) {
      env->clear();
      return fail(refused);
    }
    return env;
  }

  // A record from a receipt's plaintext, or from those bytes as another record holds them: its
  // own members in order, canonical bytes and the table's validity.
  Result<Envelope> decode(std::string_view plain) const {
    const Error refused = batchTaskError(t);
    // The record's own top-level members, in its declared order.
    static const std::vector<std::string_view> names = [] {
      std::vector<std::string_view> n;
      Envelope e;
      e.fields([&](std::string_view key, auto&) { n.push_back(key); });
      return n;
    }();
    if (!cookieTaskV2JSONValid(plain, batchTaskPlainCap, std::span<const std::string_view>(names)))
      return fail(refused);
    auto parsed = json::parse(plain);
    if (!parsed) return fail(refused);
    Envelope env;
    auto decoded = json::decodeInto(*parsed, env);
    wipeBatchJson(*parsed);
    if (!decoded || env.Input.Targets.empty()) {
      env.clear();
      return fail(refused);
    }
    // Written without measuring first: a text the writer had to alter cannot equal the plaintext.
    json::Value again = json::toValue(env);
    std::string canonical;
    canonical.reserve(plain.size());
    json::writeTo(canonical, again);
    wipeBatchJson(again);
    const bool same = canonical == plain;
    secureWipe(canonical.data(), canonical.size());
    if (!same || !valid(env)) {
      env.clear();
      return fail(refused);
    }
    return env;
  }

  Result<Blob> seal(const Envelope& env) const {
    const Error refused = batchTaskError(t);
    if (env.Input.Targets.empty() || !valid(env)) return fail(refused);
    json::Value v = json::toValue(env);
    auto length = batchCanonicalLength(v);
    // Measured first: the secret store takes at most 1 MiB, so a longer receipt is this table's
    // refusal before anything is sealed or half-written.
    if (!length || *length > batchTaskPlainCap || *length > batchSealLimit) {
      wipeBatchJson(v);
      return fail(refused);
    }
    std::string text;
    text.reserve(*length);
    json::writeTo(text, v);
    wipeBatchJson(v);
    auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    secureWipe(text.data(), text.size());
    if (!sealed) return fail(refused);
    return *sealed;
  }

  std::string selectAll() const { return "SELECT " + std::string(batchTaskColumns) + " FROM " + std::string(t.table); }

  Result<Envelope> get(Database& db, const std::string& id) const {
    if (!isID(id)) return fail(batchTaskError(t));
    auto row = db.queryRow(selectAll() + " WHERE id=?", std::vector<SqlValue>{id});
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(dbErr(noRowError()));
    return open(**row);
  }

  template <class Visit>
  Result<void> each(Database& db, std::string_view order, Visit&& visit) const {
    auto rows = db.query(selectAll() + std::string(order));
    if (!rows) return fail(dbErr(rows.error()));
    for (const Row& row : *rows) {
      auto env = open(row);
      if (!env) return fail(env.error());
      auto r = visit(*env);
      env->clear();
      if (!r) return r;
    }
    return {};
  }

  // The conditional change: read, change, re-seal, update on id, state and updated_at, audit.
  Result<void> change(Store& store, const std::string& id, std::string_view action,
                      const std::function<Result<void>(Envelope&)>& edit) const {
    return store.withConnection([&](Database& db) { return changeOn(db, id, action, edit); });
  }
  // The same on a connection the caller holds and no transaction is open on.
  Result<void> changeOn(Database& db, const std::string& id, std::string_view action,
                        const std::function<Result<void>(Envelope&)>& edit) const {
    {
      auto tx = Transaction::begin(db);
      if (!tx) return fail(tx.error());
      auto env = get(db, id);
      if (!env) return fail(env.error());
      const std::string keptState = env->Metadata.State, keptUpdated = env->Metadata.UpdatedAt;
      struct Clear {
        Envelope& e;
        ~Clear() { e.clear(); }
      } clear{*env};
      if (auto r = edit(*env); !r) return r;
      // A wall clock set back must not put the change before what the row already records.
      std::string updated = laterStamp(now(), keptUpdated);
      if (!env->Metadata.FinishedAt.empty()) updated = laterStamp(updated, env->Metadata.FinishedAt);
      env->Metadata.UpdatedAt = updated;
      auto receipt = seal(*env);
      if (!receipt) return fail(receipt.error());
      faultPoint("batch_task_change_before_update");
      auto changed = db.execute("UPDATE " + std::string(t.table) +
                                    " SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND updated_at=?",
                                std::vector<SqlValue>{env->Metadata.State, updated, std::move(*receipt), id, keptState,
                                                      keptUpdated});
      if (!changed) return fail(changed.error());
      if (*changed != 1) return fail(batchTaskError(t));
      if (auto r = auditTx(db, action, "operation", env->Metadata.ID, t.auditDetail); !r) return r;
      faultPoint("batch_task_change_before_commit");
      return tx->commit();
    }
  }
};

}  // namespace halvestra
