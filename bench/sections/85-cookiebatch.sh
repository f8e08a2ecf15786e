#!/usr/bin/env bash
# The batch cookie container parse of a 20 MiB zip beside unzip -tq and a parsing floor.
set -euo pipefail
"$BUILD/bench/batch_cookie_bench"
