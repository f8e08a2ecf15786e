/*
 * Holds the SQL text of the database's tables and indexes for each schema version and answers
 * which of them exist at a given version. One function builds the list once, in creation order;
 * each entry carries one or more definitions, each valid from its version until the next. Several
 * tables get their later forms by replacing fragments in the form before, so a change to an early
 * text runs through to the later ones. The query functions at the end walk this shared list, pick
 * the definition that applies, and leave out what does not exist yet.
 */
#include "core/schema.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace halvestra {

namespace {

// One CREATE statement and the first version it applies to. The last definition of an object has
// no upper end and holds up to the current version.
struct Definition {
  int fromVersion;  // valid from this version up to the next definition's version
  std::string sql;
};

// Tables may have several definitions, while an index has the single one it was introduced with,
// because addIndex takes just one text.
struct SchemaObject {
  SchemaObjectInfo info;
  std::vector<Definition> definitions;  // ascending; the first one's version is firstVersion
};

// A fragment that is not where the definitions expect it means the literals below were
// edited inconsistently; no schema could be trusted then, so stop at once.
[[noreturn]] void missingFragment(std::string_view fragment) {
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf expects as an int.
  std::fprintf(stderr, "schema definition fragment not found: %.*s\n",
               static_cast<int>(fragment.size()), fragment.data());
  std::abort();
}

// Changes the first occurrence and leaves later ones as they are, so the fragment must be long
// enough to hit the intended place first. A fragment that does not occur ends the process.
std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  if (pos == std::string::npos) missingFragment(from);
  text.replace(pos, from.size(), to);
  return text;
}

