/*
 * Holds the schema catalogue to hand-written expectations and lets SQLite confirm that the
 * statements run. The lookup tests walk neighbouring versions and compare them, so an object that
 * appears, vanishes or changes at the wrong version shows up as a difference. The database tests
 * execute definitions in newly opened databases and look at the outcome. The tests share no state,
 * but their literal tables have to agree with each other: a new schema version usually means
 * editing several of them together.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "core/sqlite.h"

namespace halvestra {
namespace {

// Sorting into a set is what std::includes and std::set_difference need, as both require ordered
// ranges. Creation order is lost here, so it has to be tested separately.
std::set<std::string> namesAt(int version) {
  auto v = objectNamesAt(version);
  return {v.begin(), v.end()};
}

// Splits at whitespace, so a name listed twice collapses into one and is not noticed.
std::set<std::string> words(const std::string& list) {
  std::istringstream in(list);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

TEST(Schema, CurrentVersionHolds43TablesAnd59Indexes) {
  int tables = 0, indexes = 0;
  for (const auto& o : schemaObjects()) {
    (o.kind == SchemaObjectKind::Table ? tables : indexes)++;
  }
  EXPECT_EQ(tables, 43);
  EXPECT_EQ(indexes, 59);
  // 43 + 59 = 102. The sum matches only because every object in the catalogue still exists at the
  // current version; one that was dropped earlier would be counted above but have no statement
  // here.
  EXPECT_EQ(schemaStatements(currentSchemaVersion).size(), 102u);
}

// The objects that each version adds; a version not named adds none.
TEST(Schema, ObjectsAppearAtTheirVersion) {
  const std::map<int, std::string> added = {
      {1, "groups proxies profiles profiles_group_deleted profiles_deleted settings audit audit_created runs"},
      {2, "profile_runtime_versions migration_history"},
      {3, "operations operations_profile_created operations_state_created profile_create_requests run_history run_history_profile_started"},
      {4, "snapshot_jobs snapshot_jobs_profile_created snapshot_jobs_state_created"},
      {5, "profiles_deleted_created_id profiles_group_deleted_created_id profiles_proxy_deleted_created_id profiles_deleted_name_id"},
      {6, "profile_batches profile_batches_created profile_batch_items profile_batch_items_state"},
      {7, "profile_change_batches profile_change_batches_created profile_change_items profile_change_items_state"},
      {8, "desktop_create_template"},
      {9, "tags tags_active_order profile_tags profile_tags_tag_profile"},
      {10, "group_order group_order_sort"},
      {11, "profile_sort profile_sort_order"},
      {12, "profile_list_preferences"},
      {13, "profile_favorites"},
      {14, "profile_change_row_patches"},
      {15, "window_layout_preferences"},
      {19, "profiles_platform_username"},
      {20, "profiles_platform_account"},
      {21, "profile_totp_secrets"},
      {22, "profile_batch_totp_keys"},
      {28, "profile_numbers"},
      {29, "run_history_started"},
      {30, "profile_platform_passwords"},
      {32, "profile_window_memory"},
      {33, "cookie_rehearsal_jobs cookie_rehearsal_jobs_created cookie_rehearsal_jobs_profile_created cookie_rehearsal_jobs_active"},
      {34, "cookie_import_jobs cookie_import_jobs_created cookie_import_jobs_profile_created cookie_import_jobs_recovery cookie_import_jobs_publication cookie_import_jobs_active"},
      {36, "cookie_import_jobs_scope_created cookie_import_jobs_scope_profile_created"},
      {39, "cookie_import_jobs_candidate_identity"},
      {43, "cookie_export_jobs cookie_export_jobs_profile_created cookie_export_jobs_state cookie_export_jobs_active"},
      {44, "cookie_export_jobs_scope_created cookie_export_jobs_scope_profile_created"},
      {45, "cookie_json_rehearsal_jobs cookie_json_rehearsal_jobs_profile cookie_json_rehearsal_jobs_active"},
      {46, "cookie_json_rehearsal_jobs_scope_created cookie_json_rehearsal_jobs_scope_profile"},
      {47, "cookie_persistent_rehearsal_jobs cookie_persistent_rehearsal_profile cookie_persistent_rehearsal_active"},
      {48, "cookie_persistent_rehearsal_scope_created cookie_persistent_rehearsal_scope_profile"},
      {49, "cookie_batch_backup_jobs cookie_batch_backup_history cookie_batch_backup_active"},
      {50, "cookie_batch_candidate_jobs cookie_batch_candidate_history cookie_batch_candidate_active"},
      {51, "cookie_batch_publication_jobs cookie_batch_publication_history cookie_batch_publication_active"},
      {52, "cookie_batch_recovery_jobs cookie_batch_recovery_history cookie_batch_recovery_active"},
      {54, "cookie_batch_recovery_gate_jobs cookie_batch_recovery_gate_history cookie_batch_recovery_gate_active"},
      {56, "proxy_imports proxy_imports_created"},
      {57, "proxy_metadata proxy_tags proxy_tags_tag_proxy"},
  };
  // 0 and 64 lie just outside the valid range. The empty result for 0 also serves the loop below:
  // version 1 is compared with nothing, so all nine of its names count as added.
  EXPECT_TRUE(objectNamesAt(0).empty());
  EXPECT_TRUE(objectNamesAt(64).empty());
  for (int v = 1; v <= currentSchemaVersion; ++v) {
    std::set<std::string> before = namesAt(v - 1), now = namesAt(v), diff;
    // The difference below sees only additions, so this check is needed to catch an object that
    // disappears between two versions.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end())) << v;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::inserter(diff, diff.end()));
    auto it = added.find(v);
    // A version missing from the map must add nothing. Version 16, for example, only redefines a
    // table, so its difference has to be empty.
    EXPECT_EQ(diff, it == added.end() ? std::set<std::string>{} : words(it->second)) << "version " << v;
  }
}

// Only these objects change their definition after they appear, at exactly these versions.
TEST(Schema, RedefinitionsHappenAtTheirVersions) {
  const std::map<std::string, std::set<int>> redefined = {
      {"profile_list_preferences", {18, 19, 25, 26, 27}},
      {"window_layout_preferences", {16, 17, 23, 24}},
      {"profile_totp_secrets", {31}},
      {"cookie_import_jobs", {35, 36, 37, 38, 39, 40, 41, 42}},
      {"cookie_export_jobs", {44}},
      {"cookie_json_rehearsal_jobs", {46}},
      {"cookie_persistent_rehearsal_jobs", {48}},
      {"cookie_batch_recovery_jobs", {53}},
  };
  for (const auto& o : schemaObjects()) {
    std::set<int> changes;
    // Starts one past the first version, because comparing the first definition with the nullopt
    // before it would count as a change. cookie_export_jobs appears at 43, so its loop begins at
    // 44 and finds just that one.
    for (int v = o.firstVersion + 1; v <= currentSchemaVersion; ++v) {
      // Compares the exact text, so even a change of whitespace counts as a redefinition.
      if (definitionAt(o.name, v) != definitionAt(o.name, v - 1)) changes.insert(v);
    }
    auto it = redefined.find(o.name);
    EXPECT_EQ(changes, it == redefined.end() ? std::set<int>{} : it->second) << o.name;
  }
}

// Returns -1 when the query fails, a value that no expected count can equal. A table that does not
// exist gives 0 instead, since count(*) still returns a row. The name is pasted into the SQL text,
// so pass only plain literal names.
std::int64_t columnCount(Database& db, const std::string& table) {
  auto rows = db.query("SELECT count(*) FROM pragma_table_info('" + table + "')");
  return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// The derived definitions give the tables the column counts that their upgrades copy.
TEST(Schema, DerivedTablesHaveTheirColumns) {
  struct Case {
    std::string table;
    int version;
    std::int64_t columns;
  };
  // cookie_import_jobs grows from 19 columns to 32 by version 40. Versions 41 and 42 change its
  // definition but not its column count, which is why the text checks after the loop are needed.
  const Case cases[] = {
      {"cookie_import_jobs", 34, 19}, {"cookie_import_jobs", 35, 24}, {"cookie_import_jobs", 36, 25},
      {"cookie_import_jobs", 37, 26}, {"cookie_import_jobs", 38, 28}, {"cookie_import_jobs", 39, 31},
      {"cookie_import_jobs", 40, 32}, {"cookie_import_jobs", 41, 32}, {"cookie_import_jobs", 42, 32},
      {"cookie_export_jobs", 43, 7},  {"cookie_export_jobs", 44, 8},
      {"cookie_json_rehearsal_jobs", 46, 8}, {"cookie_persistent_rehearsal_jobs", 48, 8},
      {"cookie_batch_recovery_jobs", 53, 8}, {"cookie_batch_recovery_gate_jobs", 54, 8},
  };
  for (const Case& c : cases) {
    // Each case needs its own database because table names recur: a second CREATE TABLE would fail
    // or, with IF NOT EXISTS, keep the earlier columns.
    auto db = Database::open("file::memory:");
    ASSERT_TRUE(db.has_value());
    auto sql = definitionAt(c.table, c.version);
    ASSERT_TRUE(sql.has_value()) << c.table << " " << c.version;
    ASSERT_TRUE((*db)->exec(*sql)) << c.table << " " << c.version;
    EXPECT_EQ(columnCount(**db, c.table), c.columns) << c.table << " " << c.version;
  }
  // The later import forms widen the version-2 scope everywhere and admit the no-op end.
  const std::string v41 = *definitionAt("cookie_import_jobs", 41);
  const std::string v42 = *definitionAt("cookie_import_jobs", 42);
  EXPECT_NE(v41.find("public_scope='internal_v2' AND state='no_op' AND stage='no_op'"), std::string::npos);
  EXPECT_EQ(v42.find("public_scope='internal_v2'"), std::string::npos);
  // Resumes one character after each match, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  auto occurrences = [](const std::string& text, std::string_view what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  };
  // Every single-scope condition of version 41 must have become a two-scope condition in 42, one
  // for one. Together with the absence check above, this catches a condition that was dropped
  // rather than widened.
  EXPECT_EQ(occurrences(v42, "public_scope IN ('internal_v2','local_api_v2')"),
            occurrences(v41, "public_scope='internal_v2'"));
  // More than one occurrence is required, so that the equality above shows the widening went
  // beyond the first match.
  EXPECT_GT(occurrences(v41, "public_scope='internal_v2'"), 1);
  EXPECT_NE(definitionAt("cookie_batch_recovery_jobs", 53)->find("'cleanup_pending','resolved'))"),
            std::string::npos);
}

TEST(Schema, NewDatabaseBatchOrder) {
  std::vector<std::string> tables;
  std::set<std::string> created;
  for (const auto& o : schemaObjects()) {
    if (o.kind == SchemaObjectKind::Table) {
      tables.push_back(o.name);
    } else {
      // The name is inserted only after this check, so an index passes only if its table came
      // earlier in the list.
      EXPECT_TRUE(created.count(o.table)) << o.name << " before its table";
    }
    created.insert(o.name);
  }
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(tables.front(), "groups");
  const std::vector<std::string> lastTables = {
      "cookie_import_jobs", "cookie_export_jobs", "cookie_json_rehearsal_jobs",
      "cookie_persistent_rehearsal_jobs", "cookie_batch_backup_jobs", "cookie_batch_candidate_jobs",
      "cookie_batch_publication_jobs", "cookie_batch_recovery_jobs", "cookie_batch_recovery_gate_jobs",
      "proxy_imports", "proxy_metadata", "proxy_tags"};
  // Must stop the test on failure, because tables.end() - lastTables.size() would otherwise point
  // before the beginning.
  ASSERT_GE(tables.size(), lastTables.size());
  EXPECT_EQ(std::vector<std::string>(tables.end() - lastTables.size(), tables.end()), lastTables);
  // Adding on the left avoids an unsigned subtraction that could wrap. With 43 tables and 12 in
  // the tail, i runs from 0 to 30.
  for (std::size_t i = 0; i + lastTables.size() < tables.size(); ++i) {
    auto info = std::find_if(schemaObjects().begin(), schemaObjects().end(),
                             [&](const auto& o) { return o.name == tables[i]; });
    // The tail begins with cookie_import_jobs, which appears at 34, so a table introduced later
    // than 33 must not stand ahead of it. The search always finds an entry, as the names come from
    // the same list.
    EXPECT_LE(info->firstVersion, 33) << tables[i];
  }

  // Every table and index after its own; indexes of a table directly follow it.
  std::string previousTable;
  for (const auto& o : schemaObjects()) {
    // Stricter than the check in the first loop: an index must follow its own table with no other
    // table in between.
    if (o.kind == SchemaObjectKind::Table) previousTable = o.name;
    else EXPECT_EQ(o.table, previousTable) << o.name;
  }

  auto db = Database::open("file::memory:");
  ASSERT_TRUE(db.has_value());
  // Running the whole batch also tests the indexes against their tables, since SQLite rejects a
  // CREATE INDEX whose table or columns do not exist.
  auto r = (*db)->exec(newDatabaseSchemaBatch());
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(Schema, LookupsOutsideTheVersionRange) {
  EXPECT_FALSE(definitionAt("groups", 0).has_value());
  EXPECT_FALSE(definitionAt("groups", 64).has_value());
  EXPECT_FALSE(definitionAt("proxy_tags", 56).has_value());
  EXPECT_TRUE(definitionAt("proxy_tags", 57).has_value());
  EXPECT_FALSE(definitionAt("no_such_table", 63).has_value());
  EXPECT_TRUE(schemaStatements(0).empty());
  // Version 35 falls between two additions: the five indexes from 34 exist, while those added at
  // 36 and 39 must not be listed yet. Comparing vectors also fixes the creation order. The extra
  // parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(indexNamesAt("cookie_import_jobs", 35),
            (std::vector<std::string>{"cookie_import_jobs_created", "cookie_import_jobs_profile_created",
                                      "cookie_import_jobs_recovery", "cookie_import_jobs_publication",
                                      "cookie_import_jobs_active"}));
}

}  // namespace
}  // namespace halvestra
