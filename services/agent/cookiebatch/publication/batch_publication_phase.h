// The phases a publication task runs: the candidate phase proves every target's new cookies on
// a copy, and its hand-over exchanges each proven copy into the target's user-data, one target
// after the other. A later failure puts every committed target back, last first, from the
// backup the candidate phase took of it.
#pragma once

#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookiebatch/publication/batch_publication_task_service.h"

namespace halvestra {

// The task service's phases over this candidate service.
BatchPublicationTaskService::phases batchPublicationPhases(BatchPublicationTaskService& tasks,
                                                           BatchCandidateService& candidates);

}  // namespace halvestra
