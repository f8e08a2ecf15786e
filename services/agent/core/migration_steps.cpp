/*
 * Applies the schema change of one version to a database that has the form of the version before.
 * runVersionStep picks the work by target version: some steps run literal statements, others take
 * their definitions from the versioned schema, and tables whose form changes are mostly renamed,
 * created anew, filled by a copy and dropped. Steps on protected tables first have the stored rows
 * authenticated through the registered migration families. No transaction is opened or committed
 * here, so a step that fails halfway relies on its caller to roll back. Where a step has its own
 * message, that message replaces the underlying error.
 */
#include "core/migration_steps.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/database_check.h"
#include "core/migration_checks.h"
#include "core/schema.h"

namespace halvestra {

namespace {

// The steps share one error code and are told apart by message. The cause is not passed along, so
// a caller that uses this drops the database's own text.
std::unexpected<Error> stepFailed(std::string_view message) {
  return fail(StartupError{"database_migration_failed", std::string(message)});
}

// The definition an object has at a version, from the schema every check compares against.
Result<std::string> definition(std::string_view name, int version) {
  // An object that has no definition at the version is an ordinary error here. Callers with a
  // message of their own replace it.
  auto sql = definitionAt(name, version);
  if (!sql) return fail("no definition of " + std::string(name) + " at version " + std::to_string(version));
  return *sql;
}

// A table's definition at a version followed by those of its indexes at that version.
Result<std::vector<std::string>> tableWithIndexes(std::string_view table, int version) {
  std::vector<std::string> out;
  auto sql = definition(table, version);
  if (!sql) return fail(sql.error());
  // The table's statement is at position 0 and the indexes follow. rebuildTaskTable depends on
  // this when it creates the table first and the indexes last.
  out.push_back(std::move(*sql));
  for (const std::string& index : indexNamesAt(table, version)) {
    auto def = definition(index, version);
    if (!def) return fail(def.error());
    out.push_back(std::move(*def));
  }
  return out;
}

// Stops at the first failure and leaves the earlier statements applied, so it must run inside the
// caller's transaction. One string may hold several statements separated by semicolons.
Result<void> execAll(Database& conn, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (auto r = conn.exec(sql); !r) return r;
  }
  return {};
}

// Runs the statements; any failure is the step's own error.
Result<void> execOr(Database& conn, const std::vector<std::string>& statements, std::string_view message) {
  // The database's error is discarded in favour of the step's message.
  if (!execAll(conn, statements)) return stepFailed(message);
  return {};
}

// Creates the tables, each with its indexes, as defined at the version.
Result<std::vector<std::string>> creation(std::initializer_list<std::string_view> tables, int version) {
  std::vector<std::string> out;
  // Statements come out in the order of the tables given: for step 57, proxy_metadata with its
  // indexes and then proxy_tags with its own.
  for (std::string_view table : tables) {
    auto part = tableWithIndexes(table, version);
    if (!part) return fail(part.error());
    for (auto& s : *part) out.push_back(std::move(s));
  }
  return out;
}

Result<void> createOr(Database& conn, std::initializer_list<std::string_view> tables, int version,
                      std::string_view message) {
  auto statements = creation(tables, version);
  // All definitions are gathered before the first statement runs, so an unknown one fails the step
  // with the database unchanged.
  if (!statements) return stepFailed(message);
  return execOr(conn, *statements, message);
}

// Used for statements with bound values, which exec does not take. The number of changed rows is
// not examined, so an insert that selects nothing counts as success.
Result<void> executeOr(Database& conn, std::string_view sql, std::span<const SqlValue> args,
                       std::string_view message) {
  if (!conn.execute(sql, args)) return stepFailed(message);
  return {};
}

std::string joinColumns(std::span<const std::string_view> columns) {
  std::string out;
  for (std::string_view c : columns) {
    // An empty result marks the first name, which gets no comma before it.
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// A rebuild of a single-row preference table: rename, create the new form, copy the row by an
// explicit column list, drop the old table. Each phase has its own failure.
struct Rebuild {
  std::string_view table;
  std::string_view columns;  // the new table's columns that are copied or filled
  // The two lists pair by position, not by name, and an entry here may be a constant. In step 23
  // the fourth entry is 48, which fills the fourth column, diagonal_step.
  std::string_view source;   // what each of them takes from the old table
  std::string_view createFailure;
  std::string_view copyFailure;
  std::string_view dropFailure;
};

// Builds the form of the given version from whatever form the table has now. The column lists in
// the descriptor must therefore fit the version just before.
Result<void> rebuildPreferences(Database& conn, int version, const Rebuild& r) {
  // The name is free for the next rebuild because the last phase drops the table that holds it.
  std::string old = std::string(r.table) + "_old";
  // Fetched before the rename, so an absent definition leaves the table as it was.
  auto create = definition(r.table, version);
  if (!create) return stepFailed(r.createFailure);
  // The rename frees the table's name for the new definition. Both statements report the same
  // failure.
  if (auto e = execOr(conn, {"ALTER TABLE " + std::string(r.table) + " RENAME TO " + old, *create},
                      r.createFailure);
      !e) {
    return e;
  }
  // The text is joined from the descriptor's own strings, since SQL cannot bind table or column
  // names. An empty old table copies nothing and still succeeds.
  std::string copy = "INSERT INTO " + std::string(r.table) + "(" + std::string(r.columns) + ") SELECT " +
                     std::string(r.source) + " FROM " + old;
  if (auto e = execOr(conn, {copy}, r.copyFailure); !e) return e;
  return execOr(conn, {"DROP TABLE " + old}, r.dropFailure);
}

// The five list-preference rebuilds share the rename and drop statements.
Result<void> rebuildListPreferences(Database& conn, std::string_view create, std::string_view copy,
                                    std::string_view createFailure, std::string_view copyFailure) {
  // The caller supplies the whole CREATE text here, where rebuildPreferences looks it up by
  // version. The new table must keep the same name, because the copy inserts into it.
  if (auto e = execOr(conn,
                      {"ALTER TABLE profile_list_preferences RENAME TO profile_list_preferences_old",
                       std::string(create)},
                      createFailure);
      !e) {
    return e;
  }
  // The copy reads the renamed table, so it has to run after the rename and before the drop.
  if (auto e = execOr(conn, {std::string(copy)}, copyFailure); !e) return e;
  return execOr(conn, {"DROP TABLE profile_list_preferences_old"}, "旧列表偏好收尾失败，事务已取消");
}

// ---- cookie_import_jobs ----

// Every column the table has had, in the order in which the versions added them.
constexpr std::array<std::string_view, 32> cookieImportColumns = {
    "id", "request_key", "profile_id", "cookie_count", "state", "stage", "created_at", "updated_at",
    "finished_at", "before_snapshot_id", "publication_id", "committed", "rolled_back",
    "cleanup_pending", "audit_pending", "error_code", "error_message", "payload",
    "request_fingerprint",
    // 35
    "conflict_policy", "plan_ready", "candidate_count", "skipped_count", "plan_receipt",
    // 36, 37
    "public_scope", "input_version",
    // 38
    "backup_snapshot_id", "backup_digest",
    // 39
    "decision_publication_id", "decision_digest", "decision_receipt",
    // 40
    "commit_receipt"};

// Gives how many leading entries of cookieImportColumns exist at a version, for example 24 at
// version 35 and 28 at version 38. This works only while new columns are appended to the end of
// that array; an entry placed in the middle would shift the prefixes of earlier versions.
std::size_t cookieImportColumnCount(int version) {
  if (version <= 34) return 19;
  if (version == 35) return 24;
  if (version == 36) return 25;
  if (version == 37) return 26;
  if (version == 38) return 28;
  if (version == 39) return 31;
  // Versions from 40 on share the full set of columns; steps 41 and 42 change the definition
  // without adding one.
  return 32;
}

// Rebuilds cookie_import_jobs from its form at version `from` into its form at `to`: the
// indexes of `from` dropped, the table renamed, the form of `to` created, every column of `from`
// copied, the old table dropped and the indexes of `to` created.
Result<void> rebuildCookieImportJobs(Database& conn, int from, int to) {
  // The statements are collected first and run together at the end, so a definition that cannot be
  // found stops the rebuild before it touches the table.
  std::vector<std::string> statements;
  // Index names are unique within a SQLite database and an index stays with its table through a
  // rename. The old ones must go before the new form can use the same names.
  for (const std::string& index : indexNamesAt("cookie_import_jobs", from)) {
    statements.push_back("DROP INDEX " + index);
  }
  statements.push_back("ALTER TABLE cookie_import_jobs RENAME TO cookie_import_jobs_old");
  auto create = definition("cookie_import_jobs", to);
  if (!create) return fail(create.error());
  statements.push_back(std::move(*create));
  // Only the columns of the old form are listed on both sides. From 37 to 38 that is 26 columns,
  // and the two backup columns are left to the defaults of the new definition.
  std::string columns = joinColumns(
      std::span<const std::string_view>(cookieImportColumns.data(), cookieImportColumnCount(from)));
  statements.push_back("INSERT INTO cookie_import_jobs(" + columns + ") SELECT " + columns +
                       " FROM cookie_import_jobs_old");
  statements.push_back("DROP TABLE cookie_import_jobs_old");
  // The indexes are created once the rows are in place and the old table is gone.
  for (const std::string& index : indexNamesAt("cookie_import_jobs", to)) {
    auto def = definition(index, to);
    if (!def) return fail(def.error());
    statements.push_back(std::move(*def));
  }
  return execAll(conn, statements);
}

// The usual single step, from the version just before. cookieImportFormStep uses the other
// overload to skip intermediate forms.
Result<void> rebuildCookieImportJobs(Database& conn, int version) {
  return rebuildCookieImportJobs(conn, version - 1, version);
}

// Steps 35 to 37 and 39 to 42 only change the form of cookie_import_jobs (step 38 also derives
// data from its rows). Each rebuild of the table costs a full reading of the schema, and an
// empty table has no row that an intermediate form could refuse. So within a run that goes on
// to the current version, an empty table is rebuilt once, straight into the form at the end of
// its run of such steps, and the later steps of that run find that form in place; a table that
// holds rows takes every step. `step` is the step's own operation, or none for a plain rebuild.
Result<void> cookieImportFormStep(const Context& ctx, Database& conn, int version, std::string_view failure,
                                  Result<void> (*step)(const Context&, Database&)) {
  // One row is enough to decide between the full path and the shortcut, so the table is not
  // counted.
  auto row = conn.queryRow("SELECT 1 FROM cookie_import_jobs LIMIT 1");
  // A failed query and an empty table are different here: the outer result tells of the failure,
  // the inner optional of the absent row.
  if (!row) return stepFailed(failure);
  // With rows present the table moves forward by exactly one version, so the constraints of each
  // intermediate form are applied to the stored data.
  if (*row) {
    if (step != nullptr) return step(ctx, conn);
    if (!rebuildCookieImportJobs(conn, version)) return stepFailed(failure);
    return {};
  }
  // Step 38 separates the two runs. It rebuilds from the form of version 37, so the first shortcut
  // may go no further than that; the second, from 39 on, can go straight to 42.
  const int last = version <= 37 ? 37 : 42;
  // The stored definition shows whether an earlier step has already taken the shortcut. On an
  // empty table step 35 rebuilds from 34 to 37, and steps 36 and 37 then find the form of 37 and
  // change nothing.
  auto stored = conn.queryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name='cookie_import_jobs'");
  auto target = definition("cookie_import_jobs", last);
  if (!stored || !target) return stepFailed(failure);
  // Stays null when the row is absent, has no column or holds something other than text. A null
  // leads on to the rebuild, not to an immediate refusal.
  const std::string* sql = *stored && !(*stored)->empty() ? std::get_if<std::string>(&(**stored)[0]) : nullptr;
  // Both definitions pass through normalizedSchema before they are compared, so neither side is
  // compared as raw text.
  if (sql != nullptr && normalizedSchema(*sql) == normalizedSchema(*target)) return {};
  // Reached when the form is not yet the final one of its run, which makes the version just before
  // this step the form to start from.
  if (!rebuildCookieImportJobs(conn, version - 1, last)) return stepFailed(failure);
  return {};
}

// ---- the task tables of the rehearsal and batch families ----

constexpr std::string_view taskTableColumns =
    "id,request_key,profile_id,state,created_at,updated_at,receipt,scope";

// Runs a family's authentication; a step that names its own failure reports that instead of
// the authentication's error.
Result<void> authenticate(const MigrationAuthentication& auth, const Context& ctx, Database& conn,
                          std::optional<std::string_view> failure) {
  // Calling an empty std::function would throw, so an authentication that is not registered is
  // turned into a refusal first. Without a failure text from the step, a general message is used.
  if (!auth) {
    return failure ? stepFailed(*failure) : stepFailed("迁移前受保护任务认证失败；原数据保持");
  }
  auto r = auth(ctx, conn);
  // With no failure text the authentication's own error passes through unchanged, code and message
  // included.
  if (!r) return failure ? stepFailed(*failure) : r;
  return {};
}

// The chain of authentications that each batch step extends by one table: step 49 proves the
// rehearsal tasks, 50 adds the backups, 51 the candidates, 52 the publications and 53 the
// recoveries. `through` is the last step whose authentication is included.
Result<void> authenticateBatchChain(const Context& ctx, Database& conn, int through) {
  MigrationFamilies& f = migrationFamilies();
  // The two rehearsal tables are proved whatever value through has, and before the batch tables.
  for (std::string_view table : {"cookie_persistent_rehearsal_jobs", "cookie_json_rehearsal_jobs"}) {
    if (auto r = authenticate(f.tableAuthentication(table), ctx, conn, "迁移前受保护任务认证失败；原数据保持"); !r) {
      return r;
    }
  }
  // Pairs a table with the first step that must prove it, which is the one after the step that
  // created it. The backup table is created at 49 and first proved at 50.
  struct Link {
    int step;
    std::string_view table;
    std::string_view failure;
  };
  const Link links[] = {
      {50, "cookie_batch_backup_jobs", "迁移前全部批量备份凭据认证失败；原数据保持"},
      {51, "cookie_batch_candidate_jobs", "迁移前全部批量备份凭据认证失败；原数据保持"},
      {52, "cookie_batch_publication_jobs", "迁移前全部批量发布凭据认证失败；原数据保持"},
      {53, "cookie_batch_recovery_jobs", "迁移前全部原树恢复凭据认证失败；原数据保持"},
  };
  for (const Link& link : links) {
    // The links are in ascending order, so the first one past the limit ends the loop. With
    // through at 51 the backups and candidates are proved, while the publication table, which step
    // 51 is about to create, is left alone.
    if (link.step > through) break;
    if (auto r = authenticate(f.tableAuthentication(link.table), ctx, conn, link.failure); !r) return r;
  }
  return {};
}

// Every stored row must carry the one scope that the table's old form allows.
Result<void> requireScope(Database& conn, std::string_view table, std::string_view scope,
                          std::string_view failure) {
  // IS NOT also matches a NULL scope, which a plain inequality would pass over. The scope is a
  // bound value; the table name has to be joined into the text.
  auto row = conn.queryRow("SELECT 1 FROM " + std::string(table) + " WHERE scope IS NOT ? LIMIT 1",
                           std::array<SqlValue, 1>{std::string(scope)});
  // A query that fails refuses the step just as a row with another scope does.
  if (!row || *row) return stepFailed(failure);
  return {};
}

// Renames a task table, drops its old indexes, creates its form at `version` with that
// version's indexes, copies the eight task columns and drops the renamed table.
Result<void> rebuildTaskTable(Database& conn, std::string_view table, std::string_view oldName,
                              int version) {
  // Moves a task table from the version before to the given one. The caller must have
  // authenticated the rows already, because nothing here looks at their content.
  std::vector<std::string> statements;
  statements.push_back("ALTER TABLE " + std::string(table) + " RENAME TO " + std::string(oldName));
  // After the rename the old indexes still hold their names, so they are dropped by name before
  // the new ones are created.
  for (const std::string& index : indexNamesAt(table, version - 1)) {
    statements.push_back("DROP INDEX " + index);
  }
  // Looked up before anything runs, so an unknown definition leaves the table unrenamed.
  auto created = tableWithIndexes(table, version);
  if (!created) return fail(created.error());
  // Position 0 is the table alone; its indexes wait until the rows are copied.
  statements.push_back((*created)[0]);
  // The same eight names stand on both sides, so values cannot change places even if the two forms
  // order their columns differently.
  statements.push_back("INSERT INTO " + std::string(table) + "(" + std::string(taskTableColumns) + ") SELECT " +
                       std::string(taskTableColumns) + " FROM " + std::string(oldName));
  statements.push_back("DROP TABLE " + std::string(oldName));
  // Starts at 1 to skip the table's own statement, which has already been added.
  for (std::size_t i = 1; i < created->size(); ++i) statements.push_back((*created)[i]);
  return execAll(conn, statements);
}

// Errors come back as they are, without a step message, unlike those from createOr.
Result<void> createTaskTable(Database& conn, std::string_view table, int version) {
  auto statements = tableWithIndexes(table, version);
  if (!statements) return fail(statements.error());
  return execAll(conn, *statements);
}

}  // namespace

// Turns the tag names inside the JSON configurations into rows, first the tags and then the links
// to profiles, because a link needs the tag's identifier. Profile tags ["b","a","b"] give the tags
// a and b with sort orders 1 and 2, if no other names exist, and one link from the profile to
// each.
Result<void> backfillTags(Database& conn, std::string_view stamp) {
  constexpr std::string_view message = "旧环境标签迁移失败，事务已取消";
  // One stamp fills both the creation and the update time.
  std::array<SqlValue, 2> stamps{std::string(stamp), std::string(stamp)};
  // UNION removes names that profiles and the template share, which the unique name column
  // requires. Entries that are not text, or are empty, create no tag. The identifier is 16 random
  // bytes written as 32 lower-case hexadecimal digits.
  if (auto r = executeOr(conn,
                         "INSERT INTO tags(id,name,sort_order,created_at,updated_at,deleted_at)\n"
                         "SELECT lower(hex(randomblob(16))),name,row_number() OVER (ORDER BY name),?,?,NULL FROM (\n"
                         " SELECT DISTINCT j.value AS name FROM profiles p,json_each(p.config_json,'$.tags') j "
                         "WHERE j.type='text' AND j.value<>''\n"
                         " UNION SELECT DISTINCT j.value AS name FROM desktop_create_template t,"
                         "json_each(t.config_json,'$.tags') j WHERE j.type='text' AND j.value<>'')",
                         stamps, message);
      !r) {
    return r;
  }
  // The array index becomes the ordinal, counted from 0. A name repeated within one profile would
  // break the primary key of profile and tag, so OR IGNORE skips it. Names from the template
  // become tags but get no link, since links belong to profiles.
  return executeOr(conn,
                   "INSERT OR IGNORE INTO profile_tags(profile_id,tag_id,ordinal)\n"
                   "SELECT p.id,t.id,CAST(j.key AS INTEGER) FROM profiles p,json_each(p.config_json,'$.tags') j "
                   "JOIN tags t ON t.name=j.value",
                   {}, message);
}

// Works in a fixed order: derive every backup state from the old rows, rebuild the table, write
// the states into the new columns, then have the family check the result. The derivation reads the
// form of version 37, so it cannot move behind the rebuild.
Result<void> migrateCookieImportBackupStateV2(const Context& ctx, Database& conn) {
  constexpr std::string_view message = "Cookie v2 备份状态与受保护凭据不一致，迁移已取消；请保留原数据";
  MigrationFamilies& f = migrationFamilies();
  // Only rows of input version 2 are derived. Other rows go through the rebuild and keep the
  // defaults of the new columns.
  auto ids = conn.query("SELECT id FROM cookie_import_jobs WHERE input_version=2 ORDER BY id");
  if (!ids) return stepFailed(message);
  struct Derived {
    std::string id;
    CookieImportBackupStateV2 state;
  };
  std::vector<Derived> derived;
  for (const Row& row : *ids) {
    const auto* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    // The derivation callback is needed only when such a row exists; a table without one gets past
    // this loop even if none is registered.
    if (id == nullptr || !f.cookieImportBackupV2LegacyState) return stepFailed(message);
    auto state = f.cookieImportBackupV2LegacyState(ctx, conn, *id);
    if (!state) return stepFailed(message);
    // The states are held in memory because the columns that will store them do not exist yet.
    derived.push_back({*id, std::move(*state)});
  }
  // Unlike its neighbours, this step rebuilds an empty table too, and so leaves the form of 38
  // that step 39 starts from.
  if (!rebuildCookieImportJobs(conn, 38)) return stepFailed(message);
  for (const Derived& d : derived) {
    // An empty identifier means that the job has not taken its backup, so its columns keep their
    // defaults.
    if (d.state.backupSnapshotId.empty()) continue;
    std::array<SqlValue, 3> args{d.state.backupSnapshotId, d.state.backupDigest, d.id};
    // The conditions let the update touch a row only while it is still a version 2 job with both
    // backup columns blank.
    auto changed = conn.execute(
        "UPDATE cookie_import_jobs SET backup_snapshot_id=?,backup_digest=? WHERE id=? AND input_version=2 "
        "AND backup_snapshot_id='' AND backup_digest=''",
        args);
    // Exactly one row has to change. Zero would mean that the rebuilt row is gone or no longer
    // meets the conditions, and the step is refused.
    if (!changed || *changed != 1) return stepFailed(message);
  }
  // This callback is required even when the table has no version 2 row, so an unset one refuses
  // the step. It runs last and sees the rows as they will be committed.
  if (!f.validateCookieImportV2Rows || !f.validateCookieImportV2Rows(ctx, conn)) return stepFailed(message);
  return {};
}

// The context is unused, but the signature has to match the function pointer that
// cookieImportFormStep takes. The step is reached through it only when the table holds rows.
Result<void> migrateCookieImportDecisionV2(const Context&, Database& conn) {
  if (!rebuildCookieImportJobs(conn, 39)) return stepFailed("Cookie v2 候选决定结构升级失败，事务已取消");
  return {};
}

Result<void> migrateCookieImportPublicationV2(const Context&, Database& conn) {
  // Copies the 31 columns of version 39 and leaves commit_receipt to the default of the new
  // definition.
  if (!rebuildCookieImportJobs(conn, 40)) return stepFailed("Cookie v2 正式提交结构升级失败，事务已取消");
  return {};
}

Result<void> migrateCookieImportWorkerV2(const Context&, Database& conn) {
  // Versions 40 and 41 have the same 32 columns, so each value is copied and only the table's
  // definition changes.
  if (!rebuildCookieImportJobs(conn, 41)) return stepFailed("Cookie v2 私有 worker 结构升级失败，事务已取消");
  return {};
}

Result<void> migrateCookieImportPublicV2(const Context&, Database& conn) {
  // The form of 42 is also the one that the shortcut for an empty table builds, so both paths end
  // in the same definition.
  if (!rebuildCookieImportJobs(conn, 42)) return stepFailed("Cookie v2 公开接口结构升级失败，事务已取消");
  return {};
}

Result<void> migrateCookieExportPublicScope(const Context& ctx, Database& conn) {
  // The old rows are proved before the table changes, while they still have the form of version
  // 43.
  if (auto r = authenticate(migrationFamilies().tableAuthentication("cookie_export_jobs"), ctx, conn,
                            "Cookie导出旧任务认证失败；升级已取消，请保留备份");
      !r) {
    return r;
  }
  // SQLite accepts a new NOT NULL column only with a default that is not NULL, and that default
  // marks the existing jobs as internal. The indexes name the new column, so they follow it in the
  // batch. An error here is returned without a step message.
  return conn.exec(
      "ALTER TABLE cookie_export_jobs ADD COLUMN public_scope TEXT NOT NULL DEFAULT 'internal_cookie_export_v2' "
      "CHECK(public_scope IN ('internal_cookie_export_v2','local_api_cookie_export_v2'));"
      "CREATE INDEX cookie_export_jobs_scope_created ON cookie_export_jobs(public_scope,created_at DESC,id DESC);"
      "CREATE INDEX cookie_export_jobs_scope_profile_created ON "
      "cookie_export_jobs(public_scope,profile_id,created_at DESC,id DESC);");
}

Result<void> migrateCookieRehearsalV2PublicScope(const Context& ctx, Database& conn) {
  constexpr std::string_view failure = "独立排演旧任务认证失败；升级已取消，请保留备份";
  const MigrationAuthentication& rows = migrationFamilies().tableAuthentication("cookie_json_rehearsal_jobs");
  if (auto r = authenticate(rows, ctx, conn, failure); !r) return r;
  // The authentication comes first and the scope second, under the same message. A row with
  // another scope stops the step before the table is rebuilt.
  if (auto r = requireScope(conn, "cookie_json_rehearsal_jobs", "internal_cookie_rehearsal_v2", failure); !r) {
    return r;
  }
  // Moves from the form of 45 to that of 46. The scope values are copied unchanged, so existing
  // jobs stay internal.
  return rebuildTaskTable(conn, "cookie_json_rehearsal_jobs", "cookie_rehearsal_jobs_old", 46);
}

Result<void> migratePersistentRehearsal(const Context& ctx, Database& conn) {
  // The task reader's own refusal is what this step reports.
  const MigrationAuthentication& rows = migrationFamilies().tableAuthentication("cookie_json_rehearsal_jobs");
  // Passing no failure text lets the reader's error through. Only an authentication that is not
  // registered gives the general message.
  if (auto r = authenticate(rows, ctx, conn, std::nullopt); !r) return r;
  // The new table starts empty; the proof just made concerns the older rehearsal table.
  return createTaskTable(conn, "cookie_persistent_rehearsal_jobs", 47);
}

Result<void> migratePersistentRehearsalPublicScope(const Context& ctx, Database& conn) {
  constexpr std::string_view failure = "独立持久排演旧任务认证失败；升级已取消，请保留备份";
  const MigrationAuthentication& rows = migrationFamilies().tableAuthentication("cookie_persistent_rehearsal_jobs");
  // Proves the rows that were written under version 47 before their table is renamed.
  if (auto r = authenticate(rows, ctx, conn, failure); !r) return r;
  // Each stored job must still have the single internal scope, so the wider form begins with no
  // job of another scope.
  if (auto r = requireScope(conn, "cookie_persistent_rehearsal_jobs", "internal_persistent_cookie_rehearsal",
                            failure);
      !r) {
    return r;
  }
  // The old form is that of version 47, which rebuildTaskTable derives as one less than the number
  // given.
  return rebuildTaskTable(conn, "cookie_persistent_rehearsal_jobs", "persistent_rehearsal_old", 48);
}

Result<void> migrateBatchCookieBackup(const Context& ctx, Database& conn) {
  // The limit of 49 lies below the first link, so only the two rehearsal tables are proved.
  if (auto r = authenticateBatchChain(ctx, conn, 49); !r) return r;
  return createTaskTable(conn, "cookie_batch_backup_jobs", 49);
}

Result<void> migrateBatchCookieCandidate(const Context& ctx, Database& conn) {
  // Raises the limit to 50, which adds the backup table created by the step before.
  if (auto r = authenticateBatchChain(ctx, conn, 50); !r) return r;
  return createTaskTable(conn, "cookie_batch_candidate_jobs", 50);
}

Result<void> migrateBatchCookiePublication(const Context& ctx, Database& conn) {
  // Proves the candidates as well as the backups, then creates the table that step 52 will be the
  // first to prove.
  if (auto r = authenticateBatchChain(ctx, conn, 51); !r) return r;
  return createTaskTable(conn, "cookie_batch_publication_jobs", 51);
}

Result<void> migrateBatchCookieRecovery(const Context& ctx, Database& conn) {
  // The chain now reaches the publications. The recovery table is created right after and is not
  // part of this proof.
  if (auto r = authenticateBatchChain(ctx, conn, 52); !r) return r;
  return createTaskTable(conn, "cookie_batch_recovery_jobs", 52);
}

Result<void> migrateBatchCookieRecoveryResolution(const Context& ctx, Database& conn) {
  // The whole chain runs, including the recovery table that is about to be rebuilt, while it still
  // has the form of version 52.
  if (auto r = authenticateBatchChain(ctx, conn, 53); !r) return r;
  // The indexes go first: they would otherwise travel with the renamed table and keep their
  // names from the new form.
  std::vector<std::string> statements;
  for (const std::string& index : indexNamesAt("cookie_batch_recovery_jobs", 52)) {
    statements.push_back("DROP INDEX " + index);
  }
  statements.push_back("ALTER TABLE cookie_batch_recovery_jobs RENAME TO cookie_batch_recovery_jobs_v52");
  auto created = tableWithIndexes("cookie_batch_recovery_jobs", 53);
  if (!created) return fail(created.error());
  // Here the new indexes are created together with the table and before the copy, which works
  // because the old indexes have been dropped by then.
  for (auto& s : *created) statements.push_back(std::move(s));
  // Reads the renamed table by explicit column names, so it must stay ahead of the drop below.
  statements.push_back("INSERT INTO cookie_batch_recovery_jobs(" + std::string(taskTableColumns) + ") SELECT " +
                       std::string(taskTableColumns) + " FROM cookie_batch_recovery_jobs_v52");
  statements.push_back("DROP TABLE cookie_batch_recovery_jobs_v52");
  return execAll(conn, statements);
}

Result<void> migrateBatchCookieRecoveryGateTasks(const Context& ctx, Database& conn) {
  // Uses the same limit as step 53, so the rebuilt recovery rows are proved again in their new
  // form. The gate table that follows has no link in the chain.
  if (auto r = authenticateBatchChain(ctx, conn, 53); !r) return r;
  return createTaskTable(conn, "cookie_batch_recovery_gate_jobs", 54);
}

// The version is the one to be reached, and the database must already have the form of the version
// before. The steps build on one another, so a caller has to run them in ascending order and stop
// at the first failure. The stamp is the time written into rows that steps 9, 12 and 15 create.
Result<void> runVersionStep(const Context& ctx, Database& conn, int version, std::string_view stamp) {
  std::array<SqlValue, 1> stampArg{std::string(stamp)};
  switch (version) {
    case 2: {
      auto row = conn.queryRow("SELECT sql FROM sqlite_master WHERE name='proxies'");
      const std::string* sql = nullptr;
      // Covers a failed query, an absent table and a value that is not text, all of which leave
      // the pointer null and refuse the step.
      if (row && *row && !(*row)->empty()) sql = std::get_if<std::string>(&(**row)[0]);
      if (sql == nullptr) return stepFailed("无法读取代理数据结构");
      // Adding a column that already exists is an error in SQLite, so the table's text is searched
      // first. The pattern is written without spaces and in lower case to match the normalized
      // text, and its comma ties it to the start of a column definition.
      if (normalizedSchema(*sql).find(",credentialsblob") == std::string::npos) {
        if (auto r = execOr(conn, {"ALTER TABLE proxies ADD COLUMN credentials BLOB"}, "代理凭据结构升级失败"); !r) {
          return r;
        }
      }
      // Runs whether or not the column had to be added. Both tables are in one string, so they
      // share one failure message.
      return execOr(conn,
                    {"CREATE TABLE profile_runtime_versions(profile_id TEXT PRIMARY KEY REFERENCES profiles(id),"
                     "browser_product TEXT NOT NULL,browser_version TEXT NOT NULL,data_format_version INTEGER NOT "
                     "NULL,last_used_at TEXT NOT NULL);"
                     "CREATE TABLE migration_history(version INTEGER PRIMARY KEY,from_version INTEGER NOT NULL,"
                     "applied_at TEXT NOT NULL,backup_id TEXT NOT NULL);"},
                    "数据结构升级失败，事务已取消");
    }
    case 3: {
      constexpr std::string_view message = "任务与运行历史升级失败，事务已取消";
      // Both definitions are looked up before any statement runs, and an absent one is reported
      // like a failed creation.
      auto operations = creation({"operations"}, 3);
      auto runHistory = creation({"run_history"}, 3);
      if (!operations || !runHistory) return stepFailed(message);
      std::vector<std::string> statements = *operations;
      statements.push_back(
          "CREATE TABLE profile_create_requests(request_key TEXT PRIMARY KEY,request_hash TEXT NOT NULL,"
          "profile_id TEXT NOT NULL REFERENCES profiles(id),created_at TEXT NOT NULL);");
      // The run history follows the request table; its indexes come along with it from the
      // versioned schema.
      statements.insert(statements.end(), runHistory->begin(), runHistory->end());
      if (auto r = execOr(conn, statements, message); !r) return r;
      // Copies the existing runs into the new history table, which must exist by now. The runs
      // table itself is kept.
      return execOr(conn,
                    {"INSERT INTO run_history(run_id,profile_id,pid,started_at,stopped_at,exit_reason) "
                     "SELECT run_id,profile_id,pid,started_at,stopped_at,exit_reason FROM runs"},
                    "旧运行记录迁移失败，事务已取消");
    }
    case 4:
      return createOr(conn, {"snapshot_jobs"}, 4, "快照任务结构升级失败，事务已取消");
    case 5:
      // These indexes end in the identifier, which settles the order of profiles that have equal
      // times or names. The name index ignores ASCII case, and a query must compare with the same
      // collation to use it.
      return execOr(conn,
                    {"CREATE INDEX profiles_deleted_created_id ON profiles(deleted_at,created_at DESC,id DESC);",
                     "CREATE INDEX profiles_group_deleted_created_id ON "
                     "profiles(group_id,deleted_at,created_at DESC,id DESC);",
                     "CREATE INDEX profiles_proxy_deleted_created_id ON "
                     "profiles(proxy_id,deleted_at,created_at DESC,id DESC);",
                     "CREATE INDEX profiles_deleted_name_id ON profiles(deleted_at,name COLLATE NOCASE,id);"},
                    "环境查询索引升级失败，事务已取消");
    case 6:
      // An item is identified by its batch and source line, so a line occurs once in a batch. The
      // permitted states differ: a batch may be partial, while a single item may be failed.
      return execOr(
          conn,
          {"CREATE TABLE profile_batches(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,request_hash TEXT NOT "
           "NULL,state TEXT NOT NULL CHECK(state IN "
           "('queued','running','succeeded','partial','cancelled','interrupted')),created_at TEXT NOT "
           "NULL,updated_at TEXT NOT NULL,finished_at TEXT);",
           "CREATE INDEX profile_batches_created ON profile_batches(created_at DESC,id DESC);",
           "CREATE TABLE profile_batch_items(batch_id TEXT NOT NULL REFERENCES profile_batches(id),source_line "
           "INTEGER NOT NULL,input_json TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN "
           "('queued','running','succeeded','failed','cancelled','interrupted')),result_profile_id TEXT "
           "REFERENCES profiles(id),error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT "
           "'',updated_at TEXT NOT NULL,PRIMARY KEY(batch_id,source_line));",
           "CREATE INDEX profile_batch_items_state ON profile_batch_items(batch_id,state,source_line);"},
          "批量任务结构升级失败，事务已取消");
    case 7:
      // The profile of an item has no foreign key, so the database does not tie the item's life to
      // that of the profile. Removing a batch that still has items is refused where foreign keys
      // are enforced.
      return execOr(
          conn,
          {"CREATE TABLE profile_change_batches(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,request_hash "
           "TEXT NOT NULL,patch_json TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN "
           "('queued','running','succeeded','partial','cancelled','interrupted')),created_at TEXT NOT "
           "NULL,updated_at TEXT NOT NULL,finished_at TEXT);",
           "CREATE INDEX profile_change_batches_created ON profile_change_batches(created_at DESC,id DESC);",
           "CREATE TABLE profile_change_items(batch_id TEXT NOT NULL REFERENCES profile_change_batches(id),"
           "source_line INTEGER NOT NULL,profile_id TEXT NOT NULL,expected_updated_at TEXT NOT NULL,name TEXT NOT "
           "NULL,state TEXT NOT NULL CHECK(state IN "
           "('queued','running','succeeded','failed','cancelled','interrupted')),result_updated_at TEXT NOT NULL "
           "DEFAULT '',error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',updated_at TEXT "
           "NOT NULL,PRIMARY KEY(batch_id,source_line));",
           "CREATE INDEX profile_change_items_state ON profile_change_items(batch_id,state,source_line);"},
          "批量修改结构升级失败，事务已取消");
    case 8:
      // The check on id limits the table to one row, and this step inserts none. Deleting the
      // chosen group or proxy clears the reference and keeps the template.
      return execOr(conn,
                    {"CREATE TABLE desktop_create_template(id INTEGER PRIMARY KEY CHECK(id=1),enabled INTEGER NOT "
                     "NULL CHECK(enabled IN (0,1)),group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,proxy_id "
                     "TEXT REFERENCES proxies(id) ON DELETE SET NULL,config_json TEXT NOT NULL,updated_at TEXT NOT "
                     "NULL);"},
                    "桌面新建模板结构升级失败，事务已取消");
    case 9:
      // The tables come first because the backfill inserts into both. Their creation and the
      // backfill report different messages.
      if (auto r = execOr(
              conn,
              {"CREATE TABLE tags(id TEXT PRIMARY KEY,name TEXT NOT NULL UNIQUE,sort_order INTEGER NOT "
               "NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,deleted_at TEXT);",
               "CREATE INDEX tags_active_order ON tags(deleted_at,sort_order,id);",
               "CREATE TABLE profile_tags(profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE "
               "CASCADE,tag_id TEXT NOT NULL REFERENCES tags(id),ordinal INTEGER NOT NULL,PRIMARY "
               "KEY(profile_id,tag_id));",
               "CREATE INDEX profile_tags_tag_profile ON profile_tags(tag_id,profile_id);"},
              "标签结构升级失败，事务已取消");
          !r) {
        return r;
      }
      return backfillTags(conn, stamp);
    case 10:
      if (auto r = execOr(conn,
                          {"CREATE TABLE group_order(group_id TEXT PRIMARY KEY REFERENCES groups(id) ON DELETE "
                           "CASCADE,sort_order INTEGER NOT NULL);",
                           "CREATE INDEX group_order_sort ON group_order(sort_order,group_id);"},
                          "分组排序结构升级失败，事务已取消");
          !r) {
        return r;
      }
      // Positions are spaced by 10, so groups named A, b and C receive 10, 20 and 30, with ASCII
      // case ignored. The identifier orders groups whose names are equal.
      return execOr(conn,
                    {"INSERT INTO group_order(group_id,sort_order)\n"
                     "SELECT id,row_number() OVER (ORDER BY name COLLATE NOCASE,id)*10 FROM groups"},
                    "旧分组顺序迁移失败，事务已取消");
    case 11:
      if (auto r = execOr(conn,
                          {"CREATE TABLE profile_sort(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON "
                           "DELETE CASCADE,sort_order INTEGER NOT NULL);",
                           "CREATE INDEX profile_sort_order ON profile_sort(sort_order,profile_id);"},
                          "环境自定义排序结构升级失败，事务已取消");
          !r) {
        return r;
      }
      // Numbers the profiles from newest to oldest: of three, the newest gets 10 and the oldest
      // 30. Equal creation times are ordered by descending identifier.
      return execOr(conn,
                    {"INSERT INTO profile_sort(profile_id,sort_order)\n"
                     "SELECT id,row_number() OVER (ORDER BY created_at DESC,id DESC)*10 FROM profiles"},
                    "旧环境顺序迁移失败，事务已取消");
    case 12:
      if (auto r = execOr(conn,
                          {"CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT "
                           "NULL,page_size INTEGER NOT NULL,updated_at TEXT NOT NULL);"},
                          "环境列表偏好结构升级失败，事务已取消");
          !r) {
        return r;
      }
      // Creates the single preference row. The later rebuilds only copy what is there, so without
      // this row they would succeed and leave the table empty.
      return executeOr(conn,
                       "INSERT INTO profile_list_preferences(id,sort,page_size,updated_at) "
                       "VALUES(1,'created_desc',50,?)",
                       stampArg, "旧环境列表偏好初始化失败，事务已取消");
    case 13:
      return execOr(conn,
                    {"CREATE TABLE profile_favorites(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE "
                     "CASCADE,created_at TEXT NOT NULL);"},
                    "环境收藏结构升级失败，事务已取消");
    case 14:
      // The foreign key covers batch and line together, matching the primary key of the item
      // table. Deleting an item deletes its patch.
      return execOr(conn,
                    {"CREATE TABLE profile_change_row_patches(batch_id TEXT NOT NULL,source_line INTEGER NOT "
                     "NULL,patch_json TEXT NOT NULL,PRIMARY KEY(batch_id,source_line),FOREIGN "
                     "KEY(batch_id,source_line) REFERENCES profile_change_items(batch_id,source_line) ON DELETE "
                     "CASCADE);"},
                    "逐行修改结构升级失败，事务已取消");
    case 15:
      if (auto r = createOr(conn, {"window_layout_preferences"}, 15, "窗口排列偏好结构升级失败，事务已取消"); !r) {
        return r;
      }
      // Stores the one row with the grid mode and an empty display identifier, for steps 16, 17,
      // 23 and 24 to carry forward.
      return executeOr(conn,
                       "INSERT INTO window_layout_preferences(id,mode,display_id,updated_at) VALUES(1,'grid','',?)",
                       stampArg, "旧窗口排列偏好初始化失败，事务已取消");
    case 16:
      // The two column lists are equal, so the values are copied as they are and only the table's
      // definition changes.
      return rebuildPreferences(conn, 16,
                                {"window_layout_preferences", "id,mode,display_id,updated_at",
                                 "id,mode,display_id,updated_at", "窗口排列偏好升级失败，事务已取消",
                                 "旧窗口排列偏好迁移失败，事务已取消", "旧窗口排列偏好收尾失败，事务已取消"});
    case 17:
      // The three shortcut columns have no source in the old table. Constants fill them: shortcuts
      // off, and one key combination for each of the two actions.
      return rebuildPreferences(
          conn, 17,
          {"window_layout_preferences",
           "id,mode,display_id,shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at",
           "id,mode,display_id,0,'Control+Alt+J','Control+Alt+K',updated_at", "快捷键偏好升级失败，事务已取消",
           "旧窗口排列偏好迁移失败，事务已取消", "旧窗口排列偏好收尾失败，事务已取消"});
    case 18:
      // The existing row receives 'all' as its search field, one of the values that the new check
      // allows.
      return rebuildListPreferences(
          conn,
          "CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size "
          "INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN "
          "('all','name','notes','id','startUrl')),updated_at TEXT NOT NULL);",
          "INSERT INTO profile_list_preferences(id,sort,page_size,search_field,updated_at) SELECT "
          "id,sort,page_size,'all',updated_at FROM profile_list_preferences_old",
          "列表查询偏好升级失败，事务已取消", "旧列表偏好迁移失败，事务已取消");
    case 19:
      // SQLite cannot change a CHECK in place, so allowing one more search field takes a full
      // rebuild. The old values all remain permitted and are copied without conversion.
      if (auto r = rebuildListPreferences(
              conn,
              "CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT "
              "NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN "
              "('all','name','notes','id','startUrl','platformUsername')),updated_at TEXT NOT NULL);",
              "INSERT INTO profile_list_preferences(id,sort,page_size,search_field,updated_at) SELECT "
              "id,sort,page_size,search_field,updated_at FROM profile_list_preferences_old",
              "平台账号查询偏好升级失败，事务已取消", "旧列表偏好迁移失败，事务已取消");
          !r) {
        return r;
      }
      // An index on an expression serves only queries that use the same expression, so a search
      // has to apply lower and json_extract in this form.
      return execOr(conn,
                    {"CREATE INDEX profiles_platform_username ON "
                     "profiles(lower(json_extract(config_json,'$.platformUsername')),deleted_at,id);"},
                    "平台账号查询索引升级失败，事务已取消");
    case 20:
      // The platform comes first, so this index suits searches that name a platform; the index
      // from step 19 covers the user name by itself.
      return execOr(conn,
                    {"CREATE INDEX profiles_platform_account ON "
                     "profiles(lower(json_extract(config_json,'$.platform')),lower(json_extract(config_json,'$."
                     "platformUsername')),deleted_at,id);"},
                    "平台组合查询索引升级失败，事务已取消");
    case 21:
      return execOr(conn,
                    {"CREATE TABLE profile_totp_secrets(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON "
                     "DELETE CASCADE,wrapped_key BLOB NOT NULL,updated_at TEXT NOT NULL);"},
                    "环境验证器凭据结构升级失败，事务已取消");
    case 22:
      return execOr(conn,
                    {"CREATE TABLE profile_batch_totp_keys(batch_id TEXT PRIMARY KEY REFERENCES profile_batches(id) "
                     "ON DELETE CASCADE,wrapped_key BLOB NOT NULL);"},
                    "批量验证器凭据结构升级失败，事务已取消");
    case 23:
      // The existing row gets a diagonal step of 48, while its shortcut settings are copied as
      // stored.
      return rebuildPreferences(
          conn, 23,
          {"window_layout_preferences",
           "id,mode,display_id,diagonal_step,shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at",
           "id,mode,display_id,48,shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at",
           "窗口间距偏好升级失败，事务已取消", "旧窗口排列偏好迁移失败，事务已取消",
           "旧窗口排列偏好收尾失败，事务已取消"});
    case 24:
      // The new layout order starts as 'list'; the diagonal step from version 23 is now copied,
      // not filled with a constant.
      return rebuildPreferences(
          conn, 24,
          {"window_layout_preferences",
           "id,mode,display_id,diagonal_step,layout_order,shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at",
           "id,mode,display_id,diagonal_step,'list',shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at",
           "排列顺序偏好升级失败，事务已取消", "旧排列顺序偏好迁移失败，事务已取消",
           "旧排列顺序偏好收尾失败，事务已取消"});
    case 25:
      // The existing row starts in the 'standard' display mode and keeps its search field.
      return rebuildListPreferences(
          conn,
          "CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size "
          "INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN "
          "('all','name','notes','id','startUrl','platformUsername')),display_mode TEXT NOT NULL "
          "CHECK(display_mode IN ('standard','compact')),updated_at TEXT NOT NULL);",
          "INSERT INTO profile_list_preferences(id,sort,page_size,search_field,display_mode,updated_at) SELECT "
          "id,sort,page_size,search_field,'standard',updated_at FROM profile_list_preferences_old",
          "列表显示偏好升级失败，事务已取消", "旧列表偏好迁移失败，事务已取消");
    case 26:
      // A constant default lets SQLite add the column without a rebuild. The column lands after
      // updated_at, and step 27 keeps it in that last place. The default of 15 sets all four bits
      // of the mask.
      return execOr(conn,
                    {"ALTER TABLE profile_list_preferences ADD COLUMN column_mask INTEGER NOT NULL DEFAULT 15 "
                     "CHECK(column_mask BETWEEN 0 AND 15)"},
                    "列表列配置升级失败，事务已取消");
    case 27: {
      // The rename and the create share one failure, the copy and the drop each their own.
      if (auto r = execOr(conn,
                          {"ALTER TABLE profile_list_preferences RENAME TO profile_list_preferences_old",
                           "CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT "
                           "NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN "
                           "('all','name','notes','id','startUrl','platformUsername')),display_mode TEXT NOT NULL "
                           "CHECK(display_mode IN ('standard','compact')),updated_at TEXT NOT NULL,column_mask "
                           "INTEGER NOT NULL DEFAULT 31 CHECK(column_mask BETWEEN 0 AND 31));"},
                          "时间列配置升级失败，事务已取消");
          !r) {
        return r;
      }
      // Bit 8 of the old mask is copied into the new bit 16, so the new column follows the setting
      // of that older one. A mask of 15 becomes 31, 8 becomes 24 and 7 stays 7, all within the new
      // limit of 31.
      if (auto r = execOr(conn,
                          {"INSERT INTO "
                           "profile_list_preferences(id,sort,page_size,search_field,display_mode,updated_at,column_"
                           "mask) SELECT id,sort,page_size,search_field,display_mode,updated_at,column_mask | "
                           "((column_mask & 8) << 1) FROM profile_list_preferences_old"},
                          "旧时间列偏好迁移失败，事务已取消");
          !r) {
        return r;
      }
      return execOr(conn, {"DROP TABLE profile_list_preferences_old"}, "旧时间列偏好收尾失败，事务已取消");
    }
    case 28:
      if (auto r = execOr(conn,
                          {"CREATE TABLE profile_numbers(number INTEGER PRIMARY KEY AUTOINCREMENT,profile_id TEXT "
                           "NOT NULL UNIQUE REFERENCES profiles(id) ON DELETE CASCADE);"},
                          "环境序号结构升级失败，事务已取消");
          !r) {
        return r;
      }
      // Numbers are given in the order of insertion, so on an empty table the oldest profile gets
      // 1. AUTOINCREMENT keeps the number of a deleted row from being used again.
      return execOr(conn, {"INSERT INTO profile_numbers(profile_id) SELECT id FROM profiles ORDER BY created_at,id"},
                    "旧环境序号回填失败，事务已取消");
    case 29: {
      // The index has its own entry in the versioned schema, so it is looked up by name, without
      // the table it belongs to.
      auto index = definition("run_history_started", 29);
      if (!index) return stepFailed("运行历史日期索引升级失败，事务已取消");
      return execOr(conn, {*index}, "运行历史日期索引升级失败，事务已取消");
    }
    case 30:
      return execOr(conn,
                    {"CREATE TABLE profile_platform_passwords(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON "
                     "DELETE CASCADE,account_key TEXT NOT NULL,wrapped_password BLOB NOT NULL,updated_at TEXT NOT "
                     "NULL);"},
                    "平台密码结构升级失败，事务已取消");
    case 31:
      // The column has no default and may be NULL, so secrets stored before this version have no
      // account key.
      return execOr(conn, {"ALTER TABLE profile_totp_secrets ADD COLUMN account_key TEXT"},
                    "验证器账号绑定结构升级失败，事务已取消");
    case 32:
      return createOr(conn, {"profile_window_memory"}, 32, "窗口位置记忆结构升级失败，事务已取消");
    case 33:
      return createOr(conn, {"cookie_rehearsal_jobs"}, 33, "Cookie 排演任务结构升级失败，事务已取消");
    case 34:
      return createOr(conn, {"cookie_import_jobs"}, 34, "Cookie 导入任务结构升级失败，事务已取消");
    case 35:
      // Without an operation of its own, the step is a plain rebuild when rows exist and takes the
      // shortcut when there are none.
      return cookieImportFormStep(ctx, conn, 35, "Cookie 私有任务协议升级失败，事务已取消", nullptr);
    case 36:
      return cookieImportFormStep(ctx, conn, 36, "Cookie 公开来源结构升级失败，事务已取消", nullptr);
    case 37:
      return cookieImportFormStep(ctx, conn, 37, "Cookie 版本化私有任务结构升级失败，事务已取消", nullptr);
    case 38:
      // Called directly, not through cookieImportFormStep, because it derives data from the rows
      // and has to end in the form of version 38.
      return migrateCookieImportBackupStateV2(ctx, conn);
    case 39:
      // The message given here covers the path for an empty table; with rows present, the
      // operation reports its own failure.
      return cookieImportFormStep(ctx, conn, 39, "Cookie v2 候选决定结构升级失败，事务已取消",
                                  migrateCookieImportDecisionV2);
    case 40:
      return cookieImportFormStep(ctx, conn, 40, "Cookie v2 正式提交结构升级失败，事务已取消",
                                  migrateCookieImportPublicationV2);
    case 41:
      return cookieImportFormStep(ctx, conn, 41, "Cookie v2 私有 worker 结构升级失败，事务已取消",
                                  migrateCookieImportWorkerV2);
    case 42:
      return cookieImportFormStep(ctx, conn, 42, "Cookie v2 公开接口结构升级失败，事务已取消",
                                  migrateCookieImportPublicV2);
    case 43:
      // The table starts without public_scope, which step 44 adds after proving the rows.
      return createOr(conn, {"cookie_export_jobs"}, 43, "Cookie导出任务结构升级失败，事务已取消");
    case 44:
      return migrateCookieExportPublicScope(ctx, conn);
    case 45:
      return createOr(conn, {"cookie_json_rehearsal_jobs"}, 45, "独立 Cookie v2 排演任务结构升级失败，事务已取消");
    case 46:
      return migrateCookieRehearsalV2PublicScope(ctx, conn);
    case 47:
      return migratePersistentRehearsal(ctx, conn);
    case 48:
      return migratePersistentRehearsalPublicScope(ctx, conn);
    case 49:
      return migrateBatchCookieBackup(ctx, conn);
    case 50:
      return migrateBatchCookieCandidate(ctx, conn);
    case 51:
      return migrateBatchCookiePublication(ctx, conn);
    case 52:
      return migrateBatchCookieRecovery(ctx, conn);
    case 53:
      return migrateBatchCookieRecoveryResolution(ctx, conn);
    case 54:
      return migrateBatchCookieRecoveryGateTasks(ctx, conn);
    case 56:
      return createOr(conn, {"proxy_imports"}, 56, "代理批次结构升级失败，原数据保持");
    case 57:
      // Both tables are gathered before the first is created, and they share one failure message.
      return createOr(conn, {"proxy_metadata", "proxy_tags"}, 57, "代理备注标签结构升级失败，原数据保持");
    case 55:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63:
      // These versions changed what records may hold, not the schema; the migration's data
      // checks refuse the members that older versions did not define.
      return {};
    default:
      // Reached for numbers below 2 or above 63. A new version therefore needs a case of its own,
      // even if its schema does not change.
      return fail("no schema version step " + std::to_string(version));
  }
}

}  // namespace halvestra
