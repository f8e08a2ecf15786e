/*
 * Starts the agent as a child process with chosen options and judges a start by what can be seen
 * from outside: the JSON lines on standard output, the dated line on standard error, the exit
 * status and the files left on disk. The tests pin an order of start-up steps: the listen address
 * form is checked before the data root is made, the root lock and the outside services file come
 * before the database, and the port is bound after the status lines. Expected output is compared
 * as exact text, so a reordered JSON member or an extra line fails a test. Tests of a running
 * agent wait for its ready line before sending a signal or request, then wait for the exit before
 * reading the final output.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/agent_options.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

// The general message for the code startup_failed. It gives the client no cause, so the tests that
// expect it look for the cause on standard error. The two data root messages below are specific
// enough to be expected on both streams.
const std::string startupFailedMessage = "本地服务启动失败，未连接工作台。请检查数据目录和可用空间后重试。";
const std::string dataRootInvalidMessage = "数据目录无效或不可访问，请使用本产品允许的数据目录。";
const std::string dataRootLockedMessage = "数据目录正在使用或无法锁定。请关闭使用该目录的客户端后重试。";
// Status lines are compared byte for byte, so the member order inside these strings matters as
// much as their values.
const std::string databaseCheckLine =
    R"({"event":"startup_status","message":"正在检查本地数据库版本与完整性","stage":"database_check"})";
const std::string databaseMigrationLine =
    R"({"event":"startup_status","message":"正在升级本地数据结构","stage":"database_migration"})";
const std::string browserDiscoveryLine =
    R"({"event":"startup_status","message":"正在验证已安装浏览器","stage":"browser_discovery"})";
// What a start on a fresh data root prints before its ready line: the new database is built
// by the migration too.
const std::string freshStatusLines =
    databaseCheckLine + "\n" + databaseMigrationLine + "\n" + browserDiscoveryLine + "\n";

// Joins the parts without any JSON escaping, so code and message must hold no quotes, backslashes
// or control characters. The result has no line end; callers add it.
std::string errorLine(const std::string& code, const std::string& message) {
  return R"({"event":"startup_error","code":")" + code + R"(","message":")" + message + "\"}";
}

// One standard-error line: local date and time, a blank, the error's text.
void expectStderrLine(const AgentProcess& agent, const std::string& text) {
  // The stamp is 20 characters long: 10 for the date, a blank, 8 for the time, and a blank.
  // Cutting 20 characters therefore leaves the bare text. Shorter output is compared whole, which
  // keeps substr from throwing on an empty string and shows what was printed instead.
  std::string err = agent.stderrText();
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(err, stamp)) << err;
  // Comparing the whole remainder, with its one line end, also fails on a second line after the
  // expected one.
  EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, text + "\n");
}

// Starts an agent that must fail before it is ready, and checks the failure's lines.
void expectStartupFailure(AgentOptions options, const std::string& code, const std::string& message,
                          const std::string& stderrText, std::vector<std::string> statusLines = {}) {
  // The agent must have exited before its output is compared, otherwise a line still to come could
  // be missed. A failed ASSERT here leaves this helper but not the calling test, which goes on
  // with its own checks.
  auto agent = AgentProcess::start(std::move(options));
  auto status = agent->waitExit();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status) << "\n" << agent->stderrText();
  // Standard output must be the given status lines followed by one error line and nothing else.
  // With the default empty list the error line has to stand alone, which shows that the failure
  // came before the database check was announced.
  std::string want;
  for (const auto& l : statusLines) want += l + "\n";
  want += errorLine(code, message) + "\n";
  EXPECT_EQ(agent->stdoutText(), want);
  expectStderrLine(*agent, stderrText);
}

TEST(StartupTest, ListenOutsideLoopbackAddressFailsBeforeTheDataRoot) {
  for (std::string listen : {"127.0.0.1", "[::1]:0", "localhost:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(listen);
    TempDir home;
    auto options = agentOptions({"--listen", listen});
    options.appDataDir = home.path();
    expectStartupFailure(options, "startup_failed", startupFailedMessage, "listen must use 127.0.0.1");
    // A new home for each case makes this check meaningful: a folder found here can only come from
    // the start just refused.
    EXPECT_FALSE(fs::exists(home.join("Halvestra")));
  }
}

// The outside services are read right after the root lock: a malformed file ends start-up
// before the database is touched, naming the file on standard error.
TEST(StartupTest, MalformedOutsideServicesFileFailsBeforeTheDatabase) {
  TempDir home;
  // The data root is made by hand, because an ofstream creates a file but not the folders above
  // it.
  fs::create_directories(home.join("Halvestra"));
  {
    // The inner block closes the stream, which flushes the file before the agent is started and
    // reads it.
    std::ofstream f(home.join("Halvestra/outside-services.json"));
    f << R"({"addressLookupURL":"http://lookup.example"})";
  }
  auto options = agentOptions();
  options.appDataDir = home.path();
  expectStartupFailure(options, "startup_failed", startupFailedMessage,
                       "outside-services.json: addressLookupURL is not valid");
  // The missing database file shows how far start-up got; the absence of status lines is already
  // checked by the helper.
  EXPECT_FALSE(fs::exists(home.join("Halvestra/metadata.sqlite")));
}

// The port is only tried by the listening step, after the data root, the database and the
// manager: such a failure comes after both status lines.
TEST(StartupTest, UnusablePortFailsAtListening) {
  // This socket holds a port for the third case. SOCK_CLOEXEC keeps a started agent from
  // inheriting it across exec.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  // The zeroed address leaves the port at 0, so bind takes a free one and getsockname reports
  // which. A fixed port number could clash with something else on the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string inUse = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // 65536 is one above the highest port, 65535; "http" is a service name instead of a number; the
  // last address is well formed but already bound. The std::string wrappers give the list one
  // element type, as inUse is a string already.
  for (std::string listen : {std::string("127.0.0.1:65536"), std::string("127.0.0.1:http"), inUse}) {
    SCOPED_TRACE(listen);
    auto agent = AgentProcess::start(agentOptions({"--listen", listen}));
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status);
    // The migration line is expected in each round, so each start needs a data root of its own
    // that has no database yet.
    EXPECT_EQ(agent->stdoutText(), freshStatusLines +
                                       errorLine("startup_failed", startupFailedMessage) + "\n");
    std::string err = agent->stderrText();
    // The wording of the cause differs between the three cases, so the test asks just for a single
    // line that names the refused address.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, ::testing::HasSubstr(listen)) << err;
    EXPECT_TRUE(fs::exists(agent->defaultDataRoot() + "/agent.lock"));
  }
  // Closed after the loop, because the port has to stay taken while the last case runs.
  close(taken);
}

// A client that stops reading: the status lines are lost quietly, the ready line's write fails
// and start-up ends like any other failure instead of dying of SIGPIPE.
TEST(StartupTest, ClosedStandardOutputFailsTheReadyLine) {
  auto options = agentOptions();
  // Has to be set before the start, since it decides what the agent finds when it writes.
  options.closeStdout = true;
  auto agent = AgentProcess::start(options);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{1, 0})) << describe(*status);
  // Standard output is gone, so the failure can be read from standard error alone. The text is the
  // message for EPIPE.
  expectStderrLine(*agent, "write: Broken pipe");
}

// Covers an unknown flag, a flag without its value, and a second flag without its value after a
// good first one. Such errors exit with 2 rather than 1 and print no JSON, so a caller can tell a
// wrong command line from a failed start.
TEST(StartupTest, CommandLineErrorsPrintUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    // Written with one dash even where the argument has two: "--listen" is reported as "-listen".
    std::string named;  // the flag the parser's error names
  };
  const Case cases[] = {
      {{"-nope"}, "-nope"},
      {{"--listen"}, "-listen"},
      {{"-listen=127.0.0.1:0", "-data-root"}, "-data-root"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(args.back());
    TempDir home;
    auto options = agentOptions(args);
    options.appDataDir = home.path();
    auto agent = AgentProcess::start(options);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{2, 0})) << describe(*status);
    EXPECT_EQ(agent->stdoutText(), "");
    std::string err = agent->stderrText();
    // The usage text names -listen in all three cases, so this check alone does not show which
    // flag was at fault. The check of the first line does.
    EXPECT_THAT(err, ::testing::HasSubstr("-listen"));
    EXPECT_THAT(err, ::testing::HasSubstr("loopback listen address"));
    EXPECT_THAT(err, ::testing::HasSubstr("Halvestra data directory"));
    // The parser's own error comes first.
    EXPECT_THAT(err.substr(0, err.find('\n')), ::testing::HasSubstr(named));
    EXPECT_FALSE(fs::exists(home.join("Halvestra")));
  }
}

// Asking for help is not an error: the exit code is 0, though the usage text still goes to
// standard error. Standard output stays empty for readers that expect JSON lines, and no data root
// is made.
TEST(StartupTest, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(flag);
    auto agent = AgentProcess::start(agentOptions({flag}));
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status);
    EXPECT_EQ(agent->stdoutText(), "");
    EXPECT_THAT(agent->stderrText(), ::testing::HasSubstr("loopback listen address"));
    EXPECT_FALSE(fs::exists(agent->defaultDataRoot()));
  }
}

TEST(StartupTest, FreshStartPrintsStatusAndReadyLines) {
  auto agent = AgentProcess::start(agentOptions());
  auto ready = agent->waitReady();
  ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();

  // Group 1 is the port and group 2 the token of 64 lowercase hex digits. The two version texts,
  // the protocol number and the schema number are fixed here, so a change to one of them in the
  // agent needs a change here too. The delimiter "re" is needed because the pattern itself
  // contains a closing parenthesis followed by a quote.
  static const std::regex readyForm(
      R"re(^\{"baseUrl":"http://127\.0\.0\.1:([0-9]+)/local/v1","event":"ready","minDesktopVersion":"0\.35\.14",)re"
      R"re("protocolVersion":1,"schemaVersion":63,"token":"([0-9a-f]{64})","version":"0\.35\.314"\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ready->raw, m, readyForm)) << ready->raw;
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(std::to_string(ready->port), m[1].str());
  // The lines taken in while waiting and the whole text are compared separately; the second check
  // also catches a missing line end or output after the ready line.
  EXPECT_EQ(agent->linesRead(), (std::vector<std::string>{databaseCheckLine, databaseMigrationLine, browserDiscoveryLine, ready->raw}));
  EXPECT_EQ(agent->stdoutText(), freshStatusLines + ready->raw + "\n");

  struct stat st {};
  ASSERT_EQ(stat(agent->defaultDataRoot().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the nine permission bits: the owner has full
  // access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(agent->defaultDataRoot() + "/agent.lock"));

  // The listener answers on the announced port.
  HttpClient http(ready->port, ready->token);
  // An unknown route is enough here: a 404 proves that an HTTP server replied, without relying on
  // what a real route returns.
  EXPECT_EQ(http.request("GET", "/local/v1/no-such-route").status, 404);

  agent->sendSignal(SIGTERM);
  auto status = agent->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
  // The lock file outlives a clean exit, so its presence alone does not mean that a root is in
  // use.
  EXPECT_TRUE(fs::exists(agent->defaultDataRoot() + "/agent.lock"));
}

// One dash with "=" and two dashes with a separate value must both lead to a ready agent.
TEST(StartupTest, ListenFlagSpellingsAreAccepted) {
  const std::vector<std::string> cases[] = {{"-listen=127.0.0.1:0"}, {"--listen", "127.0.0.1:0"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto agent = AgentProcess::start(agentOptions(args));
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    EXPECT_NE(ready->port, 0);
  }
}

TEST(StartupTest, EachStartMakesANewToken) {
  // Both starts share one home, so a token kept in the data root would show up again in the second
  // round.
  TempDir home;
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto options = agentOptions();
    options.appDataDir = home.path();
    auto agent = AgentProcess::start(options);
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    tokens.push_back(ready->token);
    agent->sendSignal(SIGINT);
    // The first agent must be gone before the next round, as a second one on the same root is
    // refused while the first runs.
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status);
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(StartupTest, SecondAgentOnTheSameRootIsRefused) {
  auto first = AgentProcess::start(agentOptions());
  auto ready = first->waitReady();
  ASSERT_TRUE(ready) << first->stdoutText() << first->stderrText();

  auto options = agentOptions();
  options.appDataDir = first->appDataDir();
  // The lock comes before the database check, so the refused agent prints no status line.
  expectStartupFailure(options, "data_root_locked", dataRootLockedMessage, dataRootLockedMessage);
  // The refused start must not disturb the holder of the lock: the first agent still runs, and
  // still answers with the port and token it announced earlier.
  EXPECT_TRUE(first->running());
  HttpClient http(ready->port, ready->token);
  EXPECT_EQ(http.request("GET", "/local/v1/no-such-route").status, 404);

  first->sendSignal(SIGINT);
  auto status = first->waitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status);
}

TEST(StartupTest, DataRootOutsideTheAllowedFolderOrThroughALinkIsRefused) {
  TempDir home;
  TempDir elsewhere;
  fs::create_directories(home.join("Halvestra"));
  fs::create_directory_symlink(elsewhere.path(), home.join("Halvestra/link"));
  // The first root lies in another folder, the second looks allowed but leaves through the
  // symbolic link, and the third climbs out: "Halvestra/../x" ends up as "x" beside Halvestra. A
  // plain comparison of path prefixes would let the last two pass.
  for (std::string root : {elsewhere.join("root"), home.join("Halvestra/link/root"), home.join("Halvestra/../x")}) {
    SCOPED_TRACE(root);
    auto options = agentOptions({"--data-root", root});
    options.appDataDir = home.path();
    expectStartupFailure(options, "data_root_invalid", dataRootInvalidMessage, dataRootInvalidMessage);
  }
  // Refusal has to come before any folder is made. A root created through the link would show up
  // in elsewhere, and one created through ".." as x in home.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(home.join("x")));
}

TEST(StartupTest, InterruptEndsAServingAgentInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto agent = AgentProcess::start(agentOptions());
    auto ready = agent->waitReady();
    ASSERT_TRUE(ready) << agent->stdoutText() << agent->stderrText();
    agent->sendSignal(sig);
    auto status = agent->waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0})) << describe(*status) << agent->stderrText();
    // Stopping adds nothing to either stream: standard output still ends with the ready line, and
    // standard error is empty.
    EXPECT_EQ(agent->stdoutText(), freshStatusLines + ready->raw + "\n");
    EXPECT_EQ(agent->stderrText(), "");
  }
}

}  // namespace
}  // namespace halvestra::testing
