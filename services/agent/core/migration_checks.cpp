/*
 * Decides whether stored rows and configurations may go through a schema upgrade. Guards prove the
 * protected rows first and return a re-check, which the caller runs later to show that they did
 * not change in between. Data checks read the stored JSON configurations and refuse values that
 * the source version did not define. The guards are reached through one process-wide set of
 * replaceable functions, whose defaults mostly accept only the absence of rows. A re-check refers
 * to the reader it was prepared with, so that reader must outlive it.
 */
#include "core/migration_checks.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/proxy_import_auth.h"
#include "core/records.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// Gives each refusal here the same startup code, so only the message tells them apart. The
// unexpected value converts to a Result of whatever type the caller returns.
std::unexpected<Error> migrationFailed(std::string message) {
  return fail(StartupError{"database_migration_failed", std::move(message)});
}

// The time limit of a guard, shared by its preparation and its re-check; the timer is released
// when both are done with it.
struct GuardDeadline {
  // The clock starts here, at preparation, so the time the migration spends before the re-check
  // counts against the same limit.
  GuardDeadline(const Context& parent, std::chrono::steady_clock::duration limit) {
    auto child = withTimeout(parent, limit);
    ctx = std::move(child.first);
    cancel = std::move(child.second);
  }
  ~GuardDeadline() {
    if (cancel) cancel();
  }
  // A copy's destructor would cancel the context while the other object still uses it; sharing
  // goes through shared_ptr instead.
  GuardDeadline(const GuardDeadline&) = delete;
  GuardDeadline& operator=(const GuardDeadline&) = delete;
  Context ctx;
  CancelFunc cancel;
};

// Each failure inside the default cache guard is reported with this one text; the underlying error
// is not passed on.
constexpr std::string_view cacheGuardMessage =
    "缓存兼容升级前完整凭据或备份认证失败；原数据和门禁保持";

Result<bool> tableHasRows(schemaReader& db, std::string_view table) {
  // A table name cannot be bound as a parameter, so it is joined into the statement; the names
  // come from constants in this file. LIMIT 1 ends the search at the first row.
  auto row = db.queryRow("SELECT 1 FROM " + std::string(table) + " LIMIT 1");
  if (!row) return fail(row.error());
  return row->has_value();
}

// The authentication of a table whose owner has not supplied one: an empty table has nothing to
// prove, a stored row cannot be proved here.
MigrationAuthentication refuseStoredRows(std::string table, std::string message) {
  // The closure owns both strings, because it is kept in the families' map long after the
  // arguments are gone.
  return [table = std::move(table), message = std::move(message)](const Context& ctx,
                                                                  schemaReader& db) -> Result<void> {
    if (auto err = ctx.err()) return fail(*err);
    auto any = tableHasRows(db, table);
    if (!any) return fail(any.error());
    if (*any) return migrationFailed(message);
    return {};
  };
}

// ---- Digests over stored rows ----

class RowDigest {
 public:
  // A length-prefixed field, so that no two row sets share an encoding.
  void field(char tag, std::string_view bytes) {
    // The head is the tag followed by the length as eight bytes, highest first. A text of 300
    // bytes gives 't', six zero bytes, then 1 and 44 (1 * 256 + 44). Because of the lengths, the
    // fields "ab", "c" and "a", "bc" hash differently.
    std::array<char, 9> head{tag};
    std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
    sha_.update(std::string_view(head.data(), head.size()));
    sha_.update(bytes);
  }
  std::string finish() { return hexEncode(std::span<const uint8_t>(sha_.final())); }

 private:
  Sha256 sha_;
};

