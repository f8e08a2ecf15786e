#!/usr/bin/env bash
# A one-cookie Cookie JSON v2 import (plan, backup, candidate, exchange) beside tar | openssl enc of the same tree (and a
# floor that proves the archive as the backup does); the list of 200 ended jobs beside sqlite3.
# HALVESTRA_BENCH_SMALL=1 runs with a 16 MiB profile.
set -euo pipefail
size=()
if [ "${HALVESTRA_BENCH_SMALL:-}" = 1 ]; then size=(16); fi
"$BUILD/bench/cookie_import_v2_bench" "$AGENT" "${size[@]}"
