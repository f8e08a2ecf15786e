#include "profiledata/profile_data_service.h"

#include <utility>

#include "core/store.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"

namespace halvestra {

void addProfileDataGateGuards(RuntimeSteps& steps) {
  // The data-task gate refuses while publications or batch candidates hold the profile (rows of
  // the gate's own task pass), then, once the runtime tables let the profile pass, while any
  // family's data work on it is unfinished.
  steps.add(GuardStep{
      .place = GuardPlace::dataGateTask,
      .name = "tasks over many targets",
      .checkTask = [](Manager&, Database& db, const std::string& id, const std::string& taskId) -> Result<void> {
        if (auto r = ensureNoPendingTargetTasksTx(db, id, TargetTaskLevel::publishedTargets, {.task = taskId}); !r)
          return r;
        return ensureNoPendingTargetTasksTx(db, id, TargetTaskLevel::stagedTrees, {.task = taskId});
      }});
  steps.add(GuardStep{
      .place = GuardPlace::dataGate,
      .name = "profile data publication",
      .check = [](Manager& m, const std::string& id) { return ensureNoPendingProfilePublication(m.root, id); }});
  const std::pair<PendingWork, const char*> places[] = {
      {PendingWork::dataExchange, "data exchanges"},     {PendingWork::exportCopy, "export copies"},
      {PendingWork::trialCopy, "trial copies"},          {PendingWork::persistentTrialCopy, "persistent trial copies"},
      {PendingWork::targetBackup, "backups of targets"},
  };
  for (const auto& [place, name] : places) {
    steps.add(
        GuardStep{.place = GuardPlace::dataGate, .name = name, .check = [place](Manager& m, const std::string& id) {
                    return ensureNoPendingWork(place, m.store, id);
                  }});
  }
}

}  // namespace halvestra
