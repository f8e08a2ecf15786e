// The tag relation change of many profiles: the one tag operation that must see the runtime
// tables, so it holds mu from before its transaction begins until after it has ended.

#include <cassert>
#include <mutex>
#include <set>
#include <string_view>

#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/records.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "core/tag_relations.h"
#include "core/tags.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

// Keeps the order of the list. With the name "x", adding turns {a} into {a, x} and leaves {a, x,
// b} as it is, while removing turns {a, x, b} into {a, b}.
std::vector<std::string> changedTagList(const std::vector<std::string>& tags, const std::string& name,
                                        bool add) {
  std::vector<std::string> out;
  bool present = false;
  for (const std::string& tag : tags) {
    if (tag == name) {
      present = true;
      if (!add) continue;
    }
    out.push_back(tag);
  }
  if (add && !present) out.push_back(name);
  return out;
}

// Works inside the caller's transaction and needs m.mu held, which changeRuntimeError asserts. An
// error returned here ends the whole request, including rows already changed.
Result<void> changeOneProfileTx(Manager& m, Database& tx, const ProfileChangeRow& row, const std::string& tagName,
                                bool add, const Settings& defaults) {
  auto profile = getProfileTx(tx, row.profileId);
  if (!profile) return fail(profile.error());
  if (profile->deletedAt) return fail(conflict("所选环境已移入回收站"));
  if (profile->updatedAt != row.expectedUpdatedAt) return fail(conflict("环境已被修改，请刷新后重试"));
  if (auto r = m.changeRuntimeError(row.profileId); !r) return r;

  // Only the ProfileInput part is copied, so the stored configuration is written back with its
  // tags as the one deliberate change.
  ProfileInput input = static_cast<const ProfileInput&>(*profile);
  input.tags = changedTagList(input.tags, tagName, add);
  // Checks the whole configuration again: a profile that has 20 tags is refused here when a 21st
  // is added.
  if (auto r = normalize(input, defaults); !r) return r;

  // The new stamp is derived from the old one, so the version changes even if the clock has not
  // moved.
  const SqlValue args[] = {json::write(json::toValue(input)), nextRevisionStamp(profile->updatedAt), row.profileId,
                           profile->updatedAt};
  if (auto r = affected(tx.execute(
          "UPDATE profiles SET config_json=?,updated_at=? WHERE id=? AND updated_at=? AND deleted_at IS NULL", args));
      !r) {
    return r;
  }
  // Takes the tags from the normalized input, the same list that went into config_json.
  if (auto r = syncProfileTagsTx(tx, row.profileId, input.tags); !r) return r;
  return auditTx(tx, "tag_relation", "profile", row.profileId, "环境标签关联已调整");
}

}  // namespace

// The caller must hold mu. The first state that matches decides the message, so a closing agent is
// reported before anything about the profile.
Result<void> Manager::changeRuntimeError(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  if (closing) return fail(conflict("Agent 正在关闭"));
  if (dataBusyLocked(profileId)) return fail(conflict("环境浏览数据正在备份或恢复"));
  if (runningLocked(profileId)) return fail(conflict("请关闭运行中的环境后再修改"));
  if (startingLocked(profileId)) return fail(conflict("环境正在启动，请稍后再修改"));
  if (awaitingRecoveryLocked(profileId)) return fail(conflict("环境运行状态待恢复，请先确认或关闭旧进程"));
  return {};
}

Result<int64_t> Manager::changeTagRelations(const std::string& tagId, const std::string& action,
                                            const std::vector<ProfileChangeRow>& rows) {
  // Accepts 1 to 1000 rows; this runs before mu or the store is touched.
  if (!isID(tagId) || (action != "add" && action != "remove") || rows.empty() || rows.size() > 1000) {
    return fail(bad("标签关联请求无效"));
  }
  // The views point into rows, which outlives the set.
  std::set<std::string_view> seen;
  for (const ProfileChangeRow& row : rows) {
    if (!isID(row.profileId) || !seen.insert(row.profileId).second || row.expectedUpdatedAt.empty()) {
      return fail(bad("环境 ID 或版本无效，或包含重复环境"));
    }
  }

  // Held past the commit or the rollback, so the runtime checks of every row stay true until
  // the new configurations are stored.
  std::lock_guard lock(mu);
  // Read once, so each row is normalized against the same defaults.
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());
  return store.withConnection([&](Database& db) -> Result<int64_t> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    const SqlValue byId[] = {tagId};
    auto tag = db.queryRow("SELECT name FROM tags WHERE id=? AND deleted_at IS NULL", byId);
    if (!tag) return fail(tag.error());
    // An unknown tag and a deleted one get the same answer.
    if (!*tag) return fail(notFound());
    const auto* name = std::get_if<std::string>(&(**tag)[0]);
    if (name == nullptr) return fail("tag row with a non-text name");
    for (const ProfileChangeRow& row : rows) {
      if (auto r = changeOneProfileTx(*this, db, row, *name, action == "add", *defaults); !r) {
        return fail(dbErr(r.error()));
      }
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    // Counts the listed rows, including those whose tag list stayed the same.
    return static_cast<int64_t>(rows.size());
  });
}

}  // namespace halvestra
