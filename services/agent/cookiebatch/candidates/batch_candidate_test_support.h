// The caller's side of the candidate phase for its tests: the publication task's tracking hooks
// and the hand-over, finish and final-original hooks, played in memory. It records every stage
// the phase reports and what finish received; prepare and the stages can be given behaviour.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/ids.h"
#include "runtime/manager.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace halvestra::candidatetest {

inline const char* netscapeHeader = "# Netscape HTTP Cookie File\n";

// The subdomain column is derived from the domain's leading dot, so the two cannot disagree:
// ".a.test" writes TRUE and "a.test" writes FALSE. An HttpOnly cookie is marked by a prefix on the
// domain, as the format has no column for it.
inline std::string netscapeLine(const std::string& domain, const std::string& path, bool secure,
                                int64_t expires, const std::string& name, const std::string& value,
                                bool httpOnly = false) {
  const bool domainCookie = !domain.empty() && domain.front() == '.';
  return std::string(httpOnly ? "#HttpOnly_" : "") + domain + "\t" +
         (domainCookie ? "TRUE" : "FALSE") + "\t" + path + "\t" + (secure ? "TRUE" : "FALSE") +
         "\t" + std::to_string(expires) + "\t" + name + "\t" + value + "\n";
}

// A zip of N.txt files as Python's zipfile writes it (deflated, made by version 2.0).
inline std::vector<uint8_t> zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  // The files and the archive live in a temporary directory; the bytes are read back before it
  // goes out of scope.
  halvestra::testing::TempDir dir;
  std::string names;
  for (const auto& [name, text] : files) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python reads it.
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
    names += " " + halvestra::testing::shellWord(name);
  }
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n in sys.argv[1:]: z.write(n)\n";
  // Running inside the directory keeps its path out of the entry names. Error output is merged
  // into r.out so that a failed run shows its reason in the expectation below.
  auto r = halvestra::testing::runShell("cd " + halvestra::testing::shellWord(dir.path()) +
                                        " && python3 -c " + halvestra::testing::shellWord(script) +
                                        names + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::ifstream in(dir.path() + "/out.zip", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Construct it, call build, then run. The hooks capture this and prepared points at the tracking
// member, so a Driver must stay at its address and outlive the phase that uses it.
struct Driver {
  explicit Driver(Manager& manager) : m(manager) {
    // The step stays in the manager's list, so it captures its own copy of the id and not the
    // Driver.
    const std::string id = taskId;
    m.steps.dataTaskRegisteredLocked.push_back(
        [id](Manager&, const std::string& task) { return task == id; });
    tracking.id = taskId;
    // The flag is read at each call, so a test can set cancelled in the middle of a phase, for
    // instance from onStage, and the next check fails with 408.
    tracking.check = [this]() -> Result<void> {
      if (cancelled)
        return fail(
            Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}));
      return {};
    };
    tracking.reserved = [this] { ++reservedCalls; };
    tracking.bound = [this](const std::vector<batchCookieBackupOwned>& owned) -> Result<void> {
      boundTargets = owned.size();
      return {};
    };
    // The stage is recorded before onStage runs, so a stage that a test makes fail still appears
    // in stages. An entry is the stage name, a colon and the index.
    tracking.fact = [this](std::string_view stage, int64_t index, const std::string& path,
                           const std::vector<batchCandidateFact>&) -> Result<void> {
      stages.push_back(std::string(stage) + ":" + std::to_string(index));
      if (!path.empty()) copiesSeen.push_back(path);
      if (onStage) return onStage(stage, index);
      return {};
    };
    prepared.hooks.tracking = &tracking;
    prepared.hooks.prepare = [this](batchCandidateCapability& cap,
                                    std::vector<batchCandidatePlan>& plans) {
      ++prepareCalls;
      if (prepare) return prepare(cap, plans);
      return Result<void>{};
    };
    // The outcome is stored before finishResult is returned, so a test that makes finish fail can
    // still see what it was given.
    prepared.hooks.finish = [this](const batchCandidateResult& result,
                                   const std::optional<Error>& error) {
      finished = result;
      finishedError = error;
      return finishResult ? *finishResult : Result<void>{};
    };
    // The tree is computed again from the directory and compared with the digest handed in. It
    // uses a context of its own, so the end of the phase's context does not stop the check.
    prepared.hooks.finalOriginal = [this](size_t, const std::string& dir,
                                          const cookiePublicationDigest& tree) -> Result<void> {
      auto now = cookiePublicationTree(Context(), dir);
      if (!now || *now != tree) return fail("the original changed");
      return {};
    };
  }

  // The request for the targets and the container, expiring in `seconds`.
  void build(std::vector<batchCookieTarget> targets, const std::string& format,
             const std::string& name, std::vector<uint8_t> source, int64_t seconds = 110) {
    // One moment feeds the tracking record, the hooks and the deadline in run, so the three agree.
    expires = batchUnixNow() + seconds;
    tracking.expires = expires;
    // Cleared first so that a second build does not keep old ids; there is one new id for each
    // target.
    tracking.snapshots.clear();
    for (size_t i = 0; i < targets.size(); ++i) tracking.snapshots.push_back(newID());
    containerFormat = format;
    sourceName = name;
    // The fields are set by position, so their order must match the struct. The digest is taken
    // from source here, before the move below empties it.
    prepared.request = {std::string(batchCandidateRequestFormat),
                        1,
                        newID(),
                        batchCookieSourceSHA(std::span<const uint8_t>(source)),
                        "replace_all_supported_records",
                        "preserve_matching_target_unrepresented_attributes",
                        true,
                        true};
    prepared.source = std::move(source);
    prepared.targets = std::move(targets);
    prepared.hooks.expires = expires;
  }

  // Without a build, expires is still 0, a moment long past, and the context would be over before
  // the phase starts.
  batchCandidateOutcome run(BatchCandidateService& service, const Context& parent = Context()) {
    auto [ctx, cancel] = batchCandidateDeadline(parent, expires);
    auto out = service.runBatchCookieCandidatePrepared(ctx, containerFormat, sourceName, tracking,
                                                       prepared);
    cancel();
    return out;
  }

  Manager& m;
  // Default member initialisers run before the constructor's body, which already reads this id.
  std::string taskId = newID();
  int64_t expires = 0;
  std::string containerFormat, sourceName;
  batchCandidateTaskTracking tracking;
  batchCandidatePreparedRequest prepared;
  bool cancelled = false;
  int reservedCalls = 0, prepareCalls = 0;
  size_t boundTargets = 0;
  std::vector<std::string> stages, copiesSeen;
  std::function<Result<void>(std::string_view stage, int64_t index)> onStage;
  std::function<Result<void>(batchCandidateCapability&, std::vector<batchCandidatePlan>&)> prepare;
  // Unset means that finish succeeds.
  std::optional<Result<void>> finishResult;
  // Still unset after a run if finish was never called.
  std::optional<batchCandidateResult> finished;
  std::optional<Error> finishedError;
};

// A failed ASSERT leaves only this helper, so the calling test goes on after it.
inline void expectError(const std::optional<Error>& error, int status, const std::string& code,
                        const std::string& label) {
  ASSERT_TRUE(error.has_value()) << label;
  const apiError* e = findApiError(*error);
  ASSERT_NE(e, nullptr) << label << ": " << error->text();
  EXPECT_EQ(e->Status, status) << label;
  EXPECT_EQ(e->Code, code) << label;
}

}  // namespace halvestra::candidatetest
