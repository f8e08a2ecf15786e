#!/usr/bin/env bash
# The guarded launch: POST start to the start page through squid beside Chromium started
# directly with the same flags, and the agent's idle memory with 0 and 5 running profiles.
set -euo pipefail
"$BUILD/bench/launch_bench" "$AGENT"
