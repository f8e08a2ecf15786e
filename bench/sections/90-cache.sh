#!/usr/bin/env bash
# The cache inventory route over 10,000 paths, beside find and du; an encrypted cache backup and
# its verification of 64 MiB in 1,000 files, beside tar | openssl enc; the restore and gate
# resolution of 1,000, 500 and 200 files (64 MiB) beside the clear of the same tree; a visible
# start with the automatic cleanup on and empty caches beside the same start with the cleanup
# off; cache clears of 1,000 files beside the backup of the same tree, and of 200 files beside
# cp -a and rm -r.
set -euo pipefail
"$BUILD/bench/cache_bench" "$AGENT"
"$BUILD/bench/cache_backup_bench"
"$BUILD/bench/cache_restore_bench" 1000 500 200
"$BUILD/bench/cache_start_bench" "$AGENT"
"$BUILD/bench/cache_clear_bench"
