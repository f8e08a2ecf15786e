#!/usr/bin/env bash
# History pages at 100,000 visits beside sqlite3, bookmark export of 10,000 beside json.load.
set -euo pipefail
"$BUILD/bench/bookmarks_bench" "$AGENT"
