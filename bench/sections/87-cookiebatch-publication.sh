#!/usr/bin/env bash
# Start-up with 1,000 settled batch publication tasks beside the same start with an empty table
# and beside a floor that opens every row once.
set -euo pipefail
"$BUILD/bench/batch_publication_startup_bench" "$AGENT"
