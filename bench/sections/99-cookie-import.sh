#!/usr/bin/env bash
# A "reject" import of 1,000 cookies beside cp -a and a headless write, restart and read on the
# copy; the list of 200 import rows beside sqlite3 selecting them; a Cookie JSON v2 import of the
# same 1,000 into a 20 MiB profile beside a headless pipe write plus tar | openssl enc.
set -euo pipefail
"$BUILD/bench/cookie_import_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