// The tag carries the SQLite type, so the integer 1 and the text "1" differ, and so do NULL and an
// empty text.
void digestValue(RowDigest& h, const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    h.field('n', "");
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    h.field('i', std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    h.field('r', json::write(json::Value(*d)));
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    h.field('t', *s);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    h.field('b', std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
}

Result<void> digestTable(RowDigest& h, schemaReader& db, std::string_view table) {
  // The table name and a mark before each row keep the boundaries in the digest, so a row that
  // moves to another table changes it.
  h.field('T', table);
  // ORDER BY id makes equal content hash equally whatever order SQLite would otherwise return.
  // SELECT * takes in each column, so a column added between two digests changes the result once
  // the table holds a row.
  auto rows = db.query("SELECT * FROM " + std::string(table) + " ORDER BY id");
  if (!rows) return fail(rows.error());
  for (const Row& row : *rows) {
    h.field('R', "");
    for (const SqlValue& v : row) digestValue(h, v);
  }
  return {};
}

// The order is part of the digest: the tables are hashed in this sequence into a single value.
constexpr std::string_view cookieTaskTables[] = {
    "cookie_import_jobs",          "cookie_export_jobs",
    "cookie_rehearsal_jobs",       "cookie_json_rehearsal_jobs",
    "cookie_persistent_rehearsal_jobs", "cookie_batch_backup_jobs",
    "cookie_batch_candidate_jobs", "cookie_batch_publication_jobs",
    "cookie_batch_recovery_jobs",  "cookie_batch_recovery_gate_jobs"};

constexpr std::string_view cacheEvidenceDirectories[] = {
    "cache-v1", "cache-reconstruction-v1", "cache-security-v1", "cache-clear-v1",
    "cache-original-restore-v1"};

Result<std::string> cookieTaskDigest(schemaReader& db) {
  RowDigest h;
  for (std::string_view table : cookieTaskTables) {
    if (auto r = digestTable(h, db, table); !r) return fail(r.error());
  }
  return h.finish();
}

// The cache evidence cannot be read without the cache family; only its absence is provable.
// A link counts as present: it is looked at, never followed.
Result<void> requireNoCacheEvidence(const std::string& dataRoot) {
  for (std::string_view name : cacheEvidenceDirectories) {
    std::filesystem::path p = std::filesystem::path(dataRoot) / "backups" / name;
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    // A missing name, or a plain file where a directory of the path should be, proves absence.
    // Another error, such as a denied permission, proves nothing and therefore fails.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return fail(systemError("inspect cache evidence", ec.value()));
    }
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      return fail("cache evidence present: " + p.string());
    }
  }
  return {};
}

Result<std::string> cacheEvidenceDigest(const Context& ctx, const std::string& dataRoot) {
  // An installed evidence function takes over completely; the directory check below runs only when
  // there is none.
  const auto& evidence = migrationFamilies().cacheSchemaEvidence;
  if (evidence) return evidence(ctx, dataRoot);
  if (auto r = requireNoCacheEvidence(dataRoot); !r) return fail(r.error());
  // A fixed text in place of a digest: the re-check finds it equal as long as the directories are
  // still absent, and gets an error once one has appeared.
  return std::string("cache-family-absent");
}

Result<MigrationRecheck> defaultCacheGuard(const Context& parent, schemaReader& db,
                                           const std::string& dataRoot) {
  // Shared because the re-check holds it after this function has returned; ctx below refers into
  // the same object.
  auto limit = std::make_shared<GuardDeadline>(parent, 120s);
  const Context& ctx = limit->ctx;
  MigrationFamilies& f = migrationFamilies();
  for (std::string_view table : {"cookie_import_jobs", "cookie_export_jobs", "cookie_json_rehearsal_jobs",
                                 "cookie_persistent_rehearsal_jobs", "cookie_batch_backup_jobs",
                                 "cookie_batch_candidate_jobs", "cookie_batch_publication_jobs",
                                 "cookie_batch_recovery_jobs", "cookie_batch_recovery_gate_jobs"}) {
    const MigrationAuthentication& auth = f.tableAuthentication(table);
    // A table with no authentication is refused just like one whose authentication failed, so a
    // missing entry cannot pass for a proof.
    if (!auth || !auth(ctx, db)) return migrationFailed(std::string(cacheGuardMessage));
  }
  auto rows = cookieTaskDigest(db);
  // The digest takes no context, so the deadline is looked at afterwards: a result that arrives
  // too late is not accepted.
  if (!rows || ctx.done()) return migrationFailed(std::string(cacheGuardMessage));
  auto evidence = cacheEvidenceDigest(ctx, dataRoot);
  if (!evidence || ctx.done()) return migrationFailed(std::string(cacheGuardMessage));
  // The digest, the evidence and the path are copied, but the reader is held by reference. The
  // re-check does not authenticate again; it relies on unchanged rows being the ones already
  // proved.
  MigrationRecheck recheck = [limit, &db, dataRoot, digest = *rows, proof = *evidence]() -> Result<void> {
    auto again = cookieTaskDigest(db);
    if (!again || *again != digest || limit->ctx.done()) return migrationFailed(std::string(cacheGuardMessage));
    auto evidenceAgain = cacheEvidenceDigest(limit->ctx, dataRoot);
    if (!evidenceAgain || *evidenceAgain != proof || limit->ctx.done()) {
      return migrationFailed(std::string(cacheGuardMessage));
    }
    return {};
  };
  return recheck;
}

