#!/usr/bin/env bash
# A persistent rehearsal of 700 records through the route beside cp -a and two headless sessions
# on the copy (and a floor that also archives, extracts and walks the tree); the core's check
# beside find and sha256sum. HALVESTRA_BENCH_SMALL=1 runs with a 20 MiB profile.
set -euo pipefail
size=()
if [ "${HALVESTRA_BENCH_SMALL:-}" = 1 ]; then size=(20); fi
"$BUILD/bench/cookie_rehearsal_tasks_bench" "$AGENT" "$BUILD/services/agent/halvestra-job" "${size[@]}"