// Copies the text piece by piece into a new string. The search goes on behind each match in the
// source text, so replacement text is not searched again, even if it contains the fragment. The
// fragment must not be empty, because start would then stand still and the loop would not end.
std::string replaceEvery(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  bool found = false;
  while (true) {
    auto pos = text.find(from, start);
    if (pos == std::string::npos) break;
    found = true;
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  // An edit that changed nothing would silently leave the later version with the earlier form, so
  // no match counts as a broken definition.
  if (!found) missingFragment(from);
  out.append(text, start, std::string::npos);
  return out;
}

// Puts a line break between the parts but none after the last. These breaks become part of the SQL
// text, so splitting the lines differently changes the definition's text although SQLite reads it
// the same.
std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

// The state lists are bare, without brackets, because taskTable puts them inside state IN (...).
// Their order and spacing end up in the definition's text.
constexpr std::string_view kSevenStates =
    "'queued','running','cancelling','succeeded','cancelled','failed','cleanup_pending'";
// Has no 'succeeded'. The version 53 edit of the recovery table searches for the last two entries
// of this list, so they must stay at the end and in this order.
constexpr std::string_view kRecoveryStates =
    "'queued','running','cancelling','cancelled','failed','cleanup_pending'";
// The recovery list with 'resolved' added at the end, which is the same list that the recovery
// table reaches at version 53.
constexpr std::string_view kGateStates =
    "'queued','running','cancelling','cancelled','failed','cleanup_pending','resolved'";

// The shape that the protected task tables share: eight columns, with the table's own list of
// states and its scope condition.
std::string taskTable(std::string_view table, std::string_view states, std::string_view scope) {
  // The arguments go into the SQL unquoted and unchecked, so they have to be complete SQL pieces:
  // for example scope='x' with its quotes as the scope condition.
  std::string sql = "CREATE TABLE ";
  sql += table;
  sql += "(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,"
         "profile_id TEXT NOT NULL REFERENCES profiles(id),state TEXT NOT NULL CHECK(state IN (";
  sql += states;
  sql += ")),created_at TEXT NOT NULL,updated_at TEXT NOT NULL,receipt BLOB NOT NULL,"
         "scope TEXT NOT NULL CHECK(";
  // The condition is followed directly by the closing brackets, without spaces; a later edit that
  // searches for CHECK(scope=...) depends on exactly this spelling.
  sql += scope;
  sql += "))";
  return sql;
}

// The unique index of a task table that allows one unfinished task per profile.
std::string activeIndex(std::string_view index, std::string_view table) {
  // Rows in other states are not in this partial index, so a profile may have many finished tasks.
  // A task in cleanup_pending still counts as unfinished and blocks the next one for its profile.
  std::string sql = "CREATE UNIQUE INDEX ";
  sql += index;
  sql += " ON ";
  sql += table;
  sql += "(profile_id) WHERE state IN ('queued','running','cancelling','cleanup_pending')";
  return sql;
}

// The order of the calls below is the order in which the statements are later given out. An index
// has to come after its table, because SQLite refuses CREATE INDEX on a table that does not exist,
// while a REFERENCES clause may name a table created later. A new form of a table goes in as a
// further definition with its own version, since altering an existing text changes what older
// versions are expected to look like.
std::vector<SchemaObject> buildSchemaObjects() {
  std::vector<SchemaObject> objects;
  // Needs at least one definition, in ascending order of version, because the first one sets the
  // version at which the table appears. A table's entry names itself as its table.
  auto addTable = [&](std::string name, std::vector<Definition> defs) {
    // Read before the list is moved away in the next statement.
    int first = defs.front().fromVersion;
    objects.push_back({{name, SchemaObjectKind::Table, name, first}, std::move(defs)});
  };
  // The same version serves as the entry's first version and as that of its single definition, so
  // the two cannot differ.
  auto addIndex = [&](std::string name, std::string table, int first, std::string sql) {
    objects.push_back({{std::move(name), SchemaObjectKind::Index, std::move(table), first},
                       {{first, std::move(sql)}}});
  };

  // The objects that exist from versions 1 to 33, starting with groups; then the task tables
  // in the order in which they were introduced, and the proxy tables last.
  addTable("groups", {
      {1, R"sql(CREATE TABLE groups(id TEXT PRIMARY KEY,name TEXT NOT NULL UNIQUE COLLATE NOCASE,color TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL))sql"},
  });
  addTable("proxies", {
      {1, R"sql(CREATE TABLE proxies(id TEXT PRIMARY KEY,name TEXT NOT NULL,scheme TEXT NOT NULL,host TEXT NOT NULL,port INTEGER NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,credentials BLOB))sql"},
  });
  // Deleting a group clears group_id in its profiles. proxy_id has no such action, so with foreign
  // keys enforced a proxy that a profile still uses cannot be deleted.
  addTable("profiles", {
      {1, R"sql(CREATE TABLE profiles(id TEXT PRIMARY KEY,name TEXT NOT NULL,group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,proxy_id TEXT REFERENCES proxies(id),config_json TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,deleted_at TEXT))sql"},
  });
  addIndex("profiles_group_deleted", "profiles", 1, R"sql(CREATE INDEX profiles_group_deleted ON profiles(group_id,deleted_at))sql");
  addIndex("profiles_deleted", "profiles", 1, R"sql(CREATE INDEX profiles_deleted ON profiles(deleted_at))sql");
  // The id at the end breaks ties between rows with the same created_at, which gives a total order
  // that paging can rely on. Both columns run downwards, so a newest-first list can be read
  // without sorting.
  addIndex("profiles_deleted_created_id", "profiles", 5, R"sql(CREATE INDEX profiles_deleted_created_id ON profiles(deleted_at,created_at DESC,id DESC))sql");
  addIndex("profiles_group_deleted_created_id", "profiles", 5, R"sql(CREATE INDEX profiles_group_deleted_created_id ON profiles(group_id,deleted_at,created_at DESC,id DESC))sql");
  addIndex("profiles_proxy_deleted_created_id", "profiles", 5, R"sql(CREATE INDEX profiles_proxy_deleted_created_id ON profiles(proxy_id,deleted_at,created_at DESC,id DESC))sql");
  // SQLite can use this index for ordering by name only when the query sorts with NOCASE as well.
  addIndex("profiles_deleted_name_id", "profiles", 5, R"sql(CREATE INDEX profiles_deleted_name_id ON profiles(deleted_at,name COLLATE NOCASE,id))sql");
  // An index on an expression: SQLite considers it only for queries that write the same
  // expression. It is also computed on every write to the table, so from this version on a
  // config_json that is not valid JSON makes the write fail. lower() folds ASCII letters alone.
  addIndex("profiles_platform_username", "profiles", 19, R"sql(CREATE INDEX profiles_platform_username ON profiles(lower(json_extract(config_json,'$.platformUsername')),deleted_at,id))sql");
  // Platform comes before user name, so this index serves a search by platform alone or by both; a
  // search by user name alone is served by the index above.
  addIndex("profiles_platform_account", "profiles", 20, R"sql(CREATE INDEX profiles_platform_account ON profiles(lower(json_extract(config_json,'$.platform')),lower(json_extract(config_json,'$.platformUsername')),deleted_at,id))sql");
  // CHECK(id=1) on the primary key limits the table to one row, so the whole settings record is a
  // single JSON text.
  addTable("settings", {
      {1, R"sql(CREATE TABLE settings(id INTEGER PRIMARY KEY CHECK(id=1),config_json TEXT NOT NULL))sql"},
  });
  // AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one, so ids keep
  // rising in order of insertion.
  addTable("audit", {
      {1, R"sql(CREATE TABLE audit(id INTEGER PRIMARY KEY AUTOINCREMENT,action TEXT NOT NULL,entity_type TEXT NOT NULL,entity_id TEXT NOT NULL,created_at TEXT NOT NULL,detail TEXT NOT NULL))sql"},
  });
  addIndex("audit_created", "audit", 1, R"sql(CREATE INDEX audit_created ON audit(created_at))sql");
  // The profile is the primary key, so there is one row per profile and a new run has to replace
  // it. Past runs can be kept in run_history, which is keyed by run_id.
  addTable("runs", {
      {1, R"sql(CREATE TABLE runs(profile_id TEXT PRIMARY KEY REFERENCES profiles(id),pid INTEGER NOT NULL,run_id TEXT NOT NULL,started_at TEXT NOT NULL,stopped_at TEXT,exit_reason TEXT NOT NULL DEFAULT ''))sql"},
  });
  addTable("profile_runtime_versions", {
      {2, R"sql(CREATE TABLE profile_runtime_versions(profile_id TEXT PRIMARY KEY REFERENCES profiles(id),browser_product TEXT NOT NULL,browser_version TEXT NOT NULL,data_format_version INTEGER NOT NULL,last_used_at TEXT NOT NULL))sql"},
  });
  // version is the primary key, so a second row for the same target version is refused.
  addTable("migration_history", {
      {2, R"sql(CREATE TABLE migration_history(version INTEGER PRIMARY KEY,from_version INTEGER NOT NULL,applied_at TEXT NOT NULL,backup_id TEXT NOT NULL))sql"},
  });
  // The unique request_key stops a repeated request from creating a second operation.
  // result_profile_id has no REFERENCES clause, so the database does not check that this profile
  // exists.
  addTable("operations", {
      {3, R"sql(CREATE TABLE operations(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,kind TEXT NOT NULL CHECK(kind IN ('start','stop','clone')),profile_id TEXT NOT NULL REFERENCES profiles(id),state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','failed','cancelled','interrupted','needs_attention')),stage TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT,result_profile_id TEXT,error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT ''))sql"},
  });
  addIndex("operations_profile_created", "operations", 3, R"sql(CREATE INDEX operations_profile_created ON operations(profile_id,created_at))sql");
  addIndex("operations_state_created", "operations", 3, R"sql(CREATE INDEX operations_state_created ON operations(state,created_at))sql");
  // The hash stored beside the key makes it possible to tell a repeat of the same request from
  // another request that uses the same key.
  addTable("profile_create_requests", {
      {3, R"sql(CREATE TABLE profile_create_requests(request_key TEXT PRIMARY KEY,request_hash TEXT NOT NULL,profile_id TEXT NOT NULL REFERENCES profiles(id),created_at TEXT NOT NULL))sql"},
  });
  // operation_id may be NULL, so a run can be recorded without an operation behind it.
  addTable("run_history", {
      {3, R"sql(CREATE TABLE run_history(run_id TEXT PRIMARY KEY,profile_id TEXT NOT NULL REFERENCES profiles(id),operation_id TEXT REFERENCES operations(id),pid INTEGER NOT NULL,started_at TEXT NOT NULL,stopped_at TEXT,exit_reason TEXT NOT NULL DEFAULT ''))sql"},
  });
  addIndex("run_history_profile_started", "run_history", 3, R"sql(CREATE INDEX run_history_profile_started ON run_history(profile_id,started_at))sql");
  // Listed beside its table, although the table dates from version 3 and this index from 29. Asked
  // for version 28, the query functions return the table without it.
  addIndex("run_history_started", "run_history", 29, R"sql(CREATE INDEX run_history_started ON run_history(started_at))sql");
  // Snapshot ids that do not apply are stored as an empty string and not as NULL, while
  // finished_at stays NULL until it is set. Queries have to test the two differently.
  addTable("snapshot_jobs", {
      {4, R"sql(CREATE TABLE snapshot_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,kind TEXT NOT NULL CHECK(kind IN ('snapshot','restore')),profile_id TEXT NOT NULL REFERENCES profiles(id),target_snapshot_id TEXT NOT NULL DEFAULT '',state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','failed','interrupted')),stage TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT,result_snapshot_id TEXT NOT NULL DEFAULT '',before_snapshot_id TEXT NOT NULL DEFAULT '',error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT ''))sql"},
  });
  addIndex("snapshot_jobs_profile_created", "snapshot_jobs", 4, R"sql(CREATE INDEX snapshot_jobs_profile_created ON snapshot_jobs(profile_id,created_at))sql");
  addIndex("snapshot_jobs_state_created", "snapshot_jobs", 4, R"sql(CREATE INDEX snapshot_jobs_state_created ON snapshot_jobs(state,created_at))sql");
  addTable("profile_batches", {
      {6, R"sql(CREATE TABLE profile_batches(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,request_hash TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','partial','cancelled','interrupted')),created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT))sql"},
  });
  addIndex("profile_batches_created", "profile_batches", 6, R"sql(CREATE INDEX profile_batches_created ON profile_batches(created_at DESC,id DESC))sql");
  // A row is identified by its batch and source line, so one batch cannot hold the same line
  // twice. result_profile_id stays NULL until a profile has been made for the row.
  addTable("profile_batch_items", {
      {6, R"sql(CREATE TABLE profile_batch_items(batch_id TEXT NOT NULL REFERENCES profile_batches(id),source_line INTEGER NOT NULL,input_json TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','failed','cancelled','interrupted')),result_profile_id TEXT REFERENCES profiles(id),error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',updated_at TEXT NOT NULL,PRIMARY KEY(batch_id,source_line)))sql"},
  });
  addIndex("profile_batch_items_state", "profile_batch_items", 6, R"sql(CREATE INDEX profile_batch_items_state ON profile_batch_items(batch_id,state,source_line))sql");
  // patch_json here belongs to the batch as a whole; patches for single rows have a table of their
  // own from version 14.
  addTable("profile_change_batches", {
      {7, R"sql(CREATE TABLE profile_change_batches(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,request_hash TEXT NOT NULL,patch_json TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','partial','cancelled','interrupted')),created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT))sql"},
  });
  addIndex("profile_change_batches_created", "profile_change_batches", 7, R"sql(CREATE INDEX profile_change_batches_created ON profile_change_batches(created_at DESC,id DESC))sql");
  // profile_id has no REFERENCES clause, so an item can name a profile that does not exist, and
  // deleting a profile does not touch its items. expected_updated_at gives a writer the value to
  // compare before changing the profile.
  addTable("profile_change_items", {
      {7, R"sql(CREATE TABLE profile_change_items(batch_id TEXT NOT NULL REFERENCES profile_change_batches(id),source_line INTEGER NOT NULL,profile_id TEXT NOT NULL,expected_updated_at TEXT NOT NULL,name TEXT NOT NULL,state TEXT NOT NULL CHECK(state IN ('queued','running','succeeded','failed','cancelled','interrupted')),result_updated_at TEXT NOT NULL DEFAULT '',error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',updated_at TEXT NOT NULL,PRIMARY KEY(batch_id,source_line)))sql"},
  });
  addIndex("profile_change_items_state", "profile_change_items", 7, R"sql(CREATE INDEX profile_change_items_state ON profile_change_items(batch_id,state,source_line))sql");
  // Deleting a proxy clears it here, so the template does not hold a proxy back as a row in
  // profiles does.
  addTable("desktop_create_template", {
      {8, R"sql(CREATE TABLE desktop_create_template(id INTEGER PRIMARY KEY CHECK(id=1),enabled INTEGER NOT NULL CHECK(enabled IN (0,1)),group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,proxy_id TEXT REFERENCES proxies(id) ON DELETE SET NULL,config_json TEXT NOT NULL,updated_at TEXT NOT NULL))sql"},
  });
  // The unique name also covers rows whose deleted_at is set, so a tag marked as deleted still
  // occupies its name. Unlike group names, tag names differ by case: A and a can both exist.
  addTable("tags", {
      {9, R"sql(CREATE TABLE tags(id TEXT PRIMARY KEY,name TEXT NOT NULL UNIQUE,sort_order INTEGER NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,deleted_at TEXT))sql"},
  });
  addIndex("tags_active_order", "tags", 9, R"sql(CREATE INDEX tags_active_order ON tags(deleted_at,sort_order,id))sql");
  // Removing a profile removes its links, but tag_id has no delete action, so with foreign keys
  // enforced a tag still in use cannot be removed from tags.
  addTable("profile_tags", {
      {9, R"sql(CREATE TABLE profile_tags(profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,tag_id TEXT NOT NULL REFERENCES tags(id),ordinal INTEGER NOT NULL,PRIMARY KEY(profile_id,tag_id)))sql"},
  });
  addIndex("profile_tags_tag_profile", "profile_tags", 9, R"sql(CREATE INDEX profile_tags_tag_profile ON profile_tags(tag_id,profile_id))sql");
  // The order is kept outside the groups table, so a group can exist without a position and a join
  // has to allow for that.
  addTable("group_order", {
      {10, R"sql(CREATE TABLE group_order(group_id TEXT PRIMARY KEY REFERENCES groups(id) ON DELETE CASCADE,sort_order INTEGER NOT NULL))sql"},
  });
  addIndex("group_order_sort", "group_order", 10, R"sql(CREATE INDEX group_order_sort ON group_order(sort_order,group_id))sql");
  addTable("profile_sort", {
      {11, R"sql(CREATE TABLE profile_sort(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,sort_order INTEGER NOT NULL))sql"},
  });
  addIndex("profile_sort_order", "profile_sort", 11, R"sql(CREATE INDEX profile_sort_order ON profile_sort(sort_order,profile_id))sql");
  // Versions between two entries use the earlier one: version 22 gets the text of 19. From 26 to
  // 27 column_mask grows from four bits to five, and the default moves from 15 to 31, so it still
  // has all bits set. column_mask stands after updated_at, whereas display_mode stands before it;
  // inserts should therefore name their columns.
  addTable("profile_list_preferences", {
      {12, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,updated_at TEXT NOT NULL))sql"},
      {18, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN ('all','name','notes','id','startUrl')),updated_at TEXT NOT NULL))sql"},
      {19, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN ('all','name','notes','id','startUrl','platformUsername')),updated_at TEXT NOT NULL))sql"},
      {25, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN ('all','name','notes','id','startUrl','platformUsername')),display_mode TEXT NOT NULL CHECK(display_mode IN ('standard','compact')),updated_at TEXT NOT NULL))sql"},
      {26, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN ('all','name','notes','id','startUrl','platformUsername')),display_mode TEXT NOT NULL CHECK(display_mode IN ('standard','compact')),updated_at TEXT NOT NULL,column_mask INTEGER NOT NULL DEFAULT 15 CHECK(column_mask BETWEEN 0 AND 15)))sql"},
      {27, R"sql(CREATE TABLE profile_list_preferences(id INTEGER PRIMARY KEY CHECK(id=1),sort TEXT NOT NULL,page_size INTEGER NOT NULL,search_field TEXT NOT NULL CHECK(search_field IN ('all','name','notes','id','startUrl','platformUsername')),display_mode TEXT NOT NULL CHECK(display_mode IN ('standard','compact')),updated_at TEXT NOT NULL,column_mask INTEGER NOT NULL DEFAULT 31 CHECK(column_mask BETWEEN 0 AND 31)))sql"},
  });
  addTable("profile_favorites", {
      {13, R"sql(CREATE TABLE profile_favorites(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,created_at TEXT NOT NULL))sql"},
  });
  // The two columns together refer to one item, so a patch needs an existing item and goes when
  // that item is deleted.
  addTable("profile_change_row_patches", {
      {14, R"sql(CREATE TABLE profile_change_row_patches(batch_id TEXT NOT NULL,source_line INTEGER NOT NULL,patch_json TEXT NOT NULL,PRIMARY KEY(batch_id,source_line),FOREIGN KEY(batch_id,source_line) REFERENCES profile_change_items(batch_id,source_line) ON DELETE CASCADE))sql"},
  });
  // From version 17 on, the CHECK written at saved_shortcut compares two columns and refuses a row
  // whose two shortcuts are equal, even while shortcuts_enabled is 0. diagonal_step accepts 16 to
  // 96, both included.
  addTable("window_layout_preferences", {
      {15, R"sql(CREATE TABLE window_layout_preferences(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode IN ('grid','diagonal')),display_id TEXT NOT NULL,updated_at TEXT NOT NULL))sql"},
      {16, R"sql(CREATE TABLE window_layout_preferences(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode IN ('grid','diagonal','auto')),display_id TEXT NOT NULL,updated_at TEXT NOT NULL))sql"},
      {17, R"sql(CREATE TABLE window_layout_preferences(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode IN ('grid','diagonal','auto')),display_id TEXT NOT NULL,shortcuts_enabled INTEGER NOT NULL CHECK(shortcuts_enabled IN (0,1)),auto_shortcut TEXT NOT NULL,saved_shortcut TEXT NOT NULL CHECK(auto_shortcut<>saved_shortcut),updated_at TEXT NOT NULL))sql"},
      {23, R"sql(CREATE TABLE window_layout_preferences(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode IN ('grid','diagonal','auto')),display_id TEXT NOT NULL,diagonal_step INTEGER NOT NULL CHECK(diagonal_step BETWEEN 16 AND 96),shortcuts_enabled INTEGER NOT NULL CHECK(shortcuts_enabled IN (0,1)),auto_shortcut TEXT NOT NULL,saved_shortcut TEXT NOT NULL CHECK(auto_shortcut<>saved_shortcut),updated_at TEXT NOT NULL))sql"},
      {24, R"sql(CREATE TABLE window_layout_preferences(id INTEGER PRIMARY KEY CHECK(id=1),mode TEXT NOT NULL CHECK(mode IN ('grid','diagonal','auto')),display_id TEXT NOT NULL,diagonal_step INTEGER NOT NULL CHECK(diagonal_step BETWEEN 16 AND 96),layout_order TEXT NOT NULL CHECK(layout_order IN ('list','reverse')),shortcuts_enabled INTEGER NOT NULL CHECK(shortcuts_enabled IN (0,1)),auto_shortcut TEXT NOT NULL,saved_shortcut TEXT NOT NULL CHECK(auto_shortcut<>saved_shortcut),updated_at TEXT NOT NULL))sql"},
  });
  // account_key, added at version 31, may be NULL, so code that reads these rows has to handle a
  // secret without one.
  addTable("profile_totp_secrets", {
      {21, R"sql(CREATE TABLE profile_totp_secrets(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,wrapped_key BLOB NOT NULL,updated_at TEXT NOT NULL))sql"},
      {31, R"sql(CREATE TABLE profile_totp_secrets(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,wrapped_key BLOB NOT NULL,updated_at TEXT NOT NULL,account_key TEXT))sql"},
  });
  // Keyed by batch, so there is at most one wrapped key per batch, and it is deleted together with
  // the batch.
  addTable("profile_batch_totp_keys", {
      {22, R"sql(CREATE TABLE profile_batch_totp_keys(batch_id TEXT PRIMARY KEY REFERENCES profile_batches(id) ON DELETE CASCADE,wrapped_key BLOB NOT NULL))sql"},
  });
  // Because of AUTOINCREMENT, the number of a deleted profile is not handed out again. The UNIQUE
  // on profile_id gives a profile at most one number.
  addTable("profile_numbers", {
      {28, R"sql(CREATE TABLE profile_numbers(number INTEGER PRIMARY KEY AUTOINCREMENT,profile_id TEXT NOT NULL UNIQUE REFERENCES profiles(id) ON DELETE CASCADE))sql"},
  });
  // Here account_key is required, in contrast to the TOTP secrets, where it may be NULL.
  addTable("profile_platform_passwords", {
      {30, R"sql(CREATE TABLE profile_platform_passwords(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,account_key TEXT NOT NULL,wrapped_password BLOB NOT NULL,updated_at TEXT NOT NULL))sql"},
  });
  addTable("profile_window_memory", {
      {32, R"sql(CREATE TABLE profile_window_memory(profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,placement_json TEXT NOT NULL,updated_at TEXT NOT NULL))sql"},
  });
  // payload may be NULL while request_fingerprint may not, so a job can drop its payload and still
  // be compared with a repeated request. No CHECK ties the payload to the state in this table.
  addTable("cookie_rehearsal_jobs", {
      {33, R"sql(CREATE TABLE cookie_rehearsal_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,profile_id TEXT NOT NULL REFERENCES profiles(id),cookie_count INTEGER NOT NULL CHECK(cookie_count BETWEEN 1 AND 1000),state TEXT NOT NULL CHECK(state IN ('queued','running','cancelling','succeeded','failed','cancelled','interrupted')),stage TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT,before_snapshot_id TEXT NOT NULL DEFAULT '',discarded INTEGER NOT NULL DEFAULT 0 CHECK(discarded IN (0,1)),error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',payload BLOB,request_fingerprint BLOB NOT NULL))sql"},
  });
  addIndex("cookie_rehearsal_jobs_created", "cookie_rehearsal_jobs", 33, R"sql(CREATE INDEX cookie_rehearsal_jobs_created ON cookie_rehearsal_jobs(created_at DESC,id DESC))sql");
  addIndex("cookie_rehearsal_jobs_profile_created", "cookie_rehearsal_jobs", 33, R"sql(CREATE INDEX cookie_rehearsal_jobs_profile_created ON cookie_rehearsal_jobs(profile_id,created_at DESC,id DESC))sql");
  // At most one job per profile in these three states. Jobs in any other state, interrupted
  // included, leave the profile free for a new one.
  addIndex("cookie_rehearsal_jobs_active", "cookie_rehearsal_jobs", 33, R"sql(CREATE UNIQUE INDEX cookie_rehearsal_jobs_active ON cookie_rehearsal_jobs(profile_id) WHERE state IN ('queued','running','cancelling'))sql");
  // cookie_import_jobs: two literal forms (34, 35), each later form derived from the one before.
  {
    // Each step below starts from the form before it, so an edit to the version 35 text reaches
    // all forms up to 42, and a step whose fragment no longer occurs stops the process.
    std::vector<Definition> defs;
    // In SQLite a comparison yields 1 or 0, so (state='succeeded')=committed forces both to change
    // in one statement: a succeeded row must have committed=1, and a row in any other state must
    // have 0. A committed row cannot also be rolled back.
    std::string v34 = R"sql(CREATE TABLE cookie_import_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,profile_id TEXT NOT NULL REFERENCES profiles(id),cookie_count INTEGER NOT NULL CHECK(cookie_count BETWEEN 1 AND 1000),state TEXT NOT NULL CHECK(state IN ('queued','running','cancelling','succeeded','failed','cancelled','interrupted','needs_attention')),stage TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT,before_snapshot_id TEXT NOT NULL DEFAULT '',publication_id TEXT NOT NULL DEFAULT '',committed INTEGER NOT NULL DEFAULT 0 CHECK(committed IN (0,1)),rolled_back INTEGER NOT NULL DEFAULT 0 CHECK(rolled_back IN (0,1)),cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(cleanup_pending IN (0,1)),audit_pending INTEGER NOT NULL DEFAULT 0 CHECK(audit_pending IN (0,1)),error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',payload BLOB,request_fingerprint BLOB NOT NULL,CHECK((state='succeeded')=committed),CHECK(NOT(committed=1 AND rolled_back=1))))sql";
    // Adds the plan that skips existing cookies. Once it is ready, the counts must add up: with
    // cookie_count 10, 7 candidates and 3 skipped pass, 7 and 2 do not. With 0 candidates and 10
    // skipped the row cannot be committed, and no_op is the state for that result; it demands that
    // no snapshot, publication or payload is recorded.
    std::string v35 = R"sql(CREATE TABLE cookie_import_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,profile_id TEXT NOT NULL REFERENCES profiles(id),cookie_count INTEGER NOT NULL CHECK(cookie_count BETWEEN 1 AND 1000),state TEXT NOT NULL CHECK(state IN ('queued','running','cancelling','succeeded','no_op','failed','cancelled','interrupted','needs_attention')),stage TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,finished_at TEXT,before_snapshot_id TEXT NOT NULL DEFAULT '',publication_id TEXT NOT NULL DEFAULT '',committed INTEGER NOT NULL DEFAULT 0 CHECK(committed IN (0,1)),rolled_back INTEGER NOT NULL DEFAULT 0 CHECK(rolled_back IN (0,1)),cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(cleanup_pending IN (0,1)),audit_pending INTEGER NOT NULL DEFAULT 0 CHECK(audit_pending IN (0,1)),error_code TEXT NOT NULL DEFAULT '',error_message TEXT NOT NULL DEFAULT '',payload BLOB,request_fingerprint BLOB NOT NULL,conflict_policy TEXT NOT NULL DEFAULT 'reject' CHECK(conflict_policy IN ('reject','skip_existing')),plan_ready INTEGER NOT NULL DEFAULT 0 CHECK(plan_ready IN (0,1)),candidate_count INTEGER NOT NULL DEFAULT 0 CHECK(candidate_count BETWEEN 0 AND 1000),skipped_count INTEGER NOT NULL DEFAULT 0 CHECK(skipped_count BETWEEN 0 AND 1000),plan_receipt BLOB,CHECK((state='succeeded')=committed),CHECK(NOT(committed=1 AND rolled_back=1)),CHECK((plan_ready=0 AND candidate_count=0 AND skipped_count=0 AND plan_receipt IS NULL) OR (plan_ready=1 AND conflict_policy='skip_existing' AND candidate_count+skipped_count=cookie_count AND plan_receipt IS NOT NULL)),CHECK(conflict_policy<>'skip_existing' OR committed=0 OR (plan_ready=1 AND candidate_count>0)),CHECK(state<>'no_op' OR (conflict_policy='skip_existing' AND plan_ready=1 AND candidate_count=0 AND skipped_count=cookie_count AND before_snapshot_id='' AND publication_id='' AND committed=0 AND rolled_back=0 AND cleanup_pending=0 AND payload IS NULL))))sql";
    // The fragment includes the following CHECK, because SQLite wants column definitions before
    // table constraints and the new column has to go between them. The scope skip_existing_v1 is
    // accepted only together with the skip_existing policy.
    std::string v36 = replaceFirst(v35, R"sql(,plan_receipt BLOB,CHECK)sql",
        R"sql(,plan_receipt BLOB,public_scope TEXT NOT NULL DEFAULT '' CHECK(public_scope IN ('','skip_existing_v1')),CHECK(public_scope='' OR conflict_policy='skip_existing'),CHECK)sql");
    // Introduces input version 2 and moves the scope rule into a condition on both versions. A
    // version 2 row can at this point wait, run or end without success. While it is queued,
    // running or cancelling it must have a payload and no finished_at; once cancelled, interrupted
    // or failed it must have finished_at and no payload, so both columns have to be changed
    // together with the state.
    std::string v37 = replaceFirst(v36,
        R"sql(public_scope TEXT NOT NULL DEFAULT '' CHECK(public_scope IN ('','skip_existing_v1')),CHECK(public_scope='' OR conflict_policy='skip_existing'))sql",
        R"sql(public_scope TEXT NOT NULL DEFAULT '',input_version INTEGER NOT NULL DEFAULT 1 CHECK(input_version IN (1,2)),CHECK((input_version=1 AND public_scope IN ('','skip_existing_v1') AND (public_scope='' OR conflict_policy='skip_existing')) OR (input_version=2 AND public_scope='internal_v2' AND state IN ('queued','running','cancelling','cancelled','interrupted','failed') AND committed=0 AND rolled_back=0 AND cleanup_pending=0 AND audit_pending=0 AND before_snapshot_id='' AND publication_id='' AND ((state IN ('queued','running','cancelling') AND payload IS NOT NULL AND finished_at IS NULL) OR (state IN ('cancelled','interrupted','failed') AND payload IS NULL AND finished_at IS NOT NULL)))))sql");
    // Lets a version 2 job with the reject policy have a plan as well, but one that skips nothing:
    // for cookie_count 10 it must show 10 candidates and 0 skipped.
    v37 = replaceEvery(v37, R"sql(plan_ready=1 AND conflict_policy='skip_existing' AND candidate_count+skipped_count=cookie_count)sql",
        R"sql(plan_ready=1 AND (conflict_policy='skip_existing' OR (input_version=2 AND conflict_policy='reject' AND candidate_count=cookie_count AND skipped_count=0)) AND candidate_count+skipped_count=cookie_count)sql");
    // Adds the backup's id and digest, which must be both empty or both set; setting them needs a
    // ready plan with candidates. Length is tested on the text and on its bytes, because SQLite
    // counts characters in text and stops at a zero byte: 32 in both counts rules out such
    // content. The GLOB pattern then refuses any character outside 0-9 and a-f.
    std::string v38 = replaceFirst(v37, R"sql(input_version INTEGER NOT NULL DEFAULT 1 CHECK(input_version IN (1,2)),)sql",
        R"sql(input_version INTEGER NOT NULL DEFAULT 1 CHECK(input_version IN (1,2)),backup_snapshot_id TEXT NOT NULL DEFAULT '',backup_digest TEXT NOT NULL DEFAULT '',CHECK((input_version=1 AND backup_snapshot_id='' AND backup_digest='') OR (input_version=2 AND ((backup_snapshot_id='' AND backup_digest='') OR (length(backup_snapshot_id)=32 AND length(CAST(backup_snapshot_id AS BLOB))=32 AND backup_snapshot_id NOT GLOB '*[^0-9a-f]*' AND length(backup_digest)=64 AND length(CAST(backup_digest AS BLOB))=64 AND backup_digest NOT GLOB '*[^0-9a-f]*' AND plan_ready=1 AND candidate_count>0)))),)sql");
    // The three decision columns are filled together or not at all, and a backup must already be
    // recorded. typeof is tested because a BLOB put into a TEXT column stays a BLOB in SQLite. The
    // receipt may have 1 to 73728 bytes.
    std::string v39 = replaceFirst(v38, R"sql(backup_digest TEXT NOT NULL DEFAULT '',CHECK)sql",
        R"sql(backup_digest TEXT NOT NULL DEFAULT '',decision_publication_id TEXT NOT NULL DEFAULT '',decision_digest TEXT NOT NULL DEFAULT '',decision_receipt BLOB,CHECK(typeof(decision_publication_id)='text' AND typeof(decision_digest)='text' AND ((decision_publication_id='' AND decision_digest='' AND decision_receipt IS NULL) OR (input_version=2 AND plan_ready=1 AND candidate_count>0 AND backup_snapshot_id<>'' AND length(decision_publication_id)=32 AND length(CAST(decision_publication_id AS BLOB))=32 AND decision_publication_id NOT GLOB '*[^0-9a-f]*' AND length(decision_digest)=64 AND length(CAST(decision_digest AS BLOB))=64 AND decision_digest NOT GLOB '*[^0-9a-f]*' AND typeof(decision_receipt)='blob' AND length(decision_receipt) BETWEEN 1 AND 73728))),CHECK)sql");
    // Ties the commit receipt to the six commit stages in both directions: a row in one of these
    // stages needs a receipt, and a row with a receipt must be in one of them. Stage and receipt
    // therefore have to be written in the same statement.
    std::string v40 = replaceFirst(v39, R"sql(decision_receipt BLOB,CHECK)sql",
        R"sql(decision_receipt BLOB,commit_receipt BLOB,CHECK((commit_receipt IS NULL AND stage NOT IN ('commit_exchanging','commit_cancelling','commit_cleanup','commit_succeeded','commit_interrupted','commit_cancelled')) OR (input_version=2 AND decision_publication_id<>'' AND typeof(commit_receipt)='blob' AND length(commit_receipt) BETWEEN 1 AND 73728 AND stage IN ('commit_exchanging','commit_cancelling','commit_cleanup','commit_succeeded','commit_interrupted','commit_cancelled'))),CHECK)sql");
    // Adds a further alternative for version 2 rows that went through a commit. A succeeded row
    // shows by its stage whether cleanup is still open: commit_cleanup goes with
    // cleanup_pending=1, commit_succeeded with 0. A row that was not committed must carry exactly
    // this error code and message, so rewording the message in a writer makes its update fail. The
    // last line puts the searched fragment back, which the next version needs as its anchor.
    v40 = replaceFirst(v40, R"sql(OR (input_version=2 AND public_scope='internal_v2' AND state IN)sql",
        joinLines({
          R"sql(OR (input_version=2 AND public_scope='internal_v2' AND plan_ready=1 AND candidate_count>0)sql",
          R"sql(AND backup_snapshot_id<>'' AND decision_publication_id<>'' AND decision_receipt IS NOT NULL)sql",
          R"sql(AND before_snapshot_id='' AND publication_id='' AND audit_pending=0 AND payload IS NULL AND finished_at IS NOT NULL)sql",
          R"sql(AND ((state='succeeded' AND committed=1 AND rolled_back=0 AND error_code='' AND error_message='')sql",
          R"sql(AND ((stage='commit_cleanup' AND cleanup_pending=1) OR (stage='commit_succeeded' AND cleanup_pending=0))))sql",
          R"sql(OR (committed=0 AND cleanup_pending=0 AND error_code='cookie_v2_not_committed')sql",
          R"sql(AND error_message='Cookie v2 未提交；原环境已恢复，不会自动重放')sql",
          R"sql(AND ((state='interrupted' AND stage='commit_interrupted') OR (state='cancelled' AND stage='commit_cancelled'))))))sql",
          R"sql(OR (input_version=2 AND public_scope='internal_v2' AND state IN)sql",
        }));
    // Allows version 2 rows to end as no_op, for example when 10 of 10 cookies are skipped,
    // provided that no backup, decision or receipt was recorded. It goes in front of the same
    // fragment as the step before and likewise puts that fragment back.
    std::string v41 = replaceFirst(v40, R"sql(OR (input_version=2 AND public_scope='internal_v2' AND state IN)sql",
        joinLines({
          R"sql(OR (input_version=2 AND public_scope='internal_v2' AND state='no_op' AND stage='no_op')sql",
          R"sql(AND conflict_policy='skip_existing' AND plan_ready=1 AND candidate_count=0 AND skipped_count=cookie_count)sql",
          R"sql(AND before_snapshot_id='' AND publication_id='' AND backup_snapshot_id='' AND backup_digest='')sql",
          R"sql(AND decision_publication_id='' AND decision_digest='' AND decision_receipt IS NULL AND commit_receipt IS NULL)sql",
          R"sql(AND committed=0 AND rolled_back=0 AND cleanup_pending=0 AND audit_pending=0)sql",
          R"sql(AND error_code='' AND error_message='' AND payload IS NULL AND finished_at IS NOT NULL))sql",
          R"sql(OR (input_version=2 AND public_scope='internal_v2' AND state IN)sql",
        }));
    // By now the scope comparison stands in three alternatives, and all must admit the second
    // scope, hence the replacement of every occurrence. This has to come last, because the steps
    // before it search for the spelling with an equals sign.
    std::string v42 = replaceEvery(v41, R"sql(public_scope='internal_v2')sql", R"sql(public_scope IN ('internal_v2','local_api_v2'))sql");
    // Kept in ascending order, because the lookup takes the last definition that is not newer than
    // the version asked for.
    addTable("cookie_import_jobs", {{34, v34}, {35, v35}, {36, v36}, {37, v37}, {38, v38}, {39, v39}, {40, v40}, {41, v41}, {42, v42}});
  }
  addIndex("cookie_import_jobs_created", "cookie_import_jobs", 34, R"sql(CREATE INDEX cookie_import_jobs_created ON cookie_import_jobs(created_at DESC,id DESC))sql");
  addIndex("cookie_import_jobs_profile_created", "cookie_import_jobs", 34, R"sql(CREATE INDEX cookie_import_jobs_profile_created ON cookie_import_jobs(profile_id,created_at DESC,id DESC))sql");
  addIndex("cookie_import_jobs_recovery", "cookie_import_jobs", 34, R"sql(CREATE INDEX cookie_import_jobs_recovery ON cookie_import_jobs(state,cleanup_pending,updated_at))sql");
  // The condition leaves out rows with an empty publication_id. Without it, the second job that
  // has no publication would already violate the uniqueness.
  addIndex("cookie_import_jobs_publication", "cookie_import_jobs", 34, R"sql(CREATE UNIQUE INDEX cookie_import_jobs_publication ON cookie_import_jobs(publication_id) WHERE publication_id<>'')sql");
  // cleanup_pending=1 counts in any state, so even a succeeded or failed job keeps its profile
  // occupied until its cleanup is done. needs_attention blocks the profile too.
  addIndex("cookie_import_jobs_active", "cookie_import_jobs", 34, R"sql(CREATE UNIQUE INDEX cookie_import_jobs_active ON cookie_import_jobs(profile_id) WHERE state IN ('queued','running','cancelling','needs_attention') OR cleanup_pending=1)sql");
  // Starts at 36 because public_scope does not exist in the table before that version.
  addIndex("cookie_import_jobs_scope_created", "cookie_import_jobs", 36, R"sql(CREATE INDEX cookie_import_jobs_scope_created ON cookie_import_jobs(public_scope,created_at DESC,id DESC))sql");
  addIndex("cookie_import_jobs_scope_profile_created", "cookie_import_jobs", 36, R"sql(CREATE INDEX cookie_import_jobs_scope_profile_created ON cookie_import_jobs(public_scope,profile_id,created_at DESC,id DESC))sql");
  // Version 2 jobs keep their publication id in another column, so the CASE picks the one that
  // applies and one index covers both kinds: an id used by a job of one kind cannot be used by the
  // other. It needs the decision columns and so begins at 39.
  addIndex("cookie_import_jobs_candidate_identity", "cookie_import_jobs", 39, R"sql(CREATE UNIQUE INDEX cookie_import_jobs_candidate_identity ON cookie_import_jobs(CASE WHEN input_version=2 THEN decision_publication_id ELSE publication_id END) WHERE publication_id<>'' OR decision_publication_id<>'')sql");
  {
    // Apart from the scope, this is the column shape that the later task tables share, but with
    // the extra states consumed and discarded.
    std::string v43 = R"sql(CREATE TABLE cookie_export_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,profile_id TEXT NOT NULL REFERENCES profiles(id),state TEXT NOT NULL CHECK(state IN ('queued','running','cancelling','succeeded','consumed','cancelled','failed','cleanup_pending','discarded')),created_at TEXT NOT NULL,updated_at TEXT NOT NULL,receipt BLOB NOT NULL))sql";
    // The fragment includes the bracket that closes the table, and the replacement ends with it
    // again. The default lets an insert that does not name the new column still succeed, with the
    // internal scope.
    std::string v44 = replaceFirst(v43, R"sql(receipt BLOB NOT NULL))sql",
        R"sql(receipt BLOB NOT NULL,public_scope TEXT NOT NULL DEFAULT 'internal_cookie_export_v2' CHECK(public_scope IN ('internal_cookie_export_v2','local_api_cookie_export_v2'))))sql");
    addTable("cookie_export_jobs", {{43, v43}, {44, v44}});
  }
  addIndex("cookie_export_jobs_profile_created", "cookie_export_jobs", 43, R"sql(CREATE INDEX cookie_export_jobs_profile_created ON cookie_export_jobs(profile_id,created_at DESC,id DESC))sql");
  addIndex("cookie_export_jobs_state", "cookie_export_jobs", 43, R"sql(CREATE INDEX cookie_export_jobs_state ON cookie_export_jobs(state,created_at))sql");
  // A succeeded export no longer blocks its profile, even if it has not been consumed yet; one in
  // cleanup_pending still does.
  addIndex("cookie_export_jobs_active", "cookie_export_jobs", 43, R"sql(CREATE UNIQUE INDEX cookie_export_jobs_active ON cookie_export_jobs(profile_id) WHERE state IN ('queued','running','cancelling','cleanup_pending'))sql");
  addIndex("cookie_export_jobs_scope_created", "cookie_export_jobs", 44, R"sql(CREATE INDEX cookie_export_jobs_scope_created ON cookie_export_jobs(public_scope,created_at DESC,id DESC))sql");
  addIndex("cookie_export_jobs_scope_profile_created", "cookie_export_jobs", 44, R"sql(CREATE INDEX cookie_export_jobs_scope_profile_created ON cookie_export_jobs(public_scope,profile_id,created_at DESC,id DESC))sql");
  {
    // scope has no default here, unlike public_scope in the export table, so an insert must name
    // it.
    std::string v45 = R"sql(CREATE TABLE cookie_json_rehearsal_jobs(id TEXT PRIMARY KEY,request_key TEXT NOT NULL UNIQUE,profile_id TEXT NOT NULL REFERENCES profiles(id),state TEXT NOT NULL CHECK(state IN ('queued','running','cancelling','succeeded','cancelled','failed','cleanup_pending')),created_at TEXT NOT NULL,updated_at TEXT NOT NULL,receipt BLOB NOT NULL,scope TEXT NOT NULL CHECK(scope='internal_cookie_rehearsal_v2')))sql";
    // Widens the condition from one permitted scope to two; the column itself stays, and rows with
    // the first scope remain valid.
    std::string v46 = replaceFirst(v45, R"sql(CHECK(scope='internal_cookie_rehearsal_v2'))sql",
        R"sql(CHECK(scope IN ('internal_cookie_rehearsal_v2','local_api_cookie_rehearsal_v2')))sql");
    addTable("cookie_json_rehearsal_jobs", {{45, v45}, {46, v46}});
  }
  addIndex("cookie_json_rehearsal_jobs_profile", "cookie_json_rehearsal_jobs", 45, R"sql(CREATE INDEX cookie_json_rehearsal_jobs_profile ON cookie_json_rehearsal_jobs(profile_id,created_at DESC,id DESC))sql");
  addIndex("cookie_json_rehearsal_jobs_active", "cookie_json_rehearsal_jobs", 45, R"sql(CREATE UNIQUE INDEX cookie_json_rehearsal_jobs_active ON cookie_json_rehearsal_jobs(profile_id) WHERE state IN ('queued','running','cancelling','cleanup_pending'))sql");
  addIndex("cookie_json_rehearsal_jobs_scope_created", "cookie_json_rehearsal_jobs", 46, R"sql(CREATE INDEX cookie_json_rehearsal_jobs_scope_created ON cookie_json_rehearsal_jobs(scope,created_at DESC,id DESC))sql");
  // With scope and profile in front, the newest jobs of one profile within one scope can be read
  // in order; the index without the profile serves the list across profiles.
  addIndex("cookie_json_rehearsal_jobs_scope_profile", "cookie_json_rehearsal_jobs", 46, R"sql(CREATE INDEX cookie_json_rehearsal_jobs_scope_profile ON cookie_json_rehearsal_jobs(scope,profile_id,created_at DESC,id DESC))sql");
  {
    std::string v47 = taskTable("cookie_persistent_rehearsal_jobs", kSevenStates,
        R"sql(scope='internal_persistent_cookie_rehearsal')sql");
    // The fragment must match what taskTable makes of the scope condition, including the absence
    // of spaces, or the replacement stops the process.
    std::string v48 = replaceFirst(v47, R"sql(CHECK(scope='internal_persistent_cookie_rehearsal'))sql",
        R"sql(CHECK(scope IN ('internal_persistent_cookie_rehearsal','local_api_persistent_cookie_rehearsal')))sql");
    addTable("cookie_persistent_rehearsal_jobs", {{47, v47}, {48, v48}});
  }
  addIndex("cookie_persistent_rehearsal_profile", "cookie_persistent_rehearsal_jobs", 47, R"sql(CREATE INDEX cookie_persistent_rehearsal_profile ON cookie_persistent_rehearsal_jobs(profile_id,created_at DESC,id DESC))sql");
  addIndex("cookie_persistent_rehearsal_active", "cookie_persistent_rehearsal_jobs", 47, R"sql(CREATE UNIQUE INDEX cookie_persistent_rehearsal_active ON cookie_persistent_rehearsal_jobs(profile_id) WHERE state IN ('queued','running','cancelling','cleanup_pending'))sql");
  addIndex("cookie_persistent_rehearsal_scope_created", "cookie_persistent_rehearsal_jobs", 48, R"sql(CREATE INDEX cookie_persistent_rehearsal_scope_created ON cookie_persistent_rehearsal_jobs(scope,created_at DESC,id DESC))sql");
  addIndex("cookie_persistent_rehearsal_scope_profile", "cookie_persistent_rehearsal_jobs", 48, R"sql(CREATE INDEX cookie_persistent_rehearsal_scope_profile ON cookie_persistent_rehearsal_jobs(scope,profile_id,created_at DESC,id DESC))sql");
  // From here on the task tables come in the same pattern: the table from the shared shape, an
  // index for the history and the unique index for unfinished tasks, all introduced with the same
  // version. The table name is given three times and has to agree.
  addTable("cookie_batch_backup_jobs", {{49, taskTable("cookie_batch_backup_jobs", kSevenStates, "scope='internal_cookie_batch_backup_task'")}});
  // Ascending on both columns, but SQLite can read an index backwards, so it also serves a
  // newest-first list that orders both columns downwards.
  addIndex("cookie_batch_backup_history", "cookie_batch_backup_jobs", 49, "CREATE INDEX cookie_batch_backup_history ON cookie_batch_backup_jobs(created_at,id)");
  addIndex("cookie_batch_backup_active", "cookie_batch_backup_jobs", 49, activeIndex("cookie_batch_backup_active", "cookie_batch_backup_jobs"));
  addTable("cookie_batch_candidate_jobs", {{50, taskTable("cookie_batch_candidate_jobs", kSevenStates, "scope='internal_cookie_batch_candidate_task'")}});
  addIndex("cookie_batch_candidate_history", "cookie_batch_candidate_jobs", 50, "CREATE INDEX cookie_batch_candidate_history ON cookie_batch_candidate_jobs(created_at,id)");
  addIndex("cookie_batch_candidate_active", "cookie_batch_candidate_jobs", 50, activeIndex("cookie_batch_candidate_active", "cookie_batch_candidate_jobs"));
  addTable("cookie_batch_publication_jobs", {{51, taskTable("cookie_batch_publication_jobs", kSevenStates, "scope='internal_cookie_batch_publication_task'")}});
  addIndex("cookie_batch_publication_history", "cookie_batch_publication_jobs", 51, "CREATE INDEX cookie_batch_publication_history ON cookie_batch_publication_jobs(created_at,id)");
  // The limit of one unfinished task applies within a single table: backup, candidate and
  // publication tasks of the same profile do not exclude each other through these indexes.
  addIndex("cookie_batch_publication_active", "cookie_batch_publication_jobs", 51, activeIndex("cookie_batch_publication_active", "cookie_batch_publication_jobs"));
  {
    // A recovery task cannot be stored as succeeded, since its state list does not contain that
    // value.
    std::string v52 = taskTable("cookie_batch_recovery_jobs", kRecoveryStates,
        "scope='internal_cookie_batch_original_recovery_task'");
    // The two closing brackets in the fragment tie it to the end of the state list, so resolved
    // becomes its last entry.
    std::string v53 = replaceFirst(v52, R"sql('failed','cleanup_pending')))sql", R"sql('failed','cleanup_pending','resolved')))sql");
    addTable("cookie_batch_recovery_jobs", {{52, v52}, {53, v53}});
  }
  addIndex("cookie_batch_recovery_history", "cookie_batch_recovery_jobs", 52, "CREATE INDEX cookie_batch_recovery_history ON cookie_batch_recovery_jobs(created_at,id)");
  // resolved is not among the indexed states, so moving a row from cleanup_pending to resolved
  // frees its profile for another recovery task. The index therefore needs no new form at version
  // 53.
  addIndex("cookie_batch_recovery_active", "cookie_batch_recovery_jobs", 52, activeIndex("cookie_batch_recovery_active", "cookie_batch_recovery_jobs"));
  // This table has resolved from the start. No object begins or changes at version 55, so versions
  // 54 and 55 yield the same statements.
  addTable("cookie_batch_recovery_gate_jobs", {{54, taskTable("cookie_batch_recovery_gate_jobs", kGateStates, "scope='internal_cookie_batch_recovery_gate_task'")}});
  addIndex("cookie_batch_recovery_gate_history", "cookie_batch_recovery_gate_jobs", 54, "CREATE INDEX cookie_batch_recovery_gate_history ON cookie_batch_recovery_gate_jobs(created_at,id)");
  addIndex("cookie_batch_recovery_gate_active", "cookie_batch_recovery_gate_jobs", 54, activeIndex("cookie_batch_recovery_gate_active", "cookie_batch_recovery_gate_jobs"));
  // Both ids must be 32 lowercase hexadecimal characters. An import covers 1 to 50 entries, and
  // length() of a BLOB counts bytes, so the record may take up to 81920 bytes.
  addTable("proxy_imports", {
      {56, R"sql(CREATE TABLE proxy_imports(id TEXT PRIMARY KEY CHECK(length(id)=32 AND id NOT GLOB '*[^0-9a-f]*'),request_key TEXT NOT NULL UNIQUE CHECK(length(request_key)=32 AND request_key NOT GLOB '*[^0-9a-f]*'),created_at TEXT NOT NULL,total INTEGER NOT NULL CHECK(total BETWEEN 1 AND 50),protected_record BLOB NOT NULL CHECK(length(protected_record) BETWEEN 1 AND 81920)))sql"},
  });
  addIndex("proxy_imports_created", "proxy_imports", 56, R"sql(CREATE INDEX proxy_imports_created ON proxy_imports(created_at DESC,id DESC))sql");
  // length() of a text stops at the first zero character, so a longer text with one inside could
  // pass the limit of 2000; the instr test refuses such texts.
  addTable("proxy_metadata", {
      {57, R"sql(CREATE TABLE proxy_metadata(proxy_id TEXT PRIMARY KEY REFERENCES proxies(id) ON DELETE CASCADE,notes TEXT NOT NULL CHECK(length(notes)<=2000 AND instr(notes,char(0))=0),updated_at TEXT NOT NULL))sql"},
  });
  // Refers to proxy_metadata and not to proxies, so a proxy needs a metadata row before it can be
  // tagged. Deleting the proxy removes that row and, through it, the tags. Ordinals 0 to 19,
  // unique per proxy, limit a proxy to 20 tags.
  addTable("proxy_tags", {
      {57, R"sql(CREATE TABLE proxy_tags(proxy_id TEXT NOT NULL REFERENCES proxy_metadata(proxy_id) ON DELETE CASCADE,tag_id TEXT NOT NULL REFERENCES tags(id),ordinal INTEGER NOT NULL CHECK(ordinal BETWEEN 0 AND 19),PRIMARY KEY(proxy_id,tag_id),UNIQUE(proxy_id,ordinal)))sql"},
  });
  // The newest entries date from version 57, so every valid version from there on yields the same
  // statements.
  addIndex("proxy_tags_tag_proxy", "proxy_tags", 57, R"sql(CREATE INDEX proxy_tags_tag_proxy ON proxy_tags(tag_id,proxy_id))sql");
  return objects;
}

