#!/usr/bin/env bash
# A recovery gate task from its insert to "resolved" at 3 and 10 targets, below the routes,
# beside sha256sum of the executable and the targets' trees once per check pass of the run.
set -euo pipefail
"$BUILD/bench/batch_gate_resolution_bench" "$BUILD/services/agent/halvestra-job"
