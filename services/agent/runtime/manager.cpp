/*
 * Overlays the runtime tables on profiles read from the store, and refuses profile and proxy
 * writes that would disturb a browser in use. The public methods lock mu once, ask the Locked
 * queries about the data-task, run, start and recovery tables, and only then go to the store.
 * Because mu stays held through the database work, no run or start can enter the tables between
 * the test and the write. The Locked queries take no lock themselves and assert that the caller
 * has it.
 */
#include "runtime/manager.h"

#include <cassert>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "browsers/installed_browsers.h"
#include "browsers/runtime_versions.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/proxies.h"
#include "core/records.h"
#include "core/settings_store.h"
#include "core/store.h"
#include "runtime/task_group.h"

namespace halvestra {
namespace {

constexpr std::string_view kDataBusy = "环境浏览数据正在备份或恢复，请等待完成";
constexpr std::string_view kStarting = "环境正在启动，请先关闭或等待启动完成";

}  // namespace

Manager::Manager(Store& store, std::string dataRoot)
    : RuntimeAuthority(store, std::move(dataRoot)), operationTasks(std::make_unique<TaskGroup>(*this, TaskGroupPlaces{})) {}

// Defaulted here because deleting operationTasks needs the complete TaskGroup, which the header
// only forward-declares.
Manager::~Manager() = default;

std::shared_ptr<Latch> installedBrowserReadsClosing(Manager& manager) {
  std::shared_ptr<installedBrowserReader> reader;
  {
    std::lock_guard lock(manager.mu);
    // The copy keeps the reader alive after mu is released, so close() runs without the manager's
    // lock.
    reader = manager.installedBrowserReads;
  }
  if (reader) return reader->close();
  // Without a reader, the latch is fired before it is returned, so a caller can wait on it the
  // same way and does not block.
  auto done = std::make_shared<Latch>();
  done->trigger();
  return done;
}

vipRouteSnapshot Manager::vipRouteSnapshotLocked(bool specialStart) const {
  assert(mu.heldByCurrentThread());
  vipRouteSnapshot snapshot;
  // The null test comes before modeLocked(), so a manager without the service falls through to the
  // default snapshot.
  if (specialStart || !vipRoutes || vipRoutes->modeLocked() != "vip") return snapshot;
  snapshot.service = vipRoutes;
  snapshot.mode = "vip";
  snapshot.revision = vipRoutes->revisionLocked();
  snapshot.line = vipRoutes->nodeLocked();
  return snapshot;
}

bool Manager::dataBusyLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  auto it = dataBusy.find(profileId);
  // An entry whose value is false counts as free, and find() adds no entry for an unknown profile.
  return it != dataBusy.end() && it->second;
}

bool Manager::runningLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  return runs.contains(profileId);
}

bool Manager::startingLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  return starting.contains(profileId);
}

bool Manager::awaitingRecoveryLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  return recovery.contains(profileId);
}

bool Manager::dataWorkHoldLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  auto held = recovery.find(profileId);
  // Process id 0 marks unfinished data work. An entry with pid 0 answers true here and false in
  // liveProcessHoldLocked, one with pid 4120 the reverse; a profile with no entry gets false from
  // both.
  return held != recovery.end() && held->second.pid == 0;
}

bool Manager::liveProcessHoldLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  auto held = recovery.find(profileId);
  return held != recovery.end() && held->second.pid != 0;
}

const runningProfile* Manager::runLocked(const std::string& profileId) const {
  assert(mu.heldByCurrentThread());
  auto it = runs.find(profileId);
  // Points into the map itself, so erasing the run leaves it dangling; that is why it is valid
  // only under mu.
  return it == runs.end() ? nullptr : &it->second;
}

runningProfile* Manager::runLocked(const std::string& profileId) {
  assert(mu.heldByCurrentThread());
  auto it = runs.find(profileId);
  return it == runs.end() ? nullptr : &it->second;
}

