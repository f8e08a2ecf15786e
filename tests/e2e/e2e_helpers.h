// Small helpers shared by the black-box tests: request headers and reading reply texts.
#pragma once

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "tests/e2e/agent_options.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waits.h"

namespace halvestra::testing {

inline const HttpHeaders jsonType = {{"Content-Type", "application/json"}};

// The text value of the first member of that name anywhere in a reply; "" when absent.
inline std::string textMember(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

// The failure envelope as the agent writes it.
inline std::string errorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The data member of a success reply (null when the reply is not one).
inline json::Value replyData(const HttpResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  if (!v || !v->find("data")) return json::Value();
  return *v->find("data");
}

// A text member of a decoded value; "<absent>" when it is missing or not text.
inline std::string memberText(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string("<absent>");
}

// An agent on a data root of its own that a test can stop and start again (after a kill too),
// with requests under /local/v1 and direct reads of its database.
class RestartableAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start() {
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = agentEnv;
    agent = AgentProcess::start(o);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    http = std::make_unique<HttpClient>(ready->port, ready->token);
  }
  // An orderly stop that must end with exit status 0; nothing when the agent is gone already.
  void stop() {
    if (!agent || !agent->running()) return;
    agent->sendSignal(SIGINT);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
  }

  // Starts the agent again with the named fault point failing its write as a full volume would
  // (ENOSPC); the starts after it are unarmed.
  void restartWithFailingWrite(const std::string& point) {
    stop();
    agentEnv.emplace_back("HALVESTRA_FAULT_POINT", point);
    agentEnv.emplace_back("HALVESTRA_FAULT_FAIL", "1");
    start();
    agentEnv.resize(agentEnv.size() - 2);
  }

  // A start on the same data root that start-up refuses: the agent exits 1 without a ready line,
  // having printed the start-up error that stops it when a task or run record cannot be proved.
  void expectStartRefused() {
    AgentOptions o = agentOptions();
    o.appDataDir = home.path();
    o.env = agentEnv;
    agent = AgentProcess::start(o);
    EXPECT_FALSE(agent->waitReady());
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(agent->stdoutText().find(
                  R"({"event":"startup_error","code":"operation_recovery_failed","message":"无法核对上次任务和运行记录，请保留数据后重试"})"),
              std::string::npos)
        << agent->stdoutText();
  }

  // The body of a cookie JSON v2 export job, confirmed as the profile's export preview sees it now.
  std::string jsonV2ExportBody(const std::string& id, const std::string& key) {
    HttpResponse p = call("GET", "/profiles/" + id + "/cookies/json-v2-export-preview");
    EXPECT_EQ(p.status, 200) << p.body;
    const json::Value preview = replyData(p);
    return R"({"profileId":")" + id + R"(","requestKey":")" + key + R"(","expectedUpdatedAt":")" +
           memberText(preview, "updatedAt") + R"(","expectedBrowserVersion":")" +
           memberText(preview, "browserVersion") + R"(","expectedCookieSHA256":")" +
           memberText(preview, "cookieSHA256") + R"(","confirm":true,"confirmPlaintext":true})";
  }

  // Every reply body is kept in `replies`, for tests that look for secrets in them.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpResponse r = http->request(method, "/local/v1" + path, body.empty() ? HttpHeaders{} : jsonType, body);
    replies += r.body;
    return r;
  }

  // A refused change answers exactly this error and writes no audit row.
  void expectRefused(const std::string& method, const std::string& path, const std::string& body, int status,
                     const std::string& code, const std::string& message) {
    SCOPED_TRACE(method + " " + path + " " + body);
    const int64_t before = auditCount();
    HttpResponse r = call(method, path, body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, errorBody(code, message));
    EXPECT_EQ(auditCount(), before);
  }

  // The reply of a batch read route once the batch is in a final state (or after five minutes).
  std::string waitEnded(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      HttpResponse r = call("GET", path);
      const std::string state = textMember(r.body, "state");
      if (r.status != 200 || (state != "queued" && state != "running")) return r.body;
      if (std::chrono::steady_clock::now() > deadline) return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The same for a batch of many rows, read at listPath + "/" + id: the wait reads the list at
  // listPath, which carries only each batch's counts, since reading the whole batch (up to a
  // thousand rows) at every poll would keep the database from the worker that is waited for.
  std::string waitBatchEnded(const std::string& listPath, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      HttpResponse list = call("GET", listPath);
      const json::Value batches = replyData(list);
      std::string state;
      for (const json::Value& b : batches.items()) {
        if (memberText(b, "id") == id) state = memberText(b, "state");
      }
      if (list.status != 200 || (state != "queued" && state != "running")) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return call("GET", listPath + "/" + id).body;
  }

  // The first column of the query's first row, read through a connection of the test's own.
  int64_t count(const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string path = databasePath();
    int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // Runs statements on the agent's database through a connection of the test's own.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  int64_t auditCount() { return count("SELECT count(*) FROM audit"); }
  std::string databasePath() const { return home.path() + "/Halvestra/metadata.sqlite"; }

  TempDir home;
  // Extra environment for every start (a fixture sets it in its constructor).
  std::vector<std::pair<std::string, std::optional<std::string>>> agentEnv;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<HttpClient> http;
  std::string replies;
};

}  // namespace halvestra::testing
