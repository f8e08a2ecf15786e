/*
 * Checks snapshots from creation to restore against real files on disk. A fixture builds one
 * profile tree; the tests snapshot it, then read the result through the agent's reader and by
 * separate means: a decryptor written here, an HMAC computed here, and Python's tar reader. Other
 * tests damage a finished snapshot, refuse bad creation requests, extract and compare versions,
 * and preview ids that lead nowhere. Tests edit files in sequence, so later checks in a test often
 * rest on what earlier steps left behind. The last test needs permission to mount a small volume
 * and skips itself without it.
 */
#include "profiledata/snapshot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/snapshot_restore.h"
#include "tests/support/shell.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector, so a missing file shows up in the
// comparisons that follow, not here.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The marker keeps a command that printed the right text but exited with an error from matching an
// expected listing.
std::string run(const std::string& command) {
  testing::ShellResult r = testing::runShell(command);
  if (r.status != 0) r.out += "<failed>";
  return r.out;
}

// Opens archive.enc without the agent's reader: header, records with their nonces and length
// bytes as additional data, exactly one end record, nothing after it.
std::vector<uint8_t> decryptIndependently(const std::vector<uint8_t>& s, std::span<const uint8_t> key) {
  EXPECT_EQ(std::string(s.begin(), s.begin() + 8), "HVSSNAP1");
  std::vector<uint8_t> plain;
  // The header takes 16 bytes: the 8-byte magic, then 8 bytes that begin each record's nonce.
  size_t off = 16;
  uint32_t n = 0;
  for (;;) {
    // A record is a 4-byte big-endian length, that many encrypted bytes and a 16-byte tag. Length
    // bytes 00 10 00 00, for example, give 1048576.
    const uint32_t len = (uint32_t(s[off]) << 24) | (uint32_t(s[off + 1]) << 16) | (uint32_t(s[off + 2]) << 8) | s[off + 3];
    uint8_t nonce[12];
    std::memcpy(nonce, s.data() + 8, 8);
    // The last four nonce bytes are the record's index, big-endian: record 258 ends in 0, 0, 1, 2.
    // A record moved to another position would be opened with the wrong nonce and fail its tag.
    nonce[8] = uint8_t(n >> 24), nonce[9] = uint8_t(n >> 16), nonce[10] = uint8_t(n >> 8), nonce[11] = uint8_t(n);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int out = 0;
    // The spare byte keeps the buffer non-empty for the end record, whose length is 0.
    std::vector<uint8_t> rec(len + 1);
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    // A null output buffer makes OpenSSL take these four length bytes as additional data, so a
    // changed length breaks the tag although the length itself is not encrypted.
    EVP_DecryptUpdate(c, nullptr, &out, s.data() + off, 4);
    EVP_DecryptUpdate(c, rec.data(), &out, s.data() + off + 4, static_cast<int>(len));
    // The expected tag has to be set before the final call, which is where it is compared.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(s.data() + off + 4 + len));
    const bool ok = EVP_DecryptFinal_ex(c, rec.data() + out, &out) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok) << "record " << n;
    off += 4 + len + 16;
    ++n;
    // The end record passes through the same tag check before the loop stops; it occupies 20
    // bytes, 4 of length and 16 of tag.
    if (len == 0) break;
    plain.insert(plain.end(), rec.begin(), rec.begin() + len);
  }
  EXPECT_EQ(off, s.size());
  return plain;
}

