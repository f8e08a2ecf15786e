#!/usr/bin/env bash
# The batch candidate phase for 1, 3 and 10 targets beside cp -a and the same cookies written
# and read back by headless Chromium (and a floor that does the phase's work without its
# checks); one check after the contract at 10 targets.
set -euo pipefail
"$BUILD/bench/batch_candidate_bench" "$BUILD/services/agent/halvestra-job"
