/* The plain-SQLite anchor of a profile creation batch: on a copy of a fresh agent database, with
 * the agent's connection settings, the statements the agent runs for a batch of `rows` rows, in
 * the same transactions. First the batch and its rows in one transaction and the batch read back;
 * then, for every row, the three transactions that take it, create its profile (after the
 * settings read the creation makes) and finish it; last the take that finds no row left and ends
 * the batch. Prints the microseconds from the first statement to the last commit.
 *
 *   batch_floor <database> <rows>
 */
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static sqlite3* db;

static void die(const char* what) {
  fprintf(stderr, "batch_floor: %s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

/* One prepared statement per text, kept for the whole run as the agent keeps its own. */
static sqlite3_stmt* prepared(const char* sql) {
  static struct {
    const char* sql;
    sqlite3_stmt* stmt;
  } cache[64];
  static int used;
  for (int i = 0; i < used; ++i) {
    if (strcmp(cache[i].sql, sql) == 0) return cache[i].stmt;
  }
  if (used == 64) die("too many statements");
  if (sqlite3_prepare_v2(db, sql, -1, &cache[used].stmt, NULL) != SQLITE_OK) die(sql);
  cache[used].sql = sql;
  return cache[used++].stmt;
}

/* Runs a statement to its end with the given arguments: "t" text, "i" integer, "n" NULL. */
static void run(const char* sql, const char* kinds, ...) {
  sqlite3_stmt* st = prepared(sql);
  va_list ap;
  va_start(ap, kinds);
  for (int i = 0; kinds[i]; ++i) {
    if (kinds[i] == 't') sqlite3_bind_text(st, i + 1, va_arg(ap, const char*), -1, SQLITE_TRANSIENT);
    else if (kinds[i] == 'i') sqlite3_bind_int64(st, i + 1, va_arg(ap, long long));
    else sqlite3_bind_null(st, i + 1);
  }
  va_end(ap);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
  }
  if (rc != SQLITE_DONE) die(sql);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

static void stamp(char out[40]) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  size_t n = strftime(out, 40, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(out + n, 40 - n, ".%09ldZ", ts.tv_nsec);
}

static void id(char out[33], unsigned long long a, unsigned long long b) {
  snprintf(out, 33, "%016llx%016llx", a, b);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: batch_floor <database> <rows>\n");
    return 2;
  }
  const int rows = atoi(argv[2]);
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die("open");
  if (sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL", NULL, NULL,
                   NULL) != SQLITE_OK) {
    die("connection settings");
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);

  char batch[33], at[40], input[256];
  id(batch, 0xba7c4ULL, 1);
  const char* requestKey = "00000000000000000000000000000002";
  const char* requestHash = "b61bf69ddc7566aa421a4b8053298e51d573eee96d6750b9211539baa833e970";
  stamp(at);
  run("BEGIN IMMEDIATE", "");
  run("SELECT b.id,b.request_hash,k.wrapped_key FROM profile_batches b "
      "LEFT JOIN profile_batch_totp_keys k ON k.batch_id=b.id WHERE b.request_key=?",
      "t", requestKey);
  run("INSERT INTO profile_batches(id,request_key,request_hash,state,created_at,updated_at,finished_at) "
      "VALUES(?,?,?,?,?,?,?)",
      "ttttttn", batch, requestKey, requestHash, "queued", at, at);
  for (int i = 1; i <= rows; ++i) {
    snprintf(input, sizeof input,
             "{\"name\":\"p%d\",\"platform\":\"\",\"platformUsername\":\"\",\"groupId\":\"\",\"proxyId\":\"\","
             "\"browser\":\"\",\"startUrls\":[],\"locale\":\"\",\"windowWidth\":0,\"windowHeight\":0,"
             "\"notes\":\"\",\"tags\":[]}",
             i);
    run("INSERT INTO profile_batch_items(batch_id,source_line,input_json,state,error_code,error_message,"
        "updated_at) VALUES(?,?,?,?,?,?,?)",
        "tittttt", batch, (long long)i, input, "queued", "", "", at);
  }
  run("COMMIT", "");
  run("SELECT b.id,b.request_key,b.state,b.created_at,b.updated_at,b.finished_at,count(i.source_line),"
      "coalesce(sum(i.state='succeeded'),0),coalesce(sum(i.state='failed'),0),"
      "coalesce(sum(i.state IN ('queued','running','interrupted')),0) "
      "FROM profile_batches b LEFT JOIN profile_batch_items i ON i.batch_id=b.id WHERE b.id=? GROUP BY b.id",
      "t", batch);
  run("SELECT source_line,input_json,state,result_profile_id,error_code,error_message FROM profile_batch_items "
      "WHERE batch_id=? ORDER BY source_line",
      "t", batch);

  for (int i = 1; i <= rows; ++i) {
    char profile[33], key[33], hash[65], config[256], name[24];
    id(profile, 0x9f0f11eULL, (unsigned long long)i);
    id(key, 0x4e7ULL, (unsigned long long)i);
    snprintf(hash, sizeof hash, "%064x", i);
    snprintf(config, sizeof config,
             "{\"name\":\"p%d\",\"platform\":\"\",\"platformUsername\":\"\",\"groupId\":\"\",\"proxyId\":\"\","
             "\"browser\":\"edge\",\"startUrls\":[],\"locale\":\"zh-CN\",\"windowWidth\":1280,"
             "\"windowHeight\":900,\"notes\":\"\",\"tags\":[]}",
             i);
    snprintf(name, sizeof name, "p%d", i);

    /* Take the row. */
    stamp(at);
    run("BEGIN IMMEDIATE", "");
    run("SELECT state FROM profile_batches WHERE id=?", "t", batch);
    run("SELECT source_line,input_json FROM profile_batch_items WHERE batch_id=? AND state='queued' "
        "ORDER BY source_line LIMIT 1",
        "t", batch);
    run("UPDATE profile_batches SET state='running',updated_at=? WHERE id=?", "tt", at, batch);
    run("UPDATE profile_batch_items SET state='running',updated_at=? WHERE batch_id=? AND source_line=? "
        "AND state='queued'",
        "tti", at, batch, (long long)i);
    run("SELECT wrapped_key FROM profile_batch_totp_keys WHERE batch_id=?", "t", batch);
    run("COMMIT", "");

    /* Create its profile. */
    run("SELECT config_json FROM settings WHERE id=1", "");
    stamp(at);
    run("BEGIN", "");
    run("SELECT request_hash,profile_id FROM profile_create_requests WHERE request_key=?", "t", key);
    run("INSERT INTO profiles VALUES(?,?,?,?,?,?,?,NULL)", "ttnnttt", profile, name, config, at, at);
    run("INSERT INTO profile_numbers(profile_id) VALUES(?)", "t", profile);
    run("SELECT COALESCE(MAX(sort_order),0)+10 FROM profile_sort", "");
    run("INSERT INTO profile_sort(profile_id,sort_order) VALUES(?,?)", "ti", profile, (long long)i * 10);
    run("DELETE FROM profile_tags WHERE profile_id=?", "t", profile);
    run("INSERT INTO audit(action,entity_type,entity_id,created_at,detail) VALUES(?,?,?,?,?)", "ttttt", "create",
        "profile", profile, at, "环境配置已保存");
    run("INSERT INTO profile_create_requests(request_key,request_hash,profile_id,created_at) VALUES(?,?,?,?)",
        "tttt", key, hash, profile, at);
    run("COMMIT", "");

    /* Finish the row. */
    stamp(at);
    run("BEGIN IMMEDIATE", "");
    run("UPDATE profile_batch_items SET state='succeeded',result_profile_id=?,error_code='',error_message='',"
        "updated_at=? WHERE batch_id=? AND source_line=? AND state='running'",
        "ttti", profile, at, batch, (long long)i);
    run("UPDATE profile_batches SET finished_at=?1,updated_at=?1 WHERE id=?2 AND state='cancelled' AND NOT EXISTS("
        "SELECT 1 FROM profile_batch_items WHERE batch_id=?2 AND state='running')",
        "tt", at, batch);
    run("COMMIT", "");
  }

  /* The take that finds every row done ends the batch. */
  stamp(at);
  run("BEGIN IMMEDIATE", "");
  run("SELECT state FROM profile_batches WHERE id=?", "t", batch);
  run("SELECT source_line,input_json FROM profile_batch_items WHERE batch_id=? AND state='queued' "
      "ORDER BY source_line LIMIT 1",
      "t", batch);
  run("SELECT count(*) FROM profile_batch_items WHERE batch_id=? AND state IN ('failed','cancelled')", "t", batch);
  run("UPDATE profile_batches SET state=?1,updated_at=?2,finished_at=?2 WHERE id=?3", "ttt", "succeeded", at, batch);
  run("COMMIT", "");

  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.0f\n", (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3);
  return 0;
}
