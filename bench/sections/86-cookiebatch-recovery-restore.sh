#!/usr/bin/env bash
# The original restore of 3 and 10 targets of cut publications beside the profile data restore
# job of the same snapshots, and beside a floor that adds the proofs of every check done side by
# side.
set -euo pipefail
"$BUILD/bench/batch_recovery_restore_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
