/*
 * Runs the data root functions against real folders, links and FIFOs in a temporary directory. The
 * DataRootTest fixture redirects the environment variables and the working directory, since
 * prepareRoot takes its default root from the first and its checkout search from the second. The
 * plain tests further down need no such setup and cover the path functions and the lock by
 * themselves.
 */
#include "core/data_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/env_test_support.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Saves the working directory before changing it and restores it on destruction. It cannot be
// copied, since a second copy would restore the directory once more at some later point.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A temporary world: LOCALAPPDATA at <tmp>/local, the working directory <tmp>/cwd, which is
// not inside any checkout.
class DataRootTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so tmp exists and both variables are already
  // replaced.
  DataRootTest() {
    fs::create_directories(tmp / "cwd");
    fs::create_directories(tmp / "local");
    fs::create_directories(tmp / "outside");
    cwd.emplace(tmp / "cwd");
  }
  // Leaves the temporary tree before the member tmp is destroyed.
  ~DataRootTest() override { cwd.reset(); }

  // Has to stay declared before local, whose initializer reads it.
  TempDir tmp;
  ScopedEnv local{"LOCALAPPDATA", tmp / "local"};
  ScopedEnv roaming{"APPDATA", std::nullopt};
  // Optional, so that enterCheckout can end one change of directory and begin another within a
  // test.
  std::optional<ScopedCwd> cwd;
  std::string defaultRoot() const { return tmp / "local/Halvestra"; }

  // A development checkout at <tmp>/<name> with the working directory moved inside it.
  void enterCheckout(const std::string& name, const std::string& manifest) {
    writeFile(tmp / (name + "/services/agent/CMakeLists.txt"), manifest);
    fs::create_directories(tmp / (name + "/tools/deep"));
    // The old guard first restores the original directory, so the new one saves that and not
    // <tmp>/cwd.
    cwd.reset();
    cwd.emplace(tmp / (name + "/tools/deep"));
  }
};

TEST_F(DataRootTest, EmptyRequestCreatesTheDefaultRootOwnerOnly) {
  // With the parent gone as well, the test shows that every folder created on the way is private
  // to the owner, not just the last one.
  fs::remove(tmp / "local");
  auto root = prepareRoot("");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, defaultRoot());
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(fs::status(*root).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp / "local").permissions(), fs::perms::owner_all);
}

TEST_F(DataRootTest, AcceptsAndRefusesRequests) {
  // "away" leads out of the root and "stays" leads to another folder inside it; only the first may
  // cause a refusal.
  fs::create_directories(defaultRoot() + "/real");
  fs::create_directory_symlink(tmp / "outside", defaultRoot() + "/away");
  fs::create_directory_symlink(defaultRoot() + "/real", defaultRoot() + "/stays");
  struct Case {
    std::string request;
    std::optional<std::string> want;  // nullopt: refused
  };
  // Accepted rows expect the cleaned path with links left in place, so "stays/x" keeps its name.
  // The relative row starts from <tmp>/cwd, where "../local/Halvestra/rel" lands in the default
  // root. "Halvestra-other" shares the root's text prefix but is a sibling folder.
  const Case cases[] = {
      {defaultRoot(), defaultRoot()},
      {defaultRoot() + "/", defaultRoot()},
      {defaultRoot() + "/./a//b", defaultRoot() + "/a/b"},
      {"../local/Halvestra/rel", defaultRoot() + "/rel"},
      {defaultRoot() + "/../other", std::nullopt},
      {defaultRoot() + "/../Halvestra-other", std::nullopt},
      {tmp / "outside", std::nullopt},
      {defaultRoot() + "/away/x", std::nullopt},
      {defaultRoot() + "/away", std::nullopt},
      {defaultRoot() + "/stays/x", defaultRoot() + "/stays/x"},
      {"relative-outside", std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = prepareRoot(c.request);
    if (c.want) {
      ASSERT_TRUE(root) << c.request << ": " << root.error().message();
      EXPECT_EQ(*root, *c.want) << c.request;
      EXPECT_TRUE(fs::is_directory(*root)) << c.request;
    } else {
      EXPECT_FALSE(root) << c.request;
    }
  }
  // A refusal must come before anything is created: "away/x" would otherwise have left a folder
  // "x" in here.
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  EXPECT_FALSE(fs::exists(tmp / "cwd/relative-outside"));
}

TEST_F(DataRootTest, DefaultRootThatIsALinkRefusesEverything) {
  // Each request below lies within the linked boundary, the empty one included because it stands
  // for the default root itself.
  fs::create_directory_symlink(tmp / "outside", defaultRoot());
  for (const std::string& request : {std::string(), defaultRoot(), defaultRoot() + "/x"}) {
    auto root = prepareRoot(request);
    ASSERT_FALSE(root) << request;
    EXPECT_NE(root.error().message().find("passes through a link"), std::string::npos) << root.error().message();
  }
}

TEST_F(DataRootTest, EmptyLocalFolderFallsBackToRoaming) {
  // A variable set to an empty string is treated like a missing one, so APPDATA takes over.
  ScopedEnv emptyLocal("LOCALAPPDATA", "");
  ScopedEnv roamingSet("APPDATA", tmp / "roaming");
  auto root = prepareRoot("");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, tmp / "roaming/Halvestra");
}