// Gives each test a chrome profile with a populated user-data tree and a runtime version. Expected
// counts, sizes and listings in the tests follow from the files made in SetUp, so a change there
// means changing those figures too.
class SnapshotTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    profile = createProfile("chrome");
    const std::string d = userData(profile.id);
    put(d + "/Local State", "{\"state\":1}");
    put(d + "/Default/Cookies", std::string(3 * 1048576 + 17, 'c'));
    // At 110 characters this name is longer than the 100-byte name field of a plain tar header, so
    // the archive needs another way to store it.
    put(d + "/Default/" + std::string(110, 'n'), "long name");
    put(d + "/Default/书签", "bookmarks");
    // An empty directory can only survive if directories are archived as entries of their own.
    fs::create_directories(d + "/Default/Empty");
    // This link must be left out without stopping the snapshot, unlike the link placed under
    // Default in CreationRefusalsLeaveNoTrace, which makes creation fail.
    fs::create_symlink("host-1", d + "/SingletonLock");
    ::chmod((d + "/Local State").c_str(), 0640);
  }
  std::string dir(const std::string& sid) { return root.path() + "/backups/snapshots/" + profile.id + "/" + sid; }
  // Builds the map the agent's reader is compared with. A directory's key ends in a slash and its
  // value is the word directory, as in "Default/Empty/"; a file's value is the SHA-256 of its
  // content in hex. Links are skipped, since the archive does not hold them.
  SnapshotTreeMap liveTree() {
    SnapshotTreeMap m;
    const std::string d = userData(profile.id);
    for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) continue;
      std::string rel = fs::relative(it->path(), d).string();
      if (it->is_directory()) {
        m[rel + "/"] = "directory";
      } else {
        auto b = readBytes(it->path().string());
        m[rel] = sha256Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
    }
    return m;
  }
  Profile profile;
  ProfileRuntimeVersion runtime{"chrome", "120.0.1.2", 1, "2026-01-01T00:00:00Z"};
};

TEST_F(SnapshotTest, ArchiveAndManifestReadBackIndependently) {
  const std::string sid = newID();
  auto info = createSnapshotWithID(Context::background(), root.path(), profile, runtime, "manual", sid);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, sid);
  EXPECT_EQ(info->integrity, "verified");
  EXPECT_EQ(info->fileCount, 4);
  // Local State has 11 bytes, Cookies 3145745, and the two small files 9 each, 3145774 together.
  EXPECT_EQ(info->plainBytes, 11 + 3 * 1048576 + 17 + 9 + 9);
  // The folder used while the snapshot is being built must be gone once it is complete.
  EXPECT_FALSE(fs::exists(root.path() + "/backups/snapshots/" + profile.id + "/.pending-" + sid));

  // Modes: the directory and both files owner-only.
  struct stat st;
  ASSERT_EQ(::stat(dir(sid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"archive.enc", "manifest.json"}) {
    ASSERT_EQ(::stat((dir(sid) + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // The manifest: indented text with the fixed member order, a sealed key that unseals for this
  // user, a MAC over the compact encoding, the archive's size and digest.
  const auto text = readBytes(dir(sid) + "/manifest.json");
  const std::string manifestText(text.begin(), text.end());
  EXPECT_TRUE(manifestText.starts_with("{\n  \"version\": 1,\n  \"product\": \"Halvestra\",\n  \"id\": \"" + sid + "\",\n"));
  EXPECT_TRUE(manifestText.ends_with("\"\n}\n"));
  auto m = json::parse(manifestText);
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  for (const auto& [k, v] : m->members()) names.push_back(k);
  // The vectors are compared in order, so a member that is moved fails as well as one that is
  // added, renamed or dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "product", "id", "profileId", "createdAt", "source", "browser",
                                             "browserVersion", "dataFormatVersion", "fileCount", "directoryCount",
                                             "plainBytes", "archiveBytes", "archiveSha256", "wrappedKey", "mac"}));
  EXPECT_EQ(m->find("browserVersion")->asString(), "120.0.1.2");
  // Default and Default/Empty; the user-data directory itself is not counted.
  EXPECT_EQ(*m->find("directoryCount")->asInt64(), 2);
  auto sealed = base64Decode(m->find("wrappedKey")->asString());
  ASSERT_TRUE(sealed);
  // The one unsealed 32-byte key serves twice: it keys the HMAC over the manifest and decrypts the
  // archive further down.
  auto key = secretstore::Unprotect(*sealed);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  // The MAC cannot cover its own value, so it is blanked in a copy and the compact encoding of
  // that copy is authenticated. The indentation of the file on disk therefore plays no part.
  json::Value unsignedManifest = *m;
  unsignedManifest.set("mac", "");
  const std::string compact = json::write(unsignedManifest);
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key->data(), 32, reinterpret_cast<const uint8_t*>(compact.data()), compact.size(), mac, &len);
  EXPECT_EQ(m->find("mac")->asString(), hexEncode(std::span<const uint8_t>(mac, 32)));
  const auto archive = readBytes(dir(sid) + "/archive.enc");
  EXPECT_EQ(*m->find("archiveBytes")->asInt64(), static_cast<int64_t>(archive.size()));
  // The digest is taken over the encrypted file as stored, header and tags included, so it can be
  // checked without the key.
  EXPECT_EQ(m->find("archiveSha256")->asString(),
            sha256Hex(std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size())));
  // The plain key is nowhere in the manifest.
  EXPECT_EQ(manifestText.find(hexEncode(key->bytes())), std::string::npos);
  EXPECT_EQ(manifestText.find(base64Encode(key->bytes())), std::string::npos);

  // The tar inside, read by Python: the walk's order, names with "/", modes.
  const auto tarBytes = decryptIndependently(archive, key->bytes());
  const std::string tarPath = home.path() + "/plain.tar";
  std::ofstream(tarPath, std::ios::binary).write(reinterpret_cast<const char*>(tarBytes.data()), static_cast<std::streamsize>(tarBytes.size()));
  // The line break inside the string is needed: Python does not accept a for statement after an
  // import on the same line. The tar's path arrives as the first argument.
  const std::string listing = run(
      "python3 -c \"import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): print(m.name+('/' if m.isdir() else ''), "
      "oct(m.mode), m.size)\" " + tarPath);
  const std::string n110 = std::string(110, 'n');
  // A directory comes before its contents, and names sort by bytes: Cookies, Empty, the long name,
  // then the Chinese one, with Local State after all of Default. Its 0o640 comes from the chmod in
  // SetUp, and SingletonLock does not appear.
  EXPECT_EQ(listing, "Default/ 0o755 0\nDefault/Cookies 0o644 3145745\nDefault/Empty/ 0o755 0\nDefault/" + n110 +
                         " 0o644 9\nDefault/书签 0o644 9\nLocal State 0o640 11\n")
      << listing;

  // The agent's own reader agrees member for member with the live tree.
  auto read = readSnapshotManifest(root.path(), profile.id, sid);
  ASSERT_TRUE(read) << read.error().message();
  // A null destination with a tree given collects the members and their digests without
  // extracting.
  SnapshotTreeMap tree;
  ASSERT_TRUE(verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr, &tree,
                                            read->manifest));
  EXPECT_EQ(tree, liveTree());
  // A re-indented manifest still authenticates.
  std::ofstream(dir(sid) + "/manifest.json", std::ios::trunc) << compact.substr(0, compact.size() - 1) + ",\"mac\":\"" +
                                                                     m->find("mac")->asString() + "\"}";
  EXPECT_TRUE(readSnapshotManifest(root.path(), profile.id, sid));
}

