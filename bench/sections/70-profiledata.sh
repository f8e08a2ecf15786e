#!/usr/bin/env bash
# Snapshot and restore jobs over a 500 MB profile tree, beside tar and openssl.
set -euo pipefail
"$BUILD/bench/profiledata_bench" "$AGENT"