std::vector<std::string> Manager::runtimeProfileIdsLocked(bool alsoHeld) const {
  assert(mu.heldByCurrentThread());
  // The set merges a profile found in several tables and sorts the result: a run of "b", a start
  // of "a" and a recovery entry for "b" give "a", "b".
  std::set<std::string> ids;
  for (const auto& [id, run] : runs) ids.insert(id);
  if (alsoHeld) {
    for (const auto& [id, reservation] : starting) ids.insert(id);
    for (const auto& [id, entry] : recovery) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

bool Manager::taskRegisteredLocked(std::string_view name) const {
  assert(mu.heldByCurrentThread());
  return taskNames.find(name) != taskNames.end();
}

bool Manager::liftDataWorkHoldLocked(const std::string& profileId) {
  assert(mu.heldByCurrentThread());
  auto held = recovery.find(profileId);
  // A hold with a real process id is kept, since that process may still be using the profile.
  if (held == recovery.end() || held->second.pid != 0) return false;
  recovery.erase(held);
  return true;
}

void Manager::applyRuntimeStatusLocked(Profile& profile) const {
  assert(mu.heldByCurrentThread());
  if (auto run = runs.find(profile.id); run != runs.end()) {
    const runningProfile& r = run->second;
    // An unconfirmed end outranks a stop in progress, so a run with both set shows recovery
    // pending.
    profile.status = std::string(r.terminalErr ? profileStatusRecoveryPending
                                 : r.stopping  ? profileStatusStopping
                                               : profileStatusRunning);
    // 0 when the run has no process handle. The start and recovery branches below leave pid as it
    // came.
    profile.pid = r.pid();
    return;
  }
  if (starting.contains(profile.id)) {
    profile.status = std::string(profileStatusStarting);
    return;
  }
  if (recovery.contains(profile.id)) {
    profile.status = std::string(profileStatusRecoveryPending);
  }
}

Result<std::vector<Profile>> Manager::listProfiles(bool deleted, const std::string& q,
                                                   const std::string& groupId) {
  std::lock_guard lock(mu);
  // The namespace is spelled out because the member of the same name would otherwise hide the
  // store function.
  auto profiles = halvestra::listProfiles(store, deleted, q, groupId);
  if (!profiles) return fail(profiles.error());
  // A failure here fails the whole list instead of returning profiles without their versions.
  if (auto r = attachRuntimeVersions(store, *profiles); !r) return fail(r.error());
  for (Profile& p : *profiles) applyRuntimeStatusLocked(p);
  return profiles;
}

Result<Profile> Manager::getProfile(const std::string& id) {
  std::lock_guard lock(mu);
  auto profile = halvestra::getProfile(store, id);
  if (!profile) return fail(profile.error());
  auto version = profileRuntimeVersion(store, id);
  if (!version) return fail(version.error());
  profile->runtimeVersion = std::move(*version);
  applyRuntimeStatusLocked(*profile);
  return profile;
}

Result<Profile> Manager::updateProfile(const std::string& id, const ProfileInput& input) {
  std::lock_guard lock(mu);
  if (dataBusyLocked(id)) return fail(conflict(std::string(kDataBusy)));
  if (runningLocked(id)) return fail(conflict("请关闭环境后再修改运行配置"));
  if (startingLocked(id)) return fail(conflict(std::string(kStarting)));
  // An empty id names no stored profile, so there is no earlier browser to compare and the product
  // check is skipped.
  if (id.empty()) return halvestra::saveProfile(store, id, input);

  auto stored = halvestra::getProfile(store, id);
  if (!stored) return fail(stored.error());
  auto defaults = settings(store);
  if (!defaults) return fail(defaults.error());
  // Works on a copy since input is const; the browser compared below is the normalized one, and
  // the same copy is saved.
  ProfileInput normalized = input;
  if (auto r = normalize(normalized, *defaults); !r) return fail(r.error());
  auto version = profileRuntimeVersion(store, id);
  if (!version) return fail(version.error());
  // The data folder is inspected only when the browser changes, so other edits do not depend on
  // its condition.
  if (normalized.browser != stored->browser) {
    auto dir = profileDataPath(root, id);
    if (!dir) return fail(dir.error());
    // The folder is read as a launch reads it, so a damaged marker is named before the switch
    // is judged.
    auto data = inspectProfileDataVersion(*dir);
    if (!data) return fail(data.error());
    if (auto r = blankMarkerAnswer(*data, version->has_value()); !r) return fail(r.error());
    // Either sign of use is enough to refuse. A profile with no recorded version and an empty
    // folder may switch; one with no version but files in its folder may not.
    if (version->has_value() || !data->empty) {
      return fail(apiError{409, "browser_product_mismatch",
                           "已使用或非空环境不能切换 Chrome/Edge 产品，请新建环境；不会覆盖原目录"});
    }
  }
  auto saved = halvestra::saveProfile(store, id, std::move(normalized));
  if (!saved) return fail(saved.error());
  // The version read before the save is put on the reply, as getProfile does.
  saved->runtimeVersion = std::move(*version);
  return saved;
}

Result<void> Manager::deleteProfile(const std::string& id) {
  std::lock_guard lock(mu);
  if (dataBusyLocked(id)) return fail(conflict(std::string(kDataBusy)));
  if (runningLocked(id)) return fail(conflict("请关闭环境后再移入回收站"));
  if (startingLocked(id)) return fail(conflict(std::string(kStarting)));
  // Stricter than updateProfile: a recovery entry may stand for a live process or unfinished data
  // work, so the profile must stay out of the recycle bin until it is settled.
  if (awaitingRecoveryLocked(id)) return fail(conflict("环境进程恢复检查尚未完成"));
  return halvestra::deleteProfile(store, id);
}

Result<Proxy> Manager::saveProxy(const std::string& id, const std::string& name, const std::string& scheme,
                                 const std::string& host, int64_t port, const std::string& username,
                                 const std::string& password, bool clearCredentials) {
  std::lock_guard lock(mu);
  // A proxy without an id is new, so no profile can be using it yet.
  if (!id.empty()) {
    // Gathers runs and starts first, so each profile is read from the store once.
    std::set<std::string> held;
    for (const auto& [profileId, run] : runs) held.insert(profileId);
    for (const auto& [profileId, reservation] : starting) held.insert(profileId);
    for (const std::string& profileId : held) {
      // A profile that cannot be read names no proxy that could be checked; it is skipped.
      auto profile = halvestra::getProfile(store, profileId);
      if (profile && profile->proxyId == id) {
        return fail(conflict("此代理正在运行的环境中使用，请先关闭相关环境"));
      }
    }
  }
  ProxyInput input;
  input.name = name;
  input.scheme = scheme;
  input.host = host;
  input.port = port;
  input.username = username;
  input.password = password;
  input.clearCredentials = clearCredentials;
  return halvestra::saveProxy(store, id, std::move(input));
}

}  // namespace halvestra
