#!/usr/bin/env bash
# Cookie writes and their proof over the DevTools pipe beside the same batches sent directly, and
# the batching of 1,000 large cookies.
set -euo pipefail
"$BUILD/bench/cookies_bench" "$BUILD/services/agent/halvestra-job"
