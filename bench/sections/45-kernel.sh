#!/usr/bin/env bash
# The paired kernel: a ranged download beside curl, and the proof of the fixture tree beside
# sha256sum. The fixture is made once per build folder from Debian's chromium.
set -euo pipefail
fixture="$BUILD/kernel-fixture"
[ -f "$fixture/pins.json" ] || "$ROOT/tests/fixtures/make-kernel-fixture" "$fixture"
"$BUILD/bench/kernel_bench" "$fixture"
