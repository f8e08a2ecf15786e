#!/usr/bin/env bash
# The controlled start beside the ordinary visible start of the same profile; the read of 1,000
# live cookies beside one Storage.getCookies of a Chromium started over the pipe on a copy.
set -euo pipefail
"$BUILD/bench/current_cookie_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
