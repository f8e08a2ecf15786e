// Backups of the caches a real Chromium left, checked from outside the code that wrote them: the
// directory's shape and modes, the manifest unsealed with the user's key, the archive decrypted
// by a record reader of the test's own and read by Python's tarfile, and the live cache untouched.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>

#include "cache/cache_backup.h"
#include "cache/cache_backup_verify.h"
#include "cache/cache_browser_test_support.h"
#include "cache/cache_test_support.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using cachetest::ChromiumCacheTest;
using testing::shellOutput;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The record stream read here, not by the agent's reader: "HVSSNAP1", an 8-byte nonce prefix,
// then records of a 4-byte big-endian length, that many ciphertext bytes and a 16-byte tag, each
// under AES-256-GCM with the prefix and the record's number as nonce and the length as
// additional data, ended by an empty record and nothing after it.
std::optional<std::string> decryptStream(const std::string& file, const std::vector<uint8_t>& key) {
  if (file.size() < 16 || file.compare(0, 8, "HVSSNAP1") != 0 || key.size() != 32) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  std::string plain;
  size_t pos = 16;
  for (uint32_t number = 0;; ++number) {
    if (pos + 4 > file.size()) return std::nullopt;
    const uint32_t n = be32(bytes + pos);
    if (pos + 4 + n + 16 > file.size()) return std::nullopt;
    uint8_t nonce[12];
    std::memcpy(nonce, bytes + 8, 8);
    nonce[8] = uint8_t(number >> 24), nonce[9] = uint8_t(number >> 16), nonce[10] = uint8_t(number >> 8),
    nonce[11] = uint8_t(number);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(n, '\0');
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes + pos, 4) == 1;
    if (ok && n > 0) {
      ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &len, bytes + pos + 4,
                             static_cast<int>(n)) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(bytes + pos + 4 + n)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + len, &len) == 1;
    if (!ok) return std::nullopt;
    pos += 4 + n + 16;
    if (n == 0) return pos == file.size() ? std::optional<std::string>(plain) : std::nullopt;
    plain += out;
  }
}

// One line per member as Python's tarfile reads it, then the bytes after the last member.
const char* kTarfileScript = R"py(
import sys, tarfile
path = sys.argv[1]
data = open(path, 'rb').read()
with tarfile.open(path, 'r:') as tf:
    for m in tf:
        print('%s|%s|%o|%d|%d|%s|%s|%d|%d' % (m.name, m.type.decode(), m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime, m.size))
    rest = data[tf.offset:]
print('end|%d|%d' % (len(rest), rest.count(0)))
)py";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ChromiumCacheTest, BackupsOfRealCachesPassIndependentChecks) {
  Profile p = chromeProfileAfterARun();
  const std::string ud = userData(p.id);
  ASSERT_TRUE(fs::is_directory(ud + "/Default/Cache/Cache_Data"));
  const std::string live = cachetest::treeDigest(ud);
  const std::string script = root.path() + "/read_tar.py";
  std::ofstream(script) << kTarfileScript;

  for (const cacheSelection& selection : std::vector<cacheSelection>{{"http_cache", "code_cache"}, {"gpu_persistent_cache"}}) {
    SCOPED_TRACE(selection.front());
    const cacheBackupRequest req = cachetest::backupRequest(p.id, selection);
    cachetest::Built b = cachetest::buildUnderGate(*manager, req);
    ASSERT_TRUE(b.result) << b.result.error().message();
    ASSERT_TRUE(b.facts.Completed && !b.facts.CleanupPending);

    const std::string base = root.path() + "/backups/cache-v1/" + p.id;
    const std::string dir = base + "/" + req.operationId;
    for (auto& e : fs::directory_iterator(base)) EXPECT_FALSE(e.path().filename().string().starts_with(".pending-"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"archive.enc", "manifest.dpapi"}));

    // The manifest, unsealed with the user's key, is canonical and lists every live entry.
    const std::string sealed = readFile(dir + "/manifest.dpapi");
    auto plain = secretstore::Unprotect(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
    ASSERT_TRUE(plain) << plain.error().message();
    auto doc = json::parse(plain->view());
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::write(*doc), plain->view());
    std::set<std::string> liveNames;
    for (const std::string& category : selection) {
      auto top = cacheInventoryPath(ud, category, true);
      ASSERT_TRUE(top);
      if (!fs::exists(*top)) continue;
      liveNames.insert(category);
      for (auto& e : fs::recursive_directory_iterator(*top)) {
        liveNames.insert(category + "/" + fs::relative(e.path(), *top).string());
      }
    }
    EXPECT_GT(liveNames.size(), 1u) << "Chromium left nothing of " << selection.front();
    const json::Value* entries = doc->find("entries");
    ASSERT_TRUE(entries);
    std::set<std::string> listed;
    std::string expected;
    for (const json::Value& e : entries->items()) {
      const std::string name = e.find("name")->asString();
      const bool directory = e.find("directory")->asBool();
      listed.insert(name);
      expected += name + "|" + (directory ? "5|700" : "0|600") + "|0|0|||0|" +
                  (directory ? "0" : e.find("size")->numberText()) + "\n";
    }
    EXPECT_EQ(listed, liveNames);

    // The archive, decrypted here and read by tarfile, holds the entries in manifest order.
    const std::string archive = readFile(dir + "/archive.enc");
    auto key = base64Decode(doc->find("key")->asString());
    ASSERT_TRUE(key);
    auto tar = decryptStream(archive, *key);
    ASSERT_TRUE(tar) << "the archive does not decrypt";
    const std::string tarPath = root.path() + "/plain.tar";
    std::ofstream(tarPath, std::ios::binary) << *tar;
    const std::string read = shellOutput("/usr/bin/python3 '" + script + "' '" + tarPath + "'");
    EXPECT_EQ(read, expected + "end|1024|1024\n");
    EXPECT_EQ(shellOutput("sha256sum '" + dir + "/archive.enc' | cut -c1-64"), doc->find("archiveSha256")->asString() + "\n");
    fs::remove(tarPath);

    cacheBackupManifest m;
    EXPECT_TRUE(verifyCacheBackup(Context::background(), dir, ud, p.id, req.operationId, m));
  }
  EXPECT_EQ(cachetest::treeDigest(ud), live);
}

}  // namespace
}  // namespace halvestra
