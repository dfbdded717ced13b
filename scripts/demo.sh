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
UPDATE="$ROOT/$BUILD_DIR/update"
PROBE="$ROOT/$BUILD_DIR/tests/libtl3probe.so"
KEY="$ROOT/keys/demo_private.pem"
[ -x "$UPDATE" ] || fail "the build made no updater program ($UPDATE)"

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_taken "$PORT"; then
  fail "127.0.0.1:$PORT is already in use by another program. The demo serves the release there,
at the updater's built-in address; stop that program (for example: ss -ltnp 'sport = :$PORT')
and run the demo again."
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tl3-demo.XXXXXX")
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
cd "$WORK"

step "The sample client, versions 5000 and 5100 (C programs and libraries built here)"
for v in 5000 5100; do
  "$ROOT/demo/sampleclient/build.sh" "$v" "client$v"
  # The updater's own tree: the program just built and a note that changes with the release.
  mkdir -p "updater$v"
  install -m 0777 "$UPDATE" "updater$v/update"
  printf 'Talvenor 3 updater, release %s\n' "$v" > "updater$v/update_readme.txt"
  chmod 0644 "updater$v/update_readme.txt"
  # The client's installation carries the updater.
  cp -a "updater$v/." "client$v/"
done
(cd client5000 && find . -type f -printf '%m %8s %P\n' | sort -k3)
echo "5100 changes three programs and libraries, the strings, drops lib/libtl3legacy.so and adds lib/libtl3net.so."

step "Publish 5000 and 5100 of both products (5100 with patches from 5000)"
SERVER="$WORK/www"
publish() { # product version tree [previous-version previous-tree]
  local args=(publish --product "$1" --version "$2" --tree "$3" --key "$KEY"
              --out "$SERVER/updater-images/client" --versions-reply "$SERVER/tl3-client-2")
  [ $# -ge 5 ] && args+=(--previous "$4=$5")
  "$TOOL" "${args[@]}"
}
publish update_linux_amd64 5000 updater5000
publish client_linux_amd64 5000 client5000
publish update_linux_amd64 5100 updater5100 5000 updater5000
publish client_linux_amd64 5100 client5100 5000 client5000
(cd "$SERVER" && find . -type f -path '*5100*' -printf '%8s %P\n' | sort -k2)

step "nginx on 127.0.0.1:$PORT"
mkdir -p nginx/tmp
sed -e "s|@PREFIX@|$WORK/nginx|g; s|@ROOT@|$SERVER|g; s|@PORT@|$PORT|g" "$ROOT/demo/nginx.conf.in" > nginx/nginx.conf
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do port_taken "$PORT" && break; sleep 0.1; done
port_taken "$PORT" || fail "nginx did not start: $(cat nginx/error.log)"
echo "serving $SERVER (pid $NGINX_PID)"

step "Version 5000 installed in $WORK/install; its update runs with no arguments"
cp -a client5000 install
mkdir -p tmp config
: > tmp/tl3_update_log # the updater writes its log only when this marker exists
TOKEN="tl3demo-$$-$RANDOM"
start=$(date +%s.%N)
(
  cd install
  export TMPDIR="$WORK/tmp" TL3_CONFIG_DIR="$WORK/config" TL3_SAMPLECLIENT_LOG="$WORK/client.log" \
         TL3_PROBE_LOG="$WORK/probe.log" LD_PRELOAD="$PROBE" TL3_DEMO_RUN="$TOKEN"
  exec ./update
) &
# Step two and the client are started detached: the update is over when no process of it is left.
running() { grep -lsa "TL3_DEMO_RUN=$TOKEN" /proc/[0-9]*/environ >/dev/null 2>&1; }
for _ in $(seq 1200); do running || break; sleep 0.1; done
running && fail "the update did not end within two minutes"
end=$(date +%s.%N)

step "What the updater did"
awk -F'\t' '
  $1 == "start" { printf "%s\n", ($2 ~ /^--clientupdate/ ? "step two: the new updater copy, arguments " $2 : "step one: " "the installed updater (no arguments)") }
  $1 == "line"  { print "   " $2 }
  $1 == "box"   { print "   [message box] " $2 ": " $3 }' probe.log
echo
echo "client output:"
sed 's/^/   /' client.log 2>/dev/null || true

downloaded=$(awk '$9 == 200 { s += $10 } END { print s + 0 }' nginx/access.log)
full=$(cd client5100 && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
packed=$(find "$SERVER/updater-images/client/5100" -name '*._lzma2_' -printf '%s\n' | awk '{ s += $1 } END { print s }')
printf '\ndownloaded %s bytes (%s requests); version 5100 is %s bytes installed, %s bytes as full packed downloads\n' \
  "$downloaded" "$(wc -l < nginx/access.log)" "$full" "$packed"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time: %.1f s for both steps\n", e - s }'

step "The installation against version 5100, byte for byte"
listing() { (cd "$1" && find . -printf '%y %m %P\n' | sort -k3); }
if diff -r install client5100 && diff <(listing install) <(listing client5100); then
  echo "identical: every file's bytes and mode, no file more or less"
else
  fail "the installation differs from version 5100"
fi
grep -q "sample client 5100" client.log || fail "the client 5100 was not started"
ls tmp | grep -q talvenor_temp_ && fail "the session directory was left behind"
printf '\nDemo finished: 5000 was updated to 5100 in two steps.\n'
