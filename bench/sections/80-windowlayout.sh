#!/usr/bin/env bash
# One window move and a grid of ten windows through the agent, with Chromium started through its
# start route on Xvfb with openbox at 3840 x 2160, beside wmctrl and xwininfo.
set -euo pipefail
"$BUILD/bench/windowlayout_bench" "$AGENT"
