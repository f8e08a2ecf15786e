/*
 * Runs createMigrationBackup against a real store database on disk, and the manifest encoder on
 * its own. The fixture opens a store in a temporary root and keeps a write transaction open on it
 * until teardown, so each backup is read beside a held lock. The tests then judge the result by
 * what lies on disk: names, modes, header bytes, and a manifest whose digest and size are
 * recomputed from the copy. The failing cases check what a refusal leaves behind.
 */
#include "core/migration_backup.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "tests/support/temp_dir.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as they are, which the digest and size comparisons need. A file that
// cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted because directory_iterator gives no fixed order and the callers compare whole lists.
// Names with a leading dot are listed too, so a leftover pending directory shows up.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Hashes with OpenSSL directly, not with the agent's own Sha256, so the manifest's digest is
// compared with a second implementation.
std::string sha256Hex(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexEncode(std::span<const uint8_t>(d, sizeof d));
}

TEST(MigrationBackupManifestTest, EncodesOneMemberPerLineInOrder) {
  // manifestVersion, product, file and scope stay unset here, so the expected text pins their
  // default values as well.
  migrationBackupManifest m;
  m.backupId = "0123456789abcdef0123456789abcdef";
  m.sourceVersion = 40;
  m.targetVersion = 63;
  m.createdAt = "2024-05-06T07:08:09.123Z";
  m.sha256 = std::string(64, 'a');
  m.bytes = 4096;
  EXPECT_EQ(encodeMigrationBackupManifest(m),
            "{\n"
            "  \"manifestVersion\": 1,\n"
            "  \"product\": \"Halvestra\",\n"
            "  \"backupId\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"sourceVersion\": 40,\n"
            "  \"targetVersion\": 63,\n"
            "  \"createdAt\": \"2024-05-06T07:08:09.123Z\",\n"
            "  \"file\": \"metadata.sqlite\",\n"
            "  \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"bytes\": 4096,\n"
            "  \"scope\": \"metadata-only\"\n"
            "}\n");
}

// The store's database, opened as at every start: in write-ahead log mode. The backup is taken
// while the store's connection holds the write lock, as the migration does.
class MigrationBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openStoreWithHooks(root.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    // BEGIN IMMEDIATE takes the write lock at once, not at the first write. In write-ahead log
    // mode readers can still go on beside it.
    ASSERT_TRUE(store->withConnection([](Database& db) { return db.exec("BEGIN IMMEDIATE"); }));
  }
  void TearDown() override {
    // store is null when SetUp failed to open it. The result of ROLLBACK is ignored, as there is
    // no transaction to end if BEGIN failed.
    if (store) (void)store->withConnection([](Database& db) { return db.exec("ROLLBACK"); });
  }

  std::string databasePath() const { return root.join("metadata.sqlite"); }
  std::string backupsDir() const { return root.join("backups/migrations"); }

  // Declared before store, so it is destroyed after it.
  TempDir root;
  std::unique_ptr<Store> store;
};

