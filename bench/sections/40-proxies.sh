#!/usr/bin/env bash
# Proxy management: a 50-row import beside the same rows written directly with SQLite, and a
# 20-proxy check batch beside 20 sequential curl probes through the same loopback proxies.
set -euo pipefail
"$BUILD/bench/proxies_bench" "$AGENT"