Result<MigrationRecheck> defaultProxyImportGuard(const Context& parent, schemaReader& db) {
  auto limit = std::make_shared<GuardDeadline>(parent, 30s);
  // Authentication also yields the value to compare. The re-check below therefore repeats the
  // authentication itself, unlike that of the cache guard, and reports a difference with its own
  // message.
  auto digest = authenticateProxyImports(limit->ctx, db);
  if (!digest || limit->ctx.done()) return migrationFailed("代理批次保护记录认证失败，原数据保持");
  MigrationRecheck recheck = [limit, &db, first = *digest]() -> Result<void> {
    auto again = authenticateProxyImports(limit->ctx, db);
    if (!again || *again != first || limit->ctx.done()) {
      return migrationFailed("代理批次记录在迁移中变化，原数据保持");
    }
    return {};
  };
  return recheck;
}

// Proxy notes and tags are proved by the rules of the proxy family; without them only the
// absence of any row is certain.
Result<bool> proxyNotesPresent(schemaReader& db) {
  for (std::string_view table : {"proxy_metadata", "proxy_tags"}) {
    auto any = tableHasRows(db, table);
    if (!any) return fail(any.error());
    if (*any) return true;
  }
  return false;
}

Result<MigrationRecheck> defaultProxyMetadataGuard(const Context& parent, schemaReader& db) {
  auto limit = std::make_shared<GuardDeadline>(parent, 30s);
  auto present = proxyNotesPresent(db);
  // Finding a row is a refusal in itself, so no digest is needed: both readings must find the two
  // tables empty. The order of the tests matters, as *present may be read only when the query
  // succeeded.
  if (!present || *present || limit->ctx.done()) {
    return migrationFailed("代理备注或标签完整核对失败，原数据保持");
  }
  MigrationRecheck recheck = [limit, &db]() -> Result<void> {
    auto again = proxyNotesPresent(db);
    if (!again || *again || limit->ctx.done()) return migrationFailed("代理备注或标签在迁移中变化，原数据保持");
    return {};
  };
  return recheck;
}

// ---- Configuration checks ----

// One code point of well-formed UTF-8 at text[i]; 0 when the bytes there are not one.
std::size_t nextCodePoint(std::string_view text, std::size_t i, char32_t& cp) {
  std::size_t n = json::measureUtf8Sequence(text, i);
  if (n == 0) return 0;
  auto b = static_cast<unsigned char>(text[i]);
  // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
  // the bytes C5 BF, 0xC5 & 0x1F is 5, and 5 * 64 + 63 is 383, which is U+017F.
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return n;
}

// The stored column value as the text a JSON reader sees; NULL reads as nothing at all.
std::optional<std::string> columnText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
  // SQLite can hold a number in a column meant for text. It becomes text such as "5", which parses
  // as JSON but is not an object, so storedObject turns it down.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return json::write(json::Value(*d));
  return std::nullopt;
}

struct ConfigColumn {
  std::string_view table;
  std::string_view column;
};

bool hasMemberFolded(const json::Value& object, std::string_view name) {
  // Walks the members instead of looking one up, because the stored spelling may differ from the
  // name in case.
  for (const auto& member : object.members()) {
    if (memberNameEqualFold(member.first, name)) return true;
  }
  return false;
}

