#!/usr/bin/env bash
# The updater's main job, end to end, on this machine: builds everything, compiles versions 5000
# and 5100 of a small sample client, publishes both (and the freshly built updater) with
# `tl3-release publish`, serves them with nginx on 127.0.0.1:8080 (the updater's built-in
# address), installs 5000 in a scratch directory and runs its `update` with no arguments. The
# version check finds 5100; step one builds the new updater copy and starts it; step two updates
# the client and starts it. Then the installation is compared byte for byte with 5100.
# Runs under Xvfb when there is no display. KEEP=1 keeps the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
PORT=8080

step() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

if [ -z "${TL3_DEMO_UNDER_X:-}" ]; then
  step "Set up and build"
  ./scripts/build.sh
  if [ -z "${DISPLAY:-}" ]; then
    echo "No display: the updater's window goes to a virtual one (Xvfb)."
    TL3_DEMO_UNDER_X=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
  fi
fi

TOOL="$ROOT/$BUILD_DIR/tl3-release"
UPDATE="$ROOT/$BUILD_DIR/src/update"
[ -x "$UPDATE" ] || fail "the build made no updater program ($UPDATE)"
# shellcheck source=demo/lib.sh
. "$ROOT/demo/lib.sh"

if tl3_port_taken "$PORT"; then
  fail "127.0.0.1:$PORT is already in use by another program. The demo serves the release there,
at the updater's built-in address; stop that program (see: ss -ltnp 'sport = :$PORT') and run
the demo again."
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tl3-demo.XXXXXX")
SERVER="$WORK/www"
cleanup() {
  tl3_stop_nginx
  if [ -n "${KEEP:-}" ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
cd "$WORK"

step "The sample client, versions 5000 and 5100 (C programs and libraries built here)"
for v in 5000 5100; do
  "$ROOT/demo/sampleclient/build.sh" "$v" "client$v"
  tl3_updater_tree "$UPDATE" "$v" "updater$v" # the updater: the program just built
  # The client product carries the updater's files too: step two replaces the installed updater.
  cp -a "updater$v/." "client$v/"
done
(cd client5000 && find . -type f -printf '%m %8s %P\n' | sort -k3)
echo "5100 changes the program, two libraries and the strings, drops lib/libtl3legacy.so and adds lib/libtl3net.so and a post-install command."

step "Publish 5000 and 5100 of both products (5100 with patches from 5000)"
tl3_publish 5000 client5000 updater5000
tl3_publish 5100 client5100 updater5100 5000 client5000 updater5000
(cd "$SERVER" && find . -type f -path '*5100*' -printf '%8s %P\n' | sort -k2)

step "nginx on 127.0.0.1:$PORT"
tl3_start_nginx "$PORT" || fail "nginx could not serve on 127.0.0.1:$PORT"
echo "serving $SERVER (pid $NGINX_PID)"

step "Version 5000 installed in $WORK/install; its update runs with no arguments"
# Step one builds the updater's new copy in the session directory; step two, run from there,
# replaces the client's files and the installed updater: the result is version 5100 as a whole.
cp -a client5000 install
cp -a client5100 expected
start=$(date +%s.%N)
extra=()
[ -n "${TL3_DEMO_SCREENSHOT:-}" ] && extra+=("TL3_PROBE_SCREENSHOT=$TL3_DEMO_SCREENSHOT")
tl3_run_update install "${extra[@]}" || fail "the update did not end"
end=$(date +%s.%N)
if [ ! -s probe.log ]; then
  tail -n 20 tmp/talvenor_update_log/*.log >&2 || true
  fail "the updater showed no window (its log is above)"
fi

step "What the updater did"
awk -F'\t' '
  $1 == "start" { printf "%s\n", ($2 ~ /^--clientupdate/ ? "step two: the new updater copy, arguments " $2 : "step one: " "the installed updater (no arguments)") }
  $1 == "line"  { print "   " $2 }
  $1 == "box"   { print "   [message box] " $2 ": " $3 }' probe.log
echo
echo "client output:"
sed 's/^/   /' client.log 2>/dev/null || true

downloaded=$(tl3_served_bytes)
full=$(cd client5100 && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
packed=$(find "$SERVER/updater-images/client/5100/client" "$SERVER/updater-images/client/5100/updater" -type f ! -name '*_patch_' -printf '%s\n' | awk '{ s += $1 } END { print s }')
printf '\ndownloaded %s bytes in %s requests, against %s bytes of full downloads for every file of 5100\n(of both products; the installation of 5100 is %s bytes)\n' \
  "$downloaded" "$(wc -l < nginx/access.log)" "$packed" "$full"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time: %.1f s for both steps\n", e - s }'

step "The installation against version 5100, byte for byte"
if diff -r install expected && diff <(tl3_listing install) <(tl3_listing expected); then
  echo "identical: every file's bytes and mode, no file more or less"
else
  fail "the installation differs from version 5100"
fi
grep -q "sample client 5100" client.log || fail "the client 5100 was not started"
ls tmp | grep -q talvenor_temp_ && fail "the session directory was left behind"
printf '\nDemo finished: 5000 was updated to 5100 in two steps.\n'
