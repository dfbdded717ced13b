#!/usr/bin/env bash
# Takes a picture of the updater's window under Xvfb in the middle of the demo's client update
# (step two, at a quarter of its progress) and saves it as a PNG (default demo/update-window.png,
# the picture in the README). Runs the whole demo to get there.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-demo/update-window.png}")
rm -f "$OUT"
# Always a virtual display of its own, whatever display the caller has.
env -u DISPLAY -u WAYLAND_DISPLAY TL3_DEMO_SCREENSHOT="$OUT" ./scripts/demo.sh
[ -s "$OUT" ] || { echo "screenshot: no picture was taken" >&2; exit 1; }
echo "screenshot: $OUT"
