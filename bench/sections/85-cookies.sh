#!/usr/bin/env bash
# Cookies at rest: a page beside sqlite3, the clear preview beside sha256sum and a count, a restore
# beside cp, sync and sha256sum, on stores Chromium wrote.
set -euo pipefail
"$BUILD/bench/cookies_bench" "$AGENT"