TEST_F(DataRootTest, NoDefaultRootRefusesEvenAnExplicitRoot) {
  // The fixture has already removed APPDATA, so no source for a default root remains.
  ScopedEnv l("LOCALAPPDATA", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_FALSE(userDataRoot());
  // The explicit path fails too, because prepareRoot looks up the default root before it reads the
  // request.
  EXPECT_FALSE(prepareRoot(tmp / "anywhere"));
}

TEST_F(DataRootTest, DevelopmentCheckoutRuntimeFolderIsASecondBoundary) {
  const std::string runtime = tmp / "co/.runtime";
  EXPECT_EQ(workspaceRuntime(), "");
  EXPECT_FALSE(prepareRoot(runtime + "/data")) << "outside a checkout";

  // The declaration sits on the second line, as the manifest is searched as one text.
  enterCheckout("co", "project(x)\nadd_executable(halvestra-agent main.cpp)\n");
  EXPECT_EQ(workspaceRuntime(), runtime);
  for (const std::string& request : {runtime, runtime + "/data"}) {
    auto root = prepareRoot(request);
    ASSERT_TRUE(root) << request << ": " << root.error().message();
    EXPECT_EQ(*root, request);
  }
  // Only .runtime becomes a boundary, not the rest of the checkout.
  EXPECT_FALSE(prepareRoot(tmp / "co/elsewhere"));
  EXPECT_TRUE(prepareRoot("")) << "the default root stays allowed";
}

TEST_F(DataRootTest, ManifestOfAnotherModuleIsNoCheckout) {
  // The manifest is in the right place, so its content alone decides.
  enterCheckout("other", "add_executable(something-else main.cpp)\n");
  EXPECT_EQ(workspaceRuntime(), "");
}

// A manifest path that is no plain file is passed over at once: a directory does not throw and a
// FIFO without a writer does not block the start; the checkout further up still counts.
TEST_F(DataRootTest, ManifestThatIsNoPlainFileIsPassedOver) {
  enterCheckout("co", "add_executable(halvestra-agent main.cpp)\n");
  // Lies between the working directory tools/deep and the real manifest in co, so the upward
  // search meets it first.
  fs::create_directories(tmp / "co/tools/services/agent/CMakeLists.txt");
  EXPECT_EQ(workspaceRuntime(), std::string(tmp / "co/.runtime"));
  fs::create_directories(tmp / "co/tools/deep/services/agent");
  // One level deeper still: the search now passes the FIFO and then the directory before it
  // reaches co.
  ASSERT_EQ(::mkfifo((tmp / "co/tools/deep/services/agent/CMakeLists.txt").c_str(), 0600), 0);
  EXPECT_EQ(workspaceRuntime(), std::string(tmp / "co/.runtime"));
}

TEST_F(DataRootTest, RuntimeFolderThatIsALinkIsRefused) {
  enterCheckout("co", "add_executable(halvestra-agent main.cpp)\n");
  // The request looks confined to the runtime folder, but the boundary itself resolves to
  // "outside" and no longer matches its own text.
  fs::create_directory_symlink(tmp / "outside", tmp / "co/.runtime");
  EXPECT_FALSE(prepareRoot(tmp / "co/.runtime/data"));
}

TEST_F(DataRootTest, LinkedBoundaryStopsTheSearchBeforeTheNextBoundary) {
  // The default root lies inside the checkout's runtime folder and is a link that stays
  // inside it: the runtime boundary alone would accept the root, but it is never consulted.
  enterCheckout("co", "add_executable(halvestra-agent main.cpp)\n");
  fs::create_directories(tmp / "co/.runtime/appdata");
  fs::create_directories(tmp / "co/.runtime/real");
  fs::create_directory_symlink(tmp / "co/.runtime/real", tmp / "co/.runtime/appdata/Halvestra");
  // Moves the default root to the link just made, which makes it the first boundary to contain the
  // request.
  ScopedEnv l("LOCALAPPDATA", tmp / "co/.runtime/appdata");
  auto root = prepareRoot(tmp / "co/.runtime/appdata/Halvestra/x");
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("passes through a link"), std::string::npos) << root.error().message();
}

