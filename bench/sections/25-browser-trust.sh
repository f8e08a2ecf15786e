#!/usr/bin/env bash
# The installed-browser proof against one MD5 of the executable, and the installed-check route.
set -euo pipefail
"$BUILD/bench/browser_trust_bench" "$AGENT"