// The static is built on the first call, and C++ guarantees that this happens once even with
// several threads. The list is not changed afterwards, so pointers into it stay valid for the
// callers below.
const std::vector<SchemaObject>& allObjects() {
  static const std::vector<SchemaObject> objects = buildSchemaObjects();
  return objects;
}

// Both ends are included. Versions outside the range have no schema at all, and the lookups answer
// them with nothing.
bool validVersion(int version) {
  return version >= oldestSchemaVersion && version <= currentSchemaVersion;
}

// Gives the definition in force at a version, or null if the object does not exist then. With
// definitions from 21 and 31, version 20 gives null, 30 the first and 31 the second. The pointer
// leads into the shared list, so nothing has to be freed.
const std::string* definitionOf(const SchemaObject& object, int version) {
  if (!validVersion(version) || version < object.info.firstVersion) return nullptr;
  const std::string* found = nullptr;
  for (const Definition& d : object.definitions) {
    // Goes on after a match, so a later definition that also applies replaces the earlier one;
    // this is why the order must be ascending.
    if (d.fromVersion <= version) found = &d.sql;
  }
  return found;
}

}  // namespace

// Copies the descriptions out of the full list once and returns the same vector on later calls. It
// covers all versions, including objects that do not exist yet at older ones.
const std::vector<SchemaObjectInfo>& schemaObjects() {
  static const std::vector<SchemaObjectInfo> infos = [] {
    std::vector<SchemaObjectInfo> out;
    for (const SchemaObject& o : allObjects()) out.push_back(o.info);
    return out;
  }();
  return infos;
}

