#!/usr/bin/env bash
# Register-to-201 plus create-to-202 of a recovery and of a gate over 10 Chromium-made targets of
# a cut publication, beside the bare preparation of each family on the same root; the gate from
# its registration to "resolved".
set -euo pipefail
"$BUILD/bench/batch_creation_fronts_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
