#!/usr/bin/env bash
# An export through the routes beside cp -a and two headless sessions on the copy, and beside a
# floor that seals and restores the tree first; the preview beside sqlite3 counting and sha256sum.
set -euo pipefail
"$BUILD/bench/cookie_export_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
