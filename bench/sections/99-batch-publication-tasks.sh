#!/usr/bin/env bash
# Create to final of a batch publication at 3 and 10 Chromium-made 5 MB targets beside the same
# cookies written over the pipe into copies, and beside a floor of the task's own work; the
# refused upload of 100 targets and the largest admitted count.
set -euo pipefail
"$BUILD/bench/batch_publication_tasks_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