// A stored configuration that is one JSON object and nothing after it.
std::optional<json::Value> storedObject(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  // Malformed text and valid JSON of another kind, such as an array, end in the same empty result
  // as NULL; callers do not tell them apart.
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Compares one code point of the stored name with one ASCII character at a time. The name asked
// for must be ASCII, since it is read byte by byte. A stored name that is not well-formed UTF-8
// matches nothing.
bool memberNameEqualFold(std::string_view stored, std::string_view asciiName) {
  auto lower = [](char32_t c) -> char32_t { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  // Two positions, because a stored character may take several bytes: "disableWebNotifications"
  // spelled with U+017F for its first s has 24 bytes against 23, yet matches.
  std::size_t i = 0, j = 0;
  while (i < stored.size() && j < asciiName.size()) {
    char32_t cp = 0;
    std::size_t n = nextCodePoint(stored, i, cp);
    if (n == 0) return false;
    i += n;
    // The long s (U+017F) and the Kelvin sign (U+212A) are the two characters outside ASCII that
    // Unicode case folding maps to single ASCII letters.
    if (cp == 0x017F) cp = 's';
    else if (cp == 0x212A) cp = 'k';
    if (lower(cp) != lower(static_cast<unsigned char>(asciiName[j]))) return false;
    ++j;
  }
  // Both names must be used up. "browserX" against "browser" leaves the loop with one stored byte
  // over and is no match.
  return i == stored.size() && j == asciiName.size();
}

// Builds the functions used until others are installed. Apart from the proxy import guard, which
// authenticates the records it finds, they accept protected data only where there is none.
MigrationFamilies defaultMigrationFamilies() {
  MigrationFamilies f;
  f.cookieImportBackupV2LegacyState = [](const Context&, schemaReader&,
                                         const std::string&) -> Result<CookieImportBackupStateV2> {
    // The sealed request credential can only be opened by the cookie import family.
    return migrationFailed("Cookie v2 备份状态与受保护凭据不一致，迁移已取消；请保留原数据");
  };
  f.validateCookieImportV2Rows = [](const Context& ctx, schemaReader& db) -> Result<void> {
    if (auto err = ctx.err()) return fail(*err);
    // Only rows of input version 2 are refused here; jobs of another version do not concern this
    // check.
    auto row = db.queryRow("SELECT 1 FROM cookie_import_jobs WHERE input_version=2 LIMIT 1");
    if (!row) return fail(row.error());
    if (*row) return migrationFailed("Cookie v2 备份状态与受保护凭据不一致，迁移已取消；请保留原数据");
    return {};
  };
  // These are the nine tables defaultCacheGuard asks about. A table added there needs an entry
  // here too, or the guard refuses even when that table is empty.
  const std::pair<std::string_view, std::string> refusals[] = {
      {"cookie_import_jobs", std::string(cacheGuardMessage)},
      {"cookie_export_jobs", "Cookie导出旧任务认证失败；升级已取消，请保留备份"},
      {"cookie_json_rehearsal_jobs", "独立排演旧任务认证失败；升级已取消，请保留备份"},
      {"cookie_persistent_rehearsal_jobs", "独立持久排演旧任务认证失败；升级已取消，请保留备份"},
      {"cookie_batch_backup_jobs", "迁移前全部批量备份凭据认证失败；原数据保持"},
      {"cookie_batch_candidate_jobs", "迁移前全部批量备份凭据认证失败；原数据保持"},
      {"cookie_batch_publication_jobs", "迁移前全部批量发布凭据认证失败；原数据保持"},
      {"cookie_batch_recovery_jobs", "迁移前全部原树恢复凭据认证失败；原数据保持"},
      {"cookie_batch_recovery_gate_jobs", std::string(cacheGuardMessage)},
  };
  for (const auto& [table, message] : refusals) {
    f.tableAuthentications.emplace(std::string(table), refuseStoredRows(std::string(table), message));
  }
  f.prepareCacheSchemaMigration = defaultCacheGuard;
  f.prepareProxyImportSchemaMigration = defaultProxyImportGuard;
  f.prepareProxyMetadataMigration = defaultProxyMetadataGuard;
  return f;
}

const MigrationAuthentication& MigrationFamilies::tableAuthentication(std::string_view table) const {
  // An empty function with static lifetime, so that a reference can be returned for an unknown
  // table; callers test it before calling.
  static const MigrationAuthentication none;
  auto it = tableAuthentications.find(table);
  return it == tableAuthentications.end() ? none : it->second;
}

MigrationFamilies& migrationFamilies() {
  // Built on first use and shared by the whole process. The reference is mutable and the functions
  // are looked up at each call, so a replacement applies from the next lookup on.
  static MigrationFamilies families = defaultMigrationFamilies();
  return families;
}

Result<MigrationRecheck> prepareCacheSchemaMigration(const Context& ctx, schemaReader& db,
                                                     const std::string& dataRoot) {
  auto& guard = migrationFamilies().prepareCacheSchemaMigration;
  // An unset guard refuses with the text of a failed one, here and in the two functions below;
  // clearing a guard does not switch it off.
  if (!guard) return migrationFailed(std::string(cacheGuardMessage));
  return guard(ctx, db, dataRoot);
}

Result<MigrationRecheck> prepareProxyImportSchemaMigration(const Context& ctx, schemaReader& db) {
  auto& guard = migrationFamilies().prepareProxyImportSchemaMigration;
  if (!guard) return migrationFailed("代理批次保护记录认证失败，原数据保持");
  return guard(ctx, db);
}

Result<MigrationRecheck> prepareProxyMetadataMigration(const Context& ctx, schemaReader& db) {
  auto& guard = migrationFamilies().prepareProxyMetadataMigration;
  if (!guard) return migrationFailed("代理备注或标签完整核对失败，原数据保持");
  return guard(ctx, db);
}

namespace {

// Which of the three data checks read the stored configurations.
struct DataChecks {
  bool kernel = false;
  bool notifications = false;
  bool language = false;
};

DataChecks dataChecksFor(int sourceVersion) {
  // Source 0 is a newly created file with no older configurations, so it turns all three checks
  // off. Otherwise a source of 58 runs all three, 59 drops the language check, 60 leaves the
  // kernel check alone, and 61 runs none.
  const bool old = sourceVersion >= 1;
  return DataChecks{old && sourceVersion <= 60, old && sourceVersion <= 59, old && sourceVersion <= 58};
}

bool choosesChromium(const json::Value& object, std::string_view member) {
  // Each member is tried, not just the first match, so {"browser":"x","Browser":"chromium"} is
  // caught. The name is compared without regard to case, the value exactly.
  for (const auto& [name, value] : object.members()) {
    if (memberNameEqualFold(name, member) && value.isString() && value.asString() == "chromium") return true;
  }
  return false;
}

// The checks in one reading: each stored text is parsed once, and that parse feeds every check
// that reads its column. The outcome is that of running the checks one after another: the
// bundled-kernel check stops the reading at its first refused row (nothing else would have been
// read before it); otherwise the first refusal of the web-notification check comes next, then
// that of the web-language check, each the first in the order its rows are read.
Result<void> runDataChecks(const Context& ctx, schemaReader& db, DataChecks on) {
  // The kernel check reads all four columns and so has no flag here; the two flags say which of
  // the other checks also read the column.
  struct Column {
    ConfigColumn column;
    std::string_view browserMember;
    bool notifications;
    bool language;
  };
  static constexpr Column columns[] = {
      {{"profiles", "config_json"}, "browser", true, true},
      {{"desktop_create_template", "config_json"}, "browser", true, true},
      {{"profile_batch_items", "input_json"}, "browser", true, false},
      {{"settings", "config_json"}, "defaultBrowser", false, false},
  };
  constexpr std::string_view kernelRefused = "旧配置包含此前未定义的配套内核选择或无效记录；未采用该值或提交升级";
  // The first refusal of each of these checks is kept instead of returned, because a kernel
  // refusal in a later row or table takes precedence. The views point to string literals and so
  // outlast the row.
  std::optional<std::string_view> notificationRefusal;
  std::optional<std::string_view> languageRefusal;
  for (const Column& c : columns) {
    const bool notifications = on.notifications && c.notifications;
    const bool language = on.language && c.language;
    // A column that no active check reads is not queried: the language check alone reads only
    // profiles and desktop_create_template.
    if (!on.kernel && !notifications && !language) continue;
    // Cancellation is looked at once per column, before its query, and not between rows.
    if (auto err = ctx.err()) return fail(*err);
    auto stmt = db.prepare("SELECT " + std::string(c.column.column) + " FROM " + std::string(c.column.table));
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      // A stored text is read where SQLite holds it; any other value through its text.
      std::optional<std::string> converted;
      // Refers either to SQLite's own buffer, valid only until the next step, or to converted,
      // which is declared outside the condition for that reason. A null pointer, not an empty
      // view, selects the conversion, so an empty stored text remains text.
      std::optional<std::string_view> text;
      if (const std::string_view stored = stmt->storedText(0); stored.data() != nullptr) {
        text = stored;
      } else if ((converted = columnText(stmt->columnValue(0)))) {
        text = *converted;
      }
      // Tested before parsing, so an oversized text is not parsed while this check is on. Exactly
      // 1048576 bytes still pass; one more is refused.
      if (on.kernel && (!text || text->empty() || text->size() > 1048576)) return migrationFailed(std::string(kernelRefused));
      const std::optional<json::Value> object = storedObject(text);
      // Returning here means that, with the kernel check on, the tests below always have an
      // object; their branches for a missing one serve runs without it.
      if (on.kernel && (!object || choosesChromium(*object, c.browserMember))) {
        return migrationFailed(std::string(kernelRefused));
      }
      // In migration mode the notification member is refused in every spelling, the exact one
      // included.
      if (notifications && !notificationRefusal &&
          (!object || hasMemberFolded(*object, "disableWebNotifications"))) {
        notificationRefusal = "旧环境、模板或批量配置含未定义的网站通知字段或无效配置，未提交升级或采用该字段";
      }
      if (language && !languageRefusal) {
        // An unreadable configuration and an undefined member get different messages; whichever
        // comes first in reading order is kept.
        if (!object) languageRefusal = "原环境或模板配置无法完整认证，未提交升级";
        else if (hasMemberFolded(*object, "preferredWebLanguage")) {
          languageRefusal = "旧版配置包含未定义的网站语言字段，未提交升级或采用该字段";
        }
      }
    }
  }
  if (on.kernel) {
    // Runs after the configurations but before the kept refusals are reported, so a recorded
    // chromium runtime outranks both of them.
    auto runtime = db.queryRow("SELECT 1 FROM profile_runtime_versions WHERE browser_product='chromium' LIMIT 1");
    if (!runtime) return fail(runtime.error());
    if (*runtime) return migrationFailed("旧运行记录含未定义的配套内核产品，未提交升级");
  }
  // Fixed precedence, whatever the reading order: at source 58, a language member in profiles and
  // a notification member in profile_batch_items are reported as the notification refusal.
  if (notificationRefusal) return migrationFailed(std::string(*notificationRefusal));
  if (languageRefusal) return migrationFailed(std::string(*languageRefusal));
  return {};
}

}  // namespace

Result<void> validateBundledKernelMigration(const Context& ctx, schemaReader& db, int sourceVersion) {
  // Turns on one check alone, and the source version still decides whether it applies: from 61 on,
  // no table is read and the result is success. The next two functions work the same way with
  // their own limits.
  return runDataChecks(ctx, db, DataChecks{.kernel = dataChecksFor(sourceVersion).kernel});
}

Result<void> validateWebNotificationsMigration(const Context& ctx, schemaReader& db, int sourceVersion) {
  return runDataChecks(ctx, db, DataChecks{.notifications = dataChecksFor(sourceVersion).notifications});
}

Result<void> validatePreferredWebLanguageMigration(const Context& ctx, schemaReader& db,
                                                   int sourceVersion) {
  return runDataChecks(ctx, db, DataChecks{.language = dataChecksFor(sourceVersion).language});
}

Result<void> runMigrationDataChecks(const Context& ctx, schemaReader& db, int sourceVersion) {
  // Runs the checks that apply in one pass over the tables, where calling the three functions
  // above in turn would read and parse shared columns again.
  return runDataChecks(ctx, db, dataChecksFor(sourceVersion));
}

}  // namespace halvestra
