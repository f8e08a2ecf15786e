#!/usr/bin/env bash
# A headless Chromium over the DevTools pipe, started and closed by the agent's code, beside the
# same Chromium started directly with the same switches.
set -euo pipefail
"$BUILD/bench/browsers_bench" "$BUILD/services/agent/halvestra-job"
