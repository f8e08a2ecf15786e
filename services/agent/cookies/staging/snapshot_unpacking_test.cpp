// What unpacking a snapshot answers, at a restore and at a cookie job's staged copy: a damaged
// archive is a damaged snapshot, while a volume that fills as the files are written is a full
// disk, and the snapshot stays whole for a later try.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "cookies/staging/cookie_staging.h"
#include "profiledata/profiledata_test_support.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "profiledata/snapshot_restore.h"

namespace halvestra {
namespace {

namespace fs = std::filesystem;

std::string answerOf(const Error& e) {
  const apiError* a = findApiError(e);
  return a ? std::to_string(a->Status) + " " + a->Code + " " + a->Message : "plain: " + e.message();
}

class SnapshotUnpackingTest : public ProfileDataTest {
 protected:
  void SetUp() override {
    ProfileDataTest::SetUp();
    profile = createProfile("chrome");
    put(userData(profile.id) + "/Local State", "{}");
    put(userData(profile.id) + "/Default/Cookies", std::string(2 * 1048576, 'c'));
    auto info = createSnapshot(Context::background(), root.path(), profile, std::nullopt, "manual");
    ASSERT_TRUE(info) << info.error().message();
    snapshotId = info->id;
  }
  void TearDown() override {
    platform::setFreeDiskBytesForTesting({});
    if (mounted) ::umount2(parent().c_str(), MNT_DETACH);
    ProfileDataTest::TearDown();
  }

  std::string parent() const { return root.path() + "/profiles/" + profile.id; }
  std::string archive() const {
    return root.path() + "/backups/snapshots/" + profile.id + "/" + snapshotId + "/archive.enc";
  }
  std::vector<std::string> besideUserData() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent())) {
      if (e.path().filename() != "user-data") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The profile's folder moves onto a volume of its own with room for its current data only,
  // and every room check is told there is plenty: the volume fills as the snapshot's files are
  // written. False where this process may not mount.
  bool onAVolumeThatFills() {
    if (::mount("tmpfs", parent().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return false;
    mounted = true;
    put(userData(profile.id) + "/Default/Bookmarks", "current");
    platform::setFreeDiskBytesForTesting([](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; });
    return true;
  }

  // The answer of one unpacking, and what it left: the restore removes its own staging folder,
  // a staged copy's folder is its caller's to remove.
  std::string unpack(bool restore) {
    if (restore) {
      SnapshotRestoreOutcome out = restoreSnapshotCore(Context::background(), root.path(), std::nullopt, snapshotId,
                                                       profile);
      return out.error ? answerOf(*out.error) : "restored";
    }
    auto read = readSnapshotManifest(root.path(), profile.id, snapshotId);
    if (!read) return answerOf(read.error());
    auto dir = makeCookieStagedCopy(root.path(), profile.id, read->manifest);
    if (!dir) return answerOf(dir.error());
    auto extracted = extractCookieStagedCopy(Context::background(), *read, *dir);
    EXPECT_TRUE(safeRemoveSnapshotTree(parent(), *dir));
    return extracted ? "extracted" : answerOf(extracted.error());
  }

  Profile profile;
  std::string snapshotId;
  bool mounted = false;
};

TEST_F(SnapshotUnpackingTest, ADamagedArchiveIsCorruptAndAFullVolumeIsAFullDisk) {
  struct Row {
    const char* name;
    bool restore;
    bool full;  // else one byte of the archive changed
    std::string want;
  };
  const std::string full = "507 insufficient_storage 可用磁盘空间不足，原数据未修改";
  const Row rows[] = {
      {"restore, damaged archive", true, false, "422 snapshot_corrupt 快照校验失败，原环境未修改"},
      {"staged copy, damaged archive", false, false,
       "422 snapshot_corrupt Cookie 排演快照校验或展开失败，原环境未修改"},
      {"restore, full volume", true, true, full},
      {"staged copy, full volume", false, true, full},
  };
  bool skipped = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string whole = get(archive());
    if (!row.full) {
      std::string damaged = whole;
      damaged[damaged.size() / 2] ^= 1;
      put(archive(), damaged);
    } else if (!mounted && !onAVolumeThatFills()) {
      skipped = true;
      continue;
    }
    const std::string before = get(userData(profile.id) + "/Default/Bookmarks");
    EXPECT_EQ(unpack(row.restore), row.want);
    put(archive(), whole);
    EXPECT_EQ(get(userData(profile.id) + "/Default/Bookmarks"), before);
    EXPECT_TRUE(besideUserData().empty()) << besideUserData().front();
    // The snapshot is as sound as it was: it verifies in full.
    auto read = readSnapshotManifest(root.path(), profile.id, snapshotId);
    ASSERT_TRUE(read) << read.error().message();
    auto verified = verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr,
                                                  nullptr, read->manifest);
    EXPECT_TRUE(verified) << verified.error().message();
  }
  if (skipped) GTEST_SKIP() << "the full-volume rows need a tmpfs mount, which this process may not make";
}

}  // namespace
}  // namespace halvestra