TEST(WithinTest, ComparesLexically) {
  // "/a/bc" guards against a prefix comparison and "/a/b/..x" against taking any name with leading
  // dots for a parent step. Letter case counts, and a relative path never matches an absolute one
  // in either direction.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true},   {"/a/b/", "/a/b", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},      {"/a/b/../c", "/a/b", false},
      {"/a/b/..x", "/a/b", true}, {"/a/B", "/a/b", false},  {"a/b", "/a", false},
      {"/a", "a", false},       {"/", "/", true},           {"/x", "/", true},
  };
  for (const auto& [path, base, want] : cases) {
    EXPECT_EQ(within(path, base), want) << path << " in " << base;
  }
}

TEST(ResolvedPathTest, ResolvesTheExistingPartAndKeepsTheRest) {
  TempDir tmp;
  // The temporary directory may itself be reached through a link, so expected values start from
  // its resolved form.
  const std::string real = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // In "missing/../real" the ".." is removed as text before any lookup, so "missing" need not
  // exist.
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "link", real + "/real"},
      {tmp / "link/missing/more", real + "/real/missing/more"},
      {tmp / "missing/../real", real + "/real"},
      {tmp / "nothing", real + "/nothing"},
  };
  for (const auto& [path, want] : cases) {
    auto got = resolvedPath(path);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(*got, want) << path;
  }
  ScopedCwd inside(tmp / "link");
  // value_or turns a failure into an ordinary mismatch instead of reading a missing value.
  EXPECT_EQ(resolvedPath("x/y").value_or(""), real + "/real/x/y");

  // A link without a target is refused and not treated as a missing component, since resolving
  // cannot tell where it leads.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_FALSE(resolvedPath(tmp / "dangling/x"));
  std::ofstream(tmp / "file") << "x";
  // A path below a plain file fails here, whereas sameResolvedPath lets it pass.
  EXPECT_FALSE(resolvedPath(tmp / "file/x"));
}

TEST(ProfileDataPathTest, RefusesMalformedIds) {
  const std::string id(32, 'a');
  // Each value breaks one rule around the valid id of 32 times "a": letter case, length, a
  // trailing newline, or path characters at the right length (3 + 29 = 32).
  for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), id + "\n",
                                 std::string("../") + std::string(29, 'a'), std::string()}) {
    // The root does not exist: nothing is looked up before the id check.
    auto path = profileDataPath("/nonexistent-root", bad);
    ASSERT_FALSE(path) << bad;
    const apiError* e = findApiError(path.error());
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Code, "invalid_input");
    EXPECT_EQ(e->Message, "环境 ID 无效");
  }
}

TEST(ProfileDataPathTest, ConfinesTheProfileToTheRoot) {
  TempDir tmp;
  const std::string root = tmp / "root";
  fs::create_directories(root + "/profiles");
  fs::create_directories(tmp / "outside");
  // One profile that does not exist yet, one linked out of the root and one linked to another
  // folder inside it.
  const std::string fresh(32, 'a'), linkedOut(32, 'b'), linkedIn(32, 'c');
  fs::create_directory_symlink(tmp / "outside", root + "/profiles/" + linkedOut);
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/profiles/" + linkedIn);

  EXPECT_EQ(profileDataPath(root, fresh).value_or(""), root + "/profiles/" + fresh + "/user-data");
  // Accepted by its resolved place, yet returned under the profile's own name.
  EXPECT_EQ(profileDataPath(root, linkedIn).value_or(""), root + "/profiles/" + linkedIn + "/user-data");
  auto out = profileDataPath(root, linkedOut);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "profile path escapes data root");
  // Unlike a malformed id, the escape is a plain error without an API status.
  EXPECT_EQ(findApiError(out.error()), nullptr);
}

TEST(LockRootTest, SecondLockFailsWhileTheFirstIsHeld) {
  TempDir tmp;
  const std::string path = tmp / "agent.lock";
  auto first = lockRoot(path);
  ASSERT_TRUE(first) << first.error().message();
  // The second attempt comes from the same process, so the lock has to exclude that as well.
  EXPECT_FALSE(lockRoot(path));
  first->release();
  // Release gives up the lock but leaves the file, still empty, for the next holder.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(lockRoot(path));
  // The lock file is created when missing, its folder is not.
  EXPECT_FALSE(lockRoot(tmp / "missing/agent.lock"));
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// The missing names sit below the link in one case and below a real folder in the other, so only
// the link can explain the different answers.
TEST(SameResolvedPathTest, RefusesALinkAnywhereOnThePathAndAllowsMissingParts) {
  platform::testing::TempDir tmp;
  auto join = [&](const std::string& n) { return tmp.path() + "/" + n; };
  std::string real = join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), join("link").c_str()), 0);
  std::ofstream(join("file")) << "x";

  EXPECT_TRUE(sameResolvedPath(real + "/missing/deeper"));
  EXPECT_TRUE(sameResolvedPath(join("file") + "/below-a-file"));
  for (const std::string& p : {join("link"), join("link") + "/missing"}) {
    auto r = sameResolvedPath(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "directory redirects through a link");
  }
}

}  // namespace
}  // namespace halvestra
