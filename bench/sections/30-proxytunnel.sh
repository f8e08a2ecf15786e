#!/usr/bin/env bash
# The local proxy adapter beside its upstream alone (squid as an HTTP CONNECT proxy, dante as a
# SOCKS5 proxy) and a direct loopback copy: 1 GiB per copy, 5 rounds, medians; then the tunnel
# set-up p50 over 500 tunnels.
set -euo pipefail
"$BUILD/bench/proxytunnel_bench" 1024 5 500
