#!/usr/bin/env bash
# Upload-to-201 of 1, 10 and 35 Chromium-made targets beside sha256sum over their trees and the
# executable four times plus one browser proof a target, and beside a floor of the registration's
# own proofs and digests done side by side; the profile list's latency during a 10-target preview.
set -euo pipefail
"$BUILD/bench/batch_publication_bench" "$AGENT" "$BUILD/services/agent/halvestra-job"
