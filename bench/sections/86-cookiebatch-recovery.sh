#!/usr/bin/env bash
# Start-up with 1,000 settled original-tree recovery rows beside the same root without them and
# beside a floor that opens every row once; a recovery directory page of 20 beside sqlite3
# reading the same rows.
set -euo pipefail
"$BUILD/bench/batch_recovery_bench" "$AGENT"