TEST_F(MigrationBackupTest, LeavesExactlyAVerifiedCopyAndItsManifest) {
  // The fixture's database is at version 63, so 63 as the source passes the copy's version
  // comparison; the target is only written into the manifest.
  auto id = createMigrationBackup(databasePath(), root.path(), 63, 63);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(isID(*id));

  // No pending directory, and nothing beside the copy and the manifest (no -wal, no -shm).
  EXPECT_EQ(namesIn(backupsDir()), std::vector<std::string>{*id});
  const std::string dir = backupsDir() + "/" + *id;
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"manifest.json", "metadata.sqlite"}));
  // The empty name stands for the backup directory itself, which must be 0700, while both files
  // must be 0600.
  for (const std::string& name : {std::string(), std::string("/manifest.json"), std::string("/metadata.sqlite")}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, name.empty() ? 0700u : 0600u) << name;
  }

  const std::string copy = readAll(dir + "/metadata.sqlite");
  ASSERT_GT(copy.size(), 100u);
  // The copy stands alone: its header names the rollback journal, not the live file's log.
  EXPECT_EQ(copy[18], 1);
  // Bytes 18 and 19 of a SQLite header are the write and read format versions: 1 means rollback
  // journal, 2 means write-ahead log.
  EXPECT_EQ(copy[19], 1);

  const std::string manifest = readAll(dir + "/manifest.json");
  static const std::regex form(
      "\\{\n"
      "  \"manifestVersion\": 1,\n"
      "  \"product\": \"Halvestra\",\n"
      "  \"backupId\": \"([0-9a-f]{32})\",\n"
      "  \"sourceVersion\": 63,\n"
      "  \"targetVersion\": 63,\n"
      "  \"createdAt\": \"[0-9T:.Z-]+\",\n"
      "  \"file\": \"metadata.sqlite\",\n"
      "  \"sha256\": \"([0-9a-f]{64})\",\n"
      "  \"bytes\": ([0-9]+),\n"
      "  \"scope\": \"metadata-only\"\n"
      "\\}\n");
  std::smatch m;
  // The matches point into manifest, so it has to be a named string that outlives m.
  ASSERT_TRUE(std::regex_match(manifest, m, form)) << manifest;
  EXPECT_EQ(m[1].str(), *id);
  EXPECT_EQ(m[2].str(), sha256Hex(copy));
  EXPECT_EQ(m[3].str(), std::to_string(copy.size()));

  // The copy holds the database as it stood.
  auto db = openDatabase(dir + "/metadata.sqlite", "ro");
  ASSERT_TRUE(db);
  auto version = (*db)->queryRow("PRAGMA user_version");
  ASSERT_TRUE(version && *version);
  EXPECT_EQ(std::get<std::int64_t>((*version)->front()), 63);

  // A second backup lands beside the first.
  auto second = createMigrationBackup(databasePath(), root.path(), 63, 63);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(namesIn(backupsDir()).size(), 2u);
}

TEST_F(MigrationBackupTest, ACopyThatFailsItsInspectionStaysPending) {
  auto id = createMigrationBackup(databasePath(), root.path(), 62, 63);
  ASSERT_FALSE(id);
  // The verification's own failure, although the flush and the digest of the copy succeed.
  EXPECT_EQ(id.error().message(), "backup copy is at schema version 63, not 62");
  const std::vector<std::string> names = namesIn(backupsDir());
  ASSERT_EQ(names.size(), 1u);
  // ".pending-" is nine characters, so substr(9) is the identifier; testing the prefix first keeps
  // substr within the name.
  EXPECT_TRUE(names[0].starts_with(".pending-") && isID(names[0].substr(9))) << names[0];
  // The manifest is written only after the verification has passed, so the copy lies here alone.
  EXPECT_EQ(namesIn(backupsDir() + "/" + names[0]), std::vector<std::string>{"metadata.sqlite"});
}

TEST_F(MigrationBackupTest, BackupsLinkedOutOfTheRootIsRefusedBeforeAnythingIsWritten) {
  TempDir outside;
  fs::create_symlink(outside.path(), root.join("backups"));
  auto id = createMigrationBackup(databasePath(), root.path(), 63, 63);
  ASSERT_FALSE(id);
  EXPECT_TRUE(namesIn(outside.path()).empty());
}

TEST_F(MigrationBackupTest, MigrationsLinkedOutOfTheRootIsRefused) {
  TempDir outside;
  fs::create_directory(root.join("backups"));
  // Here the link is the last part of the path and its target exists, so a pending directory would
  // land outside the root if the check let it through.
  fs::create_symlink(outside.path(), root.join("backups/migrations"));
  ASSERT_FALSE(createMigrationBackup(databasePath(), root.path(), 63, 63));
  EXPECT_TRUE(namesIn(outside.path()).empty());
}

}  // namespace
}  // namespace halvestra
