#!/usr/bin/env bash
# The cache inventory route over 10,000 paths, beside find and du.
set -euo pipefail
"$BUILD/bench/cache_bench" "$AGENT"
