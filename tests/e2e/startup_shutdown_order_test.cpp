// The order of a whole start and orderly stop as the outside sees it: the "startup_status" lines,
// the audit rows and the records each recovery step settles, on a data root that leaves work
// unfinished for every family that can be seeded from outside. Every step of the recovery pass
// that finds something writes it at its own moment, so the trail shows the order of the steps;
// the stop, with an unreadable active row in each table its task passes read, reports every pass
// in its order.
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/e2e_helpers.h"
#include "tests/support/build_paths.h"

namespace halvestra::testing {
namespace {

class StartupShutdownOrderE2E : public RestartableAgentTest {
 protected:
  std::string createProfile(const std::string& label) {
    HttpResponse r = call("POST", "/profiles", R"({"name":")" + label + R"(","browser":"chrome"})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = memberText(replyData(r), "id");
    labels[id] = label;
    return id;
  }

  // Every row of the query, each column as text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::vector<std::string> row;
          for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
          }
          out.push_back(std::move(row));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // Rows sealed for the agent's user by the agent's own code, as an earlier agent left them: the
  // seeding program's first printed id. `kind` goes before the database path, `rest` after the
  // data root.
  std::string seed(const std::string& program, const std::string& kind, const std::string& rest) {
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + home.path() + "' '" + program + "' " + kind + " '" +
                                databasePath() + "' '" + home.path() + "/Halvestra' " + rest;
    FILE* out = ::popen(command.c_str(), "r");
    char line[80] = {};
    const bool read = out && std::fgets(line, sizeof line, out) != nullptr;
    const int status = out ? ::pclose(out) : -1;
    EXPECT_TRUE(read && status == 0) << command;
    return std::string(line).substr(0, 32);
  }

  // A text with every identifier replaced by its label (unknown ones numbered as they come) and
  // every stamp by "<t>".
  std::string named(std::string text) {
    static const std::regex id("[0-9a-f]{32}");
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z");
    std::string out;
    std::sregex_iterator it(text.begin(), text.end(), id), end;
    size_t last = 0;
    for (; it != end; ++it) {
      out += text.substr(last, it->position() - last);
      const std::string found = it->str();
      if (!labels.contains(found)) labels[found] = "#" + std::to_string(++unnamed);
      out += labels[found];
      last = it->position() + it->length();
    }
    out += text.substr(last);
    return std::regex_replace(out, stamp, "<t>");
  }

  // A stored stamp in a form that sorts as time does: the fraction padded to nine digits.
  static std::string sortable(const std::string& stamp) {
    const auto dot = stamp.find('.');
    const auto z = stamp.find('Z');
    if (z == std::string::npos) return stamp;
    std::string whole = stamp.substr(0, dot == std::string::npos ? z : dot);
    std::string fraction = dot == std::string::npos ? "" : stamp.substr(dot + 1, z - dot - 1);
    fraction.resize(9, '0');
    return whole + "." + fraction;
  }

  // The "startup_status" lines of the agent's standard output from the given offset on.
  std::vector<std::string> statusLines(size_t from) {
    std::vector<std::string> out;
    static const std::regex line(R"re(\{"event":"startup_status","message":"([^"]*)","stage":"([^"]*)"\})re");
    const std::string text = agent->stdoutText().substr(from);
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.push_back("status " + (*it)[2].str() + " " + (*it)[1].str());
    }
    return out;
  }

  // What the agent wrote since the audit row `afterAudit`: its audit rows and, among the rows
  // `settled` names, those whose stamp moved past `since`, one timeline in the order of their
  // stamps (an audit row after a record written at the same instant).
  std::vector<std::string> written(int64_t afterAudit, const std::string& since) {
    std::vector<std::tuple<std::string, int, int64_t, std::string>> events;
    for (const auto& r : rows("SELECT id,created_at,action,entity_type,entity_id,detail FROM audit WHERE id>" +
                              std::to_string(afterAudit) + " ORDER BY id")) {
      events.emplace_back(sortable(r[1]), 1, std::stoll(r[0]),
                          "audit " + r[2] + " " + r[3] + " " + named(r[4]) + " " + named(r[5]));
    }
    for (const auto& [table, stampColumn] : settled) {
      for (const auto& r : rows("SELECT id," + stampColumn + ",state FROM " + table)) {
        if (sortable(r[1]) <= sortable(since)) continue;
        events.emplace_back(sortable(r[1]), 0, 0, "row " + table + " " + named(r[0]) + " " + r[2]);
      }
    }
    std::sort(events.begin(), events.end());
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::get<3>(e));
    return out;
  }