// Each change of a complete snapshot, and the error it is found by.
TEST_F(SnapshotTest, TamperingIsFound) {
  const std::string sid = newID();
  ASSERT_TRUE(createSnapshotWithID(Context::background(), root.path(), profile, runtime, "manual", sid));
  const std::string manifest = dir(sid) + "/manifest.json";
  const std::string archive = dir(sid) + "/archive.enc";
  const auto goodManifest = readBytes(manifest);
  const auto goodArchive = readBytes(archive);
  auto writeBytes = [](const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  // Starts from the good bytes each time, so edits do not add up, and leaves the old mac in place
  // unless mac is the member edited.
  auto editManifest = [&](const std::string& member, json::Value v) {
    auto m = json::parse(std::string(goodManifest.begin(), goodManifest.end()));
    m->set(member, std::move(v));
    const std::string t = json::write(*m);
    writeBytes(manifest, {t.begin(), t.end()});
  };
  // An empty want means that both the manifest and the archive must pass. A wrong id or a short
  // digest breaks the MAC too, yet is expected as "invalid", so those field checks have to answer
  // before authentication does.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string want;  // from reading the manifest, else from verifying the archive
  } cases[] = {
      {"a figure changed", [&] { editManifest("fileCount", 5); }, "snapshot manifest authentication failed"},
      {"mac in upper case still matches", [&] {
         // Only the case of the hex digits changes, so the comparison must work on the value and
         // not on the text.
         auto m = json::parse(std::string(goodManifest.begin(), goodManifest.end()));
         std::string mac = m->find("mac")->asString();
         for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         editManifest("mac", mac);
       }, ""},
      {"mac not hexadecimal", [&] { editManifest("mac", std::string(64, 'z')); }, "snapshot manifest authentication failed"},
      {"wrong id", [&] { editManifest("id", newID()); }, "snapshot manifest invalid"},
      {"short digest", [&] { editManifest("archiveSha256", "00"); }, "snapshot manifest invalid"},
      {"key sealed for nobody", [&] { editManifest("wrappedKey", base64Encode(std::string(80, 'k'))); },
       "快照密钥无法在当前 Windows 用户和机器解密；请保留原文件"},
      {"manifest too large", [&] { writeBytes(manifest, std::vector<uint8_t>(65537, ' ')); }, "snapshot manifest too large"},
      {"one byte appended to the archive", [&] {
         // The extra byte changes the digest as well; the expected message shows that the size is
         // compared first.
         auto a = goodArchive;
         a.push_back(0);
         writeBytes(archive, a);
       }, "snapshot archive size mismatch"},
      {"one byte changed in the archive", [&] {
         // The size stays the same, which leaves the digest to find it. Offset 40 lies past the
         // 16-byte header and the first record's 4 length bytes.
         auto a = goodArchive;
         a[40] ^= 1;
         writeBytes(archive, a);
       }, "snapshot archive checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are put back before each case, so a case meets only its own damage.
    writeBytes(manifest, goodManifest);
    writeBytes(archive, goodArchive);
    c.damage();
    auto read = readSnapshotManifest(root.path(), profile.id, sid);
    std::string got;
    if (!read) {
      got = read.error().message();
    } else if (auto v = verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr,
                                                      nullptr, read->manifest);
               !v) {
      got = v.error().message();
    }
    EXPECT_EQ(got, c.want);
  }
  // The last case left the archive damaged, and the checks below use this snapshot again.
  writeBytes(manifest, goodManifest);
  writeBytes(archive, goodArchive);

  // The listing reads manifests only; a damaged one is listed as invalid with its folder name.
  const std::string second = newID();
  ASSERT_TRUE(createSnapshotWithID(Context::background(), root.path(), profile, std::nullopt, "before_restore", second));
  std::ofstream(dir(second) + "/manifest.json", std::ios::trunc) << "{";
  // Three folders now exist, but the pending one must not be listed, hence the size of 2 below.
  fs::create_directories(root.path() + "/backups/snapshots/" + profile.id + "/.pending-" + newID());
  auto list = listSnapshots(root.path(), profile.id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const SnapshotInfo& i : *list) {
    if (i.id == sid) {
      EXPECT_EQ(i.integrity, "unchecked");
      EXPECT_EQ(i.browserVersion, "120.0.1.2");
    } else {
      EXPECT_EQ(i.id, second);
      EXPECT_EQ(i.integrity, "invalid");
      // Joining the strings and adding up the numbers checks three fields at once: a damaged
      // manifest must not lend the listing any of its values.
      EXPECT_EQ(i.createdAt + i.source + i.browser, "");
      EXPECT_EQ(i.fileCount + i.plainBytes + i.archiveBytes, 0);
    }
  }
  // A profile without a snapshots folder gives an empty list and not an error.
  EXPECT_TRUE(listSnapshots(root.path(), newID())->empty());

  // Another user's key cannot open it.
  halvestra::testing::TempDir other;
  // The sealed key opens only with the same HOME, so pointing it at another directory stands for
  // another user while the snapshot files stay untouched.
  platform::testing::ScopedEnv otherHome("HOME", other.path());
  auto foreign = readSnapshotManifest(root.path(), profile.id, sid);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(findApiError(foreign.error())->Code, "snapshot_key_unavailable");
  // Either entry may come first: one has a damaged manifest and the other a key that cannot be
  // unsealed here, so both are invalid.
  EXPECT_EQ((*listSnapshots(root.path(), profile.id))[0].integrity, "invalid");
}

