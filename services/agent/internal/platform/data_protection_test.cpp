/*
 * Exercises sealing and opening against real key files under a temporary home directory. The
 * fixture points HOME there and keeps XDG_CONFIG_HOME out of the way, so the code under test
 * creates its key where keyDir and keyFile look. The tests cover the sealed format, where the key
 * is placed, refusal of damaged values and of unsuitable key files, and a race between first
 * seals.
 */
#include "internal/platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/platform/env_test_support.h"

namespace halvestra::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// home is declared first because homeVar is initialised from its path.
class DataProtectionTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeVar{"HOME", home.path()};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};
  std::string keyDir() const { return home / ".config/halvestra"; }
  std::string keyFile() const { return keyDir() + "/data-protection.key"; }
};

// Uses lstat, so a link would show its own mode and not that of its target.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(DataProtectionTest, RoundTripsAndCreatesAPrivateKey) {
  const auto secret = bytesOf("a secret");
  auto sealed = protectData(secret);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // 8 bytes of text become 36: 12 of nonce, 8 of ciphertext and 16 of tag.
  EXPECT_EQ(sealed->size(), secret.size() + 28);
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(fs::file_size(keyFile()), 32u);

  auto opened = unprotectData(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), "a secret");

  // Empty input still yields a nonce and a tag, and opens to an empty buffer instead of an error.
  auto empty = protectData({});
  ASSERT_TRUE(empty);
  auto openedEmpty = unprotectData(*empty);
  ASSERT_TRUE(openedEmpty);
  EXPECT_TRUE(openedEmpty->empty());
}

TEST_F(DataProtectionTest, EverySealUsesAFreshNonce) {
  const auto secret = bytesOf("same");
  auto a = protectData(secret);
  auto b = protectData(secret);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Compares the first 12 bytes on their own, which is the nonce itself.
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12), std::vector<uint8_t>(b->begin(), b->begin() + 12));
}

TEST_F(DataProtectionTest, HonoursXdgConfigHome) {
  TempDir cfg;
  ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
  ASSERT_TRUE(protectData(bytesOf("x")));
  EXPECT_TRUE(fs::exists(cfg / "halvestra/data-protection.key"));
  EXPECT_FALSE(fs::exists(keyFile()));
}

TEST_F(DataProtectionTest, AnyChangedByteFailsToOpen) {
  auto sealed = protectData(bytesOf("payload"));
  ASSERT_TRUE(sealed);
  // Flips one bit in each of the 35 positions, so nonce, ciphertext and tag are all covered.
  for (size_t i = 0; i < sealed->size(); ++i) {
    auto damaged = *sealed;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(unprotectData(damaged)) << "byte " << i;
  }
  // One byte short of the 28 that even empty input needs.
  EXPECT_FALSE(unprotectData(std::span(*sealed).first(27)));
}

TEST_F(DataProtectionTest, AnotherUsersKeyFailsToOpen) {
  auto sealed = protectData(bytesOf("mine"));
  ASSERT_TRUE(sealed);
  TempDir otherHome;
  ScopedEnv other("HOME", otherHome.path());
  ASSERT_TRUE(protectData(bytesOf("theirs")));  // gives the other home a key of its own
  // The other home has a key by now, so this fails on the tag and not on a missing key.
  EXPECT_FALSE(unprotectData(*sealed));
}

TEST_F(DataProtectionTest, OpeningNeverCreatesAKey) {
  auto sealed = protectData(bytesOf("lost"));
  ASSERT_TRUE(sealed);
  fs::remove(keyFile());
  auto opened = unprotectData(*sealed);
  ASSERT_FALSE(opened);
  // The exact message tells a missing key apart from a failed tag check.
  EXPECT_EQ(opened.error().message(), "data protection key not found");
  EXPECT_FALSE(fs::exists(keyFile()));

  // With the folder gone as well, opening must not bring it back.
  fs::remove_all(home / ".config");
  EXPECT_FALSE(unprotectData(*sealed));
  EXPECT_FALSE(fs::exists(keyDir()));
}

TEST_F(DataProtectionTest, RefusesAKeyOthersCouldReadOrReplace) {
  auto sealed = protectData(bytesOf("guarded"));
  ASSERT_TRUE(sealed);
  // Holds the right key bytes, so the link case is refused for being a link and not for its
  // content.
  const std::string elsewhere = home / "elsewhere.key";
  fs::copy_file(keyFile(), elsewhere);

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"key readable by others", [&] { fs::permissions(keyFile(), fs::perms(0644)); }},
      {"folder open to others", [&] { fs::permissions(keyDir(), fs::perms(0755)); }},
      {"key of the wrong size", [&] { fs::resize_file(keyFile(), 31); }},
      {"key is a link",
       [&] {
         fs::remove(keyFile());
         fs::create_symlink(elsewhere, keyFile());
       }},
      {"folder is a link",
       [&] {
         fs::rename(keyDir(), home / "moved");
         fs::create_directory_symlink(home / "moved", keyDir());
       }},
  };
  // An intact copy from which the key folder is rebuilt after each case.
  const std::string saved = home / "saved";
  fs::copy(keyDir(), saved, fs::copy_options::recursive);
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_FALSE(unprotectData(*sealed)) << c.name;
    // Sealing must refuse as well, not replace the spoiled key with a new one.
    EXPECT_FALSE(protectData(bytesOf("x"))) << c.name;
    // When the folder has become a link, this removes only the link; the real folder was renamed
    // to "moved" and is removed next.
    fs::remove_all(keyDir());
    fs::remove_all(home / "moved");
    fs::copy(saved, keyDir(), fs::copy_options::recursive);
    // The modes are set explicitly because the copy need not keep the exact ones the key check
    // demands.
    fs::permissions(keyDir(), fs::perms(0700));
    fs::permissions(keyFile(), fs::perms(0600));
    // Shows that the next case starts from a working key, so its refusal comes from its own
    // change.
    ASSERT_TRUE(unprotectData(*sealed)) << "restoring after " << c.name;
  }
}

TEST_F(DataProtectionTest, RefusesAKeyOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the key to another user";
  auto sealed = protectData(bytesOf("owned"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::chown(keyFile().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(unprotectData(*sealed));
  // Gives the key back first, so that the second refusal can come only from the folder's owner.
  ASSERT_EQ(::chown(keyFile().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(keyDir().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(unprotectData(*sealed));
}

TEST_F(DataProtectionTest, ConcurrentFirstSealsAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Every slot exists before the threads start and each thread writes only its own, so no lock is
  // needed.
  std::vector<Result<std::vector<uint8_t>>> sealed(kThreads, fail("not run"));
  {
    // The inner scope ends by joining the threads, so all results are in place before they are
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { sealed[i] = protectData(bytesOf("race")); });
    }
  }
  for (auto& s : sealed) {
    ASSERT_TRUE(s) << s.error().message();
    // Every value must open with the one key left on disk, which shows that no thread sealed under
    // a key that lost the race.
    auto opened = unprotectData(*s);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), "race");
  }
  // Only the key is left: no temporary file of a losing writer stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyDir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace halvestra::platform