// Compares names exactly, with regard to case. An unknown name, an object introduced later and a
// version outside the range all give the same empty result, so the caller cannot tell them apart.
// The text is returned as a copy.
std::optional<std::string> definitionAt(std::string_view name, int version) {
  for (const SchemaObject& o : allObjects()) {
    if (o.info.name == name) {
      if (const std::string* sql = definitionOf(o, version)) return *sql;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Keeps the creation order, with tables and indexes mixed. A version outside the valid range gives
// an empty list.
std::vector<std::string> objectNamesAt(int version) {
  std::vector<std::string> names;
  for (const SchemaObject& o : allObjects()) {
    if (definitionOf(o, version) != nullptr) names.push_back(o.info.name);
  }
  return names;
}

// Reports the indexes that are declared with CREATE INDEX; those that SQLite makes by itself for
// PRIMARY KEY and UNIQUE do not appear. For run_history, version 28 gives one name and version 29
// gives two.
std::vector<std::string> indexNamesAt(std::string_view table, int version) {
  std::vector<std::string> names;
  for (const SchemaObject& o : allObjects()) {
    if (o.info.kind == SchemaObjectKind::Index && o.info.table == table &&
        definitionOf(o, version) != nullptr) {
      names.push_back(o.info.name);
    }
  }
  return names;
}

// Because the list has tables before their indexes, the statements can be run one after another on
// an empty database. They carry no semicolon.
std::vector<std::string> schemaStatements(int version) {
  std::vector<std::string> statements;
  for (const SchemaObject& o : allObjects()) {
    if (const std::string* sql = definitionOf(o, version)) statements.push_back(*sql);
  }
  return statements;
}

// Ends each statement with a semicolon and a line break, the last one included, so the result can
// be run as one batch. An invalid version gives an empty string and no error, so check the version
// first.
std::string expectedSchema(int version) {
  std::string text;
  for (const std::string& sql : schemaStatements(version)) {
    text += sql;
    text += ";\n";
  }
  return text;
}

// Builds a new database directly in its current form, without going through the older versions.
std::string newDatabaseSchemaBatch() { return expectedSchema(currentSchemaVersion); }

}  // namespace halvestra
