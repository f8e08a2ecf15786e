#!/usr/bin/env bash
# Start-up, the request path, profiles and batches.
set -euo pipefail
"$BUILD/bench/agent_bench" "$AGENT"
