#!/usr/bin/env bash
# The runtime authority: start-up recovery of open runs and operations, the threshold and relay
# route reads.
set -euo pipefail
"$BUILD/bench/authority_bench" "$AGENT"
