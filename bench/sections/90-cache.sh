#!/usr/bin/env bash
# The cache inventory route over 10,000 paths, beside find and du; an encrypted cache backup and
# its verification of 64 MiB in 1,000 files, beside tar | openssl enc.
set -euo pipefail
"$BUILD/bench/cache_bench" "$AGENT"
"$BUILD/bench/cache_backup_bench"
