#!/usr/bin/env bash
# A rehearsal through the route beside cp -a and two headless starts on the copy; the publication
# guard on a grown store beside two sqlite3 dumps through sha256sum; the tree digest beside find
# and sha256sum. HALVESTRA_BENCH_SMALL=1 runs with a 20 MB profile and a 100 MB tree.
set -euo pipefail
sizes=()
if [ "${HALVESTRA_BENCH_SMALL:-}" = 1 ]; then sizes=(20 100); fi
"$BUILD/bench/cookie_rehearsal_bench" "$AGENT" "$BUILD/services/agent/halvestra-job" "${sizes[@]}"