TEST_F(SnapshotTest, CreationRefusalsLeaveNoTrace) {
  const std::string base = root.path() + "/backups/snapshots/" + profile.id;
  // The id and the source are each refused with a message of their own, and neither attempt may
  // leave a folder behind, which the check on base below covers too.
  EXPECT_EQ(createSnapshotWithID(Context::background(), root.path(), profile, runtime, "manual", "x").error().message(),
            "快照身份无效");
  EXPECT_EQ(createSnapshotWithID(Context::background(), root.path(), profile, runtime, "weekly", newID()).error().message(),
            "快照来源无效");
  // A link inside the tree stops the snapshot, and the pending folder goes with it.
  fs::create_symlink("/etc/passwd", userData(profile.id) + "/Default/evil");
  auto refused = createSnapshot(Context::background(), root.path(), profile, runtime, "manual");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "directory redirects through a link");
  // The snapshots folder may be absent or empty; only something left inside it is a failure.
  EXPECT_FALSE(fs::exists(base) && !fs::is_empty(base));
  fs::remove(userData(profile.id) + "/Default/evil");

  // A profile that never started: a valid empty snapshot whose archive is only the end marker.
  Profile fresh = createProfile("edge");
  auto empty = createSnapshot(Context::background(), root.path(), fresh, std::nullopt, "manual");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->fileCount + empty->plainBytes, 0);
  auto read = readSnapshotManifest(root.path(), fresh.id, empty->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->manifest.directoryCount, 0);
  // Without a runtime version at creation, the manifest records an empty version and format 0
  // instead of leaving the members out.
  EXPECT_EQ(read->manifest.browserVersion, "");
  EXPECT_EQ(read->manifest.dataFormatVersion, 0);
  // A tar ends with two zero blocks of 512 bytes, so with no members 1024 bytes are all there is.
  EXPECT_EQ(decryptIndependently(readBytes(read->archivePath), read->key.bytes()).size(), 1024u);
}

