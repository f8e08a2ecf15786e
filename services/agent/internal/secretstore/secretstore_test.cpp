/*
 * Tests sealing and opening through the platform's data protection, with HOME pointed at a
 * temporary directory so that each test has a key of its own. They cover round trips up to the
 * size limit, the error texts, malformed values, and a key that changed or is gone.
 */
#include "internal/secretstore/secretstore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/data_protection.h"
#include "internal/platform/env_test_support.h"

namespace halvestra::secretstore {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class SecretStoreTest : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after home, because members are initialised in declaration order and this one needs
  // the directory's path.
  ScopedEnv homeVar{"HOME", home.path()};
  // Unset so that the key's place follows from HOME; two tests look for it under .config there.
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", std::nullopt};

  // A sealed value whose opened content is exactly `content`, made past Protect's own checks.
  std::vector<uint8_t> sealRaw(std::vector<uint8_t> content) {
    auto inner = platform::protectData(content);
    EXPECT_TRUE(inner);
    std::vector<uint8_t> out(kSealedHeader.begin(), kSealedHeader.end());
    out.insert(out.end(), inner->begin(), inner->end());
    return out;
  }
};

// The ASSERT leaves this helper before error() is asked of a result that succeeded.
void expectInvalid(const Result<SecureBuffer>& r, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().message(), "invalid encrypted credential data") << what;
}

TEST_F(SecretStoreTest, SealsBehindTheHeaderAndOpens) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, kMaxSecretSize}) {
    std::vector<uint8_t> secret(size);
    // The bytes run 7, 38, 69 and so on modulo 256, so a shifted or cut secret would not compare
    // equal.
    for (size_t i = 0; i < size; ++i) secret[i] = static_cast<uint8_t>(i * 31 + 7);
    auto sealed = Protect(secret);
    ASSERT_TRUE(sealed) << size << ": " << sealed.error().message();
    ASSERT_GT(sealed->size(), kSealedHeader.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sealed->data()), 19), kSealedHeader);
    auto opened = Unprotect(*sealed);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message();
    EXPECT_TRUE(std::ranges::equal(opened->bytes(), secret)) << size;
  }
}

TEST_F(SecretStoreTest, SealingTwiceGivesDifferentValuesThatBothOpen) {
  auto a = Protect(bytesOf("pw"));
  auto b = Protect(bytesOf("pw"));
  ASSERT_TRUE(a && b);
  // The same secret sealed twice must not give the same bytes, or equal passwords could be told
  // from their sealed values.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Unprotect(*a)->view(), "pw");
  EXPECT_EQ(Unprotect(*b)->view(), "pw");
}

TEST_F(SecretStoreTest, RefusesASecretOverOneMebibyteBeforeSealing) {
  auto r = Protect(std::vector<uint8_t>(kMaxSecretSize + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid encrypted credential data");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/halvestra"));  // the key was never touched
}

TEST_F(SecretStoreTest, SealingFailureHasItsOwnText) {
  ScopedEnv noHome("HOME", std::nullopt);
  auto r = Protect(bytesOf("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Windows credential encryption failed");
}

TEST_F(SecretStoreTest, RefusesMalformedSealedValues) {
  auto good = Protect(bytesOf("secret"));
  ASSERT_TRUE(good);
  const std::vector<uint8_t> header(kSealedHeader.begin(), kSealedHeader.end());
  // Bytes 0 to 17 are the label and byte 18 is the zero; copying goes on at 19, so only the zero
  // is dropped.
  std::vector<uint8_t> noZero(good->begin(), good->begin() + 18);
  noZero.insert(noZero.end(), good->begin() + 19, good->end());
  auto upper = *good;
  upper[0] = 'H';
  auto flipped = *good;
  // The last byte lies behind the header, so the header check passes and the refusal has to come
  // from opening the protected data.
  flipped.back() ^= 0x80;
  auto oversized = *good;
  oversized.resize(kMaxSealedSize + 1);

  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"header alone", header},
      {"label without the zero byte", noZero},
      {"label in another case", upper},
      {"flipped byte", flipped},
      {"over the sealed limit", oversized},
      {"opened content empty", sealRaw({})},
      {"opened content with version 0x02", sealRaw({0x02, 's'})},
      {"opened content one byte too long", [&] {
         // The version byte plus a secret of 1 MiB and one byte. Protect would refuse it, hence
         // sealRaw.
         std::vector<uint8_t> c(kMaxSecretSize + 2);
         c[0] = kPlaintextVersion;
         return sealRaw(std::move(c));
       }()},
  };
  for (const auto& [name, value] : cases) expectInvalid(Unprotect(value), name);
}

TEST_F(SecretStoreTest, AnotherUsersOrALostKeyFails) {
  auto sealed = Protect(bytesOf("mine"));
  ASSERT_TRUE(sealed);
  {
    TempDir other;
    ScopedEnv otherHome("HOME", other.path());
    // Sealing here first gives the other home a key, so the next check meets a different key and
    // not a missing one.
    ASSERT_TRUE(Protect(bytesOf("theirs")));
    expectInvalid(Unprotect(*sealed), "another user's key");
  }
  std::filesystem::remove(home / ".config/halvestra/data-protection.key");
  expectInvalid(Unprotect(*sealed), "lost key");
}

}  // namespace
}  // namespace halvestra::secretstore
