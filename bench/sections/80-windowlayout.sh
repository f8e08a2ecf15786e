#!/usr/bin/env bash
# One window move and a grid of ten windows on Xvfb with openbox, beside wmctrl and xwininfo.
set -euo pipefail
"$BUILD/bench/windowlayout_bench"