TEST_F(SnapshotTest, ExtractionAndCompatibility) {
  auto info = createSnapshot(Context::background(), root.path(), profile, runtime, "manual");
  ASSERT_TRUE(info);
  auto read = readSnapshotManifest(root.path(), profile.id, info->id);
  ASSERT_TRUE(read);
  const std::string dest = home.path() + "/extracted";
  fs::create_directories(dest);
  ASSERT_TRUE(verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), &dest, nullptr,
                                            read->manifest));
  EXPECT_EQ(get(dest + "/Default/书签"), "bookmarks");
  EXPECT_TRUE(fs::is_directory(dest + "/Default/Empty"));
  // Into a destination that already holds an archived name: that file fails.
  auto again = verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), &dest, nullptr,
                                             read->manifest);
  ASSERT_FALSE(again);
  // Extraction never overwrites: the destination still holds the files of the first pass, so the
  // same archive is refused there.
  EXPECT_NE(again.error().message().find("File exists"), std::string::npos);
  SnapshotTreeMap tree;
  // A destination and a tree exclude each other. The destination is still full, so getting this
  // message instead of "File exists" shows that the refusal comes before any file is written.
  EXPECT_EQ(verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), &dest, &tree,
                                          read->manifest)
                .error()
                .message(),
            "snapshot tree inspection cannot extract files");

  // One row per outcome: the same browser and version passes, while another browser, another
  // version and a missing version record each have their own message.
  struct Case {
    std::string browser;
    std::optional<ProfileRuntimeVersion> rv;
    std::string want;
  } cases[] = {
      {"chrome", runtime, ""},
      {"edge", runtime, "快照浏览器产品与当前环境不一致，原数据未修改"},
      {"chrome", ProfileRuntimeVersion{"chrome", "121.0.0.1", 1, ""}, "快照与当前浏览器数据版本不同，原数据未修改；请使用匹配的版本恢复"},
      {"chrome", std::nullopt, "当前环境缺少相同的浏览器版本记录，原数据未修改"},
  };
  for (const Case& c : cases) {
    // Only the copy's browser is changed, which keeps the fixture's profile right for the other
    // rows.
    Profile p = profile;
    p.browser = c.browser;
    auto r = checkSnapshotCompatible(read->manifest, p, c.rv);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.browser;
  }
}

