#!/usr/bin/env bash
# The guarded launch: POST start to the start page through squid beside Chromium started
# directly with the same flags, and the agent's idle memory with 0 runs (fresh, and after launches)
# and with 5 running profiles (without a proxy, and behind squid).
set -euo pipefail
"$BUILD/bench/launch_bench" "$AGENT"
