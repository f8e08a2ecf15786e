#!/usr/bin/env bash
# Extension session preview, start and query beside sha256sum and a directly driven pipe.
set -euo pipefail
"$BUILD/bench/extension_session_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
