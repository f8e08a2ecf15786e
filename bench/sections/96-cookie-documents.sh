#!/usr/bin/env bash
# The conflict preview on a grown Chromium store beside sqlite3 and sha256sum; cookie writes and
# their proof over the DevTools pipe beside the same batches sent directly; the batching of 1,000
# large cookies.
set -euo pipefail
"$BUILD/bench/cookie_documents_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