// A preview asks for a snapshot by id: one that names no snapshot of the profile is the
// record's 404, and a snapshot folder whose manifest is gone is a damaged snapshot.
TEST_F(SnapshotTest, PreviewOfASnapshotThatIsNotThere) {
  const std::string absent = newID();
  // Goes through the service and not the free functions, so the mapping of a missing manifest to
  // 404 or 422 is what is tested.
  auto preview = [&](const std::string& sid) {
    auto r = profileData->previewProfileSnapshot(Context::background(), profile.id, sid);
    return r ? std::string("previewed") : messageOf(r.error());
  };
  // No snapshot of the profile was ever taken: not even its snapshots folder exists.
  EXPECT_EQ(preview(absent), "404 记录不存在");
  // Another profile's snapshot is no snapshot of this one.
  Profile other = createProfile("chrome");
  auto theirs = createSnapshot(Context::background(), root.path(), other, std::nullopt, "manual");
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(preview(theirs->id), "404 记录不存在");
  auto own = createSnapshot(Context::background(), root.path(), profile, std::nullopt, "manual");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(preview(own->id), "previewed");
  EXPECT_EQ(preview(absent), "404 记录不存在");
  // An ordinary file where the snapshot folder would be is not a directory, so it counts as no
  // snapshot.
  put(dir(absent), "not a snapshot folder");
  EXPECT_EQ(preview(absent), "404 记录不存在");
  // The folder and its archive remain, which turns the answer from 404 into 422.
  fs::remove(dir(own->id) + "/manifest.json");
  EXPECT_EQ(preview(own->id), "422 快照校验失败，原环境未修改");
  // A manifest that is there but cannot be opened stays a failure of the agent's own.
  fs::create_symlink(root.path() + "/backups/snapshots/" + other.id + "/" + theirs->id + "/manifest.json",
                     dir(own->id) + "/manifest.json");
  // Opening through the link fails with something other than file not found, so the error is
  // passed on unmapped. The rfind from position 0 tests for a prefix.
  EXPECT_EQ(preview(own->id).rfind("plain: ", 0), 0u) << preview(own->id);
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

// Too little room on the profile's volume: the restore stops with 507 before it makes its
// before-restore snapshot or touches user-data.
TEST_F(SnapshotTest, RestoreChecksItsBudgetFirst) {
  auto info = createSnapshot(Context::background(), root.path(), profile, std::nullopt, "manual");
  ASSERT_TRUE(info) << info.error().message();
  const std::string small = home.path() + "/small";
  fs::create_directories(small);
  // Mounting needs privileges the test run may not have. The 16 MiB volume has room for the copied
  // snapshot of a little over 3 MiB, yet the budget is expected to fail, so the requirement must
  // exceed the bare sizes of 7 and 3145774 bytes.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "mounting is not allowed here";
  const std::string snapshotsBelow = "/backups/snapshots/" + profile.id;
  fs::create_directories(small + snapshotsBelow);
  // Without options this copies the files directly inside the folder and no subfolders, which is
  // enough for the archive and the manifest.
  fs::copy(dir(info->id), small + snapshotsBelow + "/" + info->id);
  put(small + "/profiles/" + profile.id + "/user-data/Default/Bookmarks", "current");
  // The core is called directly with the small volume as its root. The snapshot was made without a
  // version record, so passing none here gets past the compatibility check and on to the budget.
  SnapshotRestoreOutcome out = restoreSnapshotCore(Context::background(), small, std::nullopt, info->id, profile);
  ASSERT_TRUE(out.error);
  const apiError* e = findApiError(*out.error);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 507);
  EXPECT_EQ(out.beforeSnapshotId, "");
  // Counts folders of any name, so a finished before-restore snapshot or a leftover pending folder
  // would raise the count to 2.
  size_t snapshotsLeft = 0;
  for (auto& entry : fs::directory_iterator(small + snapshotsBelow)) snapshotsLeft += entry.is_directory();
  EXPECT_EQ(snapshotsLeft, 1u);
  EXPECT_EQ(get(small + "/profiles/" + profile.id + "/user-data/Default/Bookmarks"), "current");
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace halvestra
