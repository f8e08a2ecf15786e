#!/usr/bin/env bash
# The extension inventory over 100 manifests of 256 KiB and an 8 MiB Preferences, and its route
# over seven such manifests, each beside jq empty over the same files.
set -euo pipefail
"$BUILD/bench/extension_bench" "$AGENT"