  std::map<std::string, std::string> labels;
  int unnamed = 0;
  // The tables whose seeded rows the recovery settles, with the column its settling stamps.
  const std::vector<std::pair<std::string, std::string>> settled = {
      {"operations", "updated_at"},
      {"snapshot_jobs", "updated_at"},
      {"cookie_rehearsal_jobs", "updated_at"},
      {"profile_batches", "updated_at"},
      {"profile_change_batches", "updated_at"},
      {"cookie_batch_backup_jobs", "updated_at"},
      {"cookie_batch_candidate_jobs", "updated_at"},
      {"cookie_batch_publication_jobs", "updated_at"},
      {"cookie_batch_recovery_jobs", "updated_at"},
  };
};

TEST_F(StartupShutdownOrderE2E, aStartAndAStopKeepTheirOrderOfStepsAndReports) {
  const std::string gone = createProfile("gone"), journal = createProfile("journal"),
                    snapshot = createProfile("snapshot"), rehearsal = createProfile("rehearsal"),
                    backup = createProfile("backup"), candidate = createProfile("candidate"),
                    publication = createProfile("publication"), first = createProfile("first"),
                    second = createProfile("second");
  stop();

  // What an earlier agent left open: a run whose process is gone, a running operation, a queued
  // snapshot job and rehearsal, a queued creation and change batch, one running task of each
  // batch cookie table that can be sealed from outside, and a running recovery of a publication.
  const std::string t0 = "2026-01-01T00:00:00Z";
  const std::string runId = gone.substr(0, 16) + std::string(16, '0');
  exec("INSERT INTO runs(profile_id,pid,run_id,started_at) VALUES('" + gone + "',999999999,'" + runId + "','" + t0 +
       "');INSERT INTO run_history(run_id,profile_id,pid,started_at) VALUES('" + runId + "','" + gone +
       "',999999999,'" + t0 + "')");
  const std::string operation = std::string(31, '0') + "1";
  labels[operation] = "operation";
  exec("INSERT INTO operations(id,request_key,kind,profile_id,state,stage,created_at,updated_at) VALUES('" + operation +
       "','" + std::string(31, '1') + "2','start','" + journal + "','running','launching','" + t0 + "','" + t0 + "')");
  const std::string snapshotJob = std::string(31, '0') + "2";
  labels[snapshotJob] = "snapshot job";
  exec("INSERT INTO snapshot_jobs(id,request_key,kind,profile_id,state,stage,created_at,updated_at) VALUES('" +
       snapshotJob + "','" + std::string(31, '1') + "3','snapshot','" + snapshot + "','queued','queued','" + t0 +
       "','" + t0 + "')");
  const std::string rehearsalJob = std::string(31, '0') + "3";
  labels[rehearsalJob] = "rehearsal job";
  exec("INSERT INTO cookie_rehearsal_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
       "request_fingerprint) VALUES('" + rehearsalJob + "','" + std::string(31, '1') + "4','" + rehearsal +
       "',1,'queued','queued','" + t0 + "','" + t0 + "',x'00')");
  const std::string creationBatch = std::string(31, '0') + "4", changeBatch = std::string(31, '0') + "5";
  labels[creationBatch] = "creation batch";
  labels[changeBatch] = "change batch";
  exec("INSERT INTO profile_batches(id,request_key,request_hash,state,created_at,updated_at) VALUES('" + creationBatch +
       "','" + std::string(31, '1') + "5','h','queued','" + t0 + "','" + t0 + "');" +
       "INSERT INTO profile_change_batches(id,request_key,request_hash,patch_json,state,created_at,updated_at) VALUES('" +
       changeBatch + "','" + std::string(31, '1') + "6','h','{}','running','" + t0 + "','" + t0 + "')");
  labels[seed(batchTaskSeedProgram(), "backup", backup)] = "backup task";
  labels[seed(batchTaskSeedProgram(), "candidate", candidate)] = "candidate task";
  labels[seed(batchTaskSeedProgram(), "publication", publication)] = "publication task";
  labels[seed(batchRecoverySeedProgram(), "", first + " " + second + " running")] = "recovery task";

  const int64_t beforeStart = count("SELECT max(id) FROM audit");
  const std::string startedAt = rows("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')")[0][0];
  start();
  std::vector<std::string> trail = statusLines(0);
  for (const std::string& line : written(beforeStart, startedAt)) trail.push_back(line);

  // While it runs, one active row that no key opens in each table a task pass of the stop reads.
  const std::string beforeStop = rows("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')")[0][0];
  const int64_t beforeStopAudit = count("SELECT max(id) FROM audit");
  struct Damaged {
    std::string table, scope;
  };
  const Damaged damaged[] = {
      {"cookie_batch_recovery_gate_jobs", "internal_cookie_batch_recovery_gate_task"},
      {"cookie_batch_recovery_jobs", "internal_cookie_batch_original_recovery_task"},
      {"cookie_batch_publication_jobs", "internal_cookie_batch_publication_task"},
      {"cookie_batch_candidate_jobs", "internal_cookie_batch_candidate_task"},
      {"cookie_batch_backup_jobs", "internal_cookie_batch_backup_task"},
      {"cookie_persistent_rehearsal_jobs", "internal_persistent_cookie_rehearsal"},
      {"cookie_json_rehearsal_jobs", "internal_cookie_rehearsal_v2"},
  };
  int n = 0;
  for (const Damaged& d : damaged) {
    ++n;
    exec("INSERT INTO " + d.table + "(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) VALUES('" +
         std::string(31, 'd') + std::to_string(n) + "','" + std::string(31, 'e') + std::to_string(n) + "','" +
         journal + "','running','" + t0 + "','" + t0 + "',x'0102','" + d.scope + "')");
  }
  exec("INSERT INTO cookie_export_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt) VALUES('" +
       std::string(31, 'd') + "9','" + std::string(31, 'e') + "9','" + journal + "','running','" + t0 + "','" + t0 +
       "',x'0102')");

  const size_t startOutput = agent->stdoutText().size();
  agent->sendSignal(SIGINT);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << agent->stderrText();
  trail.push_back("-- stop");
  for (const std::string& line : statusLines(startOutput)) trail.push_back(line);
  for (const std::string& line : written(beforeStopAudit, beforeStop)) trail.push_back(line);

  const std::vector<std::string> expected = {
      "status database_check 正在检查本地数据库版本与完整性",
      "status browser_discovery 正在验证已安装浏览器",
      "audit recover profile gone 旧运行进程已退出，恢复检查已记录",
      "row snapshot_jobs snapshot job interrupted",
      "row cookie_rehearsal_jobs rehearsal job interrupted",
      "row cookie_batch_candidate_jobs candidate task failed",
      "audit cookies_batch_candidate_task_recovered operation candidate task 批量受管候选受保护事实已记录；原环境未发布，不记录来源内容",
      "row cookie_batch_recovery_jobs recovery task cleanup_pending",
      "audit cookies_batch_original_recovery_retired operation recovery task 独立原树恢复受保护事实已记录；不授予历史执行权限",
      "row cookie_batch_publication_jobs publication task failed",
      "audit cookies_batch_publication_task_recovered operation publication task 批量原环境发布与逐目标补偿受保护事实已记录；真实动作事实保持，不记录来源内容",
      "row cookie_batch_backup_jobs backup task failed",
      "audit cookies_batch_backup_task_recovered operation backup task 批量备份受保护事实已记录；原环境未发布，不记录来源内容",
      "row operations operation interrupted",
      "row profile_batches creation batch interrupted",
      "row profile_change_batches change batch interrupted",
      "-- stop",
      "status batch_recovery_gate_task_pending 处置任务事实待认证；不重放处置或解除未知门禁",
      "status batch_cookie_original_recovery_pending 受保护恢复事实保持全部目标门禁；不会重放恢复",
      "status batch_cookie_publication_recovery_pending 实际发布事实待认证恢复；不会重放发布或补偿",
      "status batch_cookie_candidate_recovery_pending 受管候选实际事实待恢复；原数据与备份保持",
      "status batch_cookie_backup_shutdown_pending 批量备份待启动认证清理；不会重放来源",
      "status persistent_rehearsal_shutdown_pending 持久扩展排演待启动事实核对；不会重放来源",
      "status cookie_rehearsal_v2_shutdown_pending 独立排演任务待启动清理核对；不会重放来源",
      "status cookie_export_shutdown_pending Cookie导出任务待启动清理核对；不会重放或返回结果",
  };
  std::string shown;
  for (const std::string& line : trail) shown += "      \"" + line + "\",\n";
  EXPECT_EQ(trail, expected) << shown;
}

}  // namespace
}  // namespace halvestra::testing
