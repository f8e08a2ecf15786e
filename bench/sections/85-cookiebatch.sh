#!/usr/bin/env bash
# The batch container parse beside unzip -tq and a parsing floor; start-up with 1,000 terminal
# batch task rows beside the same root with empty tables and beside a floor that opens every row
# once; the data-task gate on both roots. Start-up with 1,000 settled recovery gate tasks and
# their pairs, and a gate directory page beside the history reads of its items.
set -euo pipefail
"$BUILD/bench/batch_cookie_bench"
"$BUILD/bench/batch_tasks_bench" "$AGENT"
"$BUILD/bench/batch_gate_bench" "$AGENT"
