#!/usr/bin/env bash
# A whole two-step update from nginx on loopback, full downloads: an installation of the sample
# client 5000 becomes a release of FILES files, TOTAL_MIB MiB (random content, so packing does
# not shrink it), published without an earlier tree. Beside it, in the same run, the floor: curl
# fetching the same bytes with 6 streams, sha512sum of them, and copying them into place.
# Prints the median of RUNS runs of each and their ratio (the aim: at most 1.5).
# Env: FILES (200), TOTAL_MIB (1024), RUNS (3), PORT (a free one), BUILD_DIR, BENCH_TMP.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
FILES=${FILES:-200}
TOTAL_MIB=${TOTAL_MIB:-1024}
RUNS=${RUNS:-3}
TOOL="$ROOT/$BUILD_DIR/tl3-release"
UPDATE="$ROOT/$BUILD_DIR/src/update"
source "$ROOT/bench/common.sh"
source "$ROOT/demo/lib.sh"
export QT_QPA_PLATFORM=offscreen # the window is drawn nowhere
[ -x "$UPDATE" ] || { echo "build first: $UPDATE missing" >&2; exit 1; }
PORT=${PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tl3bench_e2e.XXXXXX")
SERVER=$WORK/www
trap 'tl3_stop_nginx; rm -rf "$WORK"' EXIT
cd "$WORK"

echo "release: $FILES files, $TOTAL_MIB MiB; publishing (packing takes a while)" >&2
"$ROOT/demo/sampleclient/build.sh" 5000 client5000
tl3_updater_tree "$UPDATE" 5000 updater5000
tl3_updater_tree "$UPDATE" 5100 updater5100
mkdir -p client5100 && gen_tree client5100 "$FILES" "$TOTAL_MIB" 5100
cp -a client5000 installed5000 && cp -a updater5000/. installed5000/
cp -a client5100 updated5100 && cp -a updater5000/. updated5100/
tl3_publish 5100 client5100 updater5100 >&2
tl3_start_nginx "$PORT"
BASE="http://127.0.0.1:$PORT/updater-images/client/"
printf '[Channel]\nalpha=%s\nalphaRevno=5100\n' "$BASE" >"$WORK/config.ini"
downloads=$(cd "$SERVER" && find updater-images/client/5100 -type f ! -name '*.ini*' | sort)
bytes=$(cd "$SERVER" && echo "$downloads" | xargs stat -c %s | awk '{ s += $1 } END { print s }')

update_once() {
  rm -rf install tmp config && mkdir -p config && cp "$WORK/config.ini" config/update.ini
  cp -a installed5000 install
  local t0 t1
  t0=$(now)
  tl3_run_update install >/dev/null
  t1=$(now)
  diff <(tl3_listing install) <(tl3_listing updated5100) >/dev/null && diff -r -q install updated5100 >/dev/null ||
    { echo "the update did not give the release" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
}

floor_once() {
  rm -rf fetched placed && mkdir -p fetched placed
  local t0 t1
  t0=$(now)
  echo "$downloads" | sed "s|^|http://127.0.0.1:$PORT/|" |
    xargs -P 6 -n 1 sh -c 'curl -sf --create-dirs -o "fetched/${0#http://*/}" "$0"'
  (cd fetched && find . -type f -print0 | xargs -0 sha512sum >/dev/null)
  cp -a fetched/. placed/
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
}

: >updates; : >floors
for i in $(seq "$RUNS"); do
  # Each round starts with the same page cache: the published files were just read by the other.
  update_once >>updates
  floor_once >>floors
  echo "round $i: update $(tail -1 updates) s, floor $(tail -1 floors) s" >&2
done
u=$(median <updates); f=$(median <floors)
printf '\n| %s files, %s MiB, full downloads (%s bytes) | median of %s |\n|---|---|\n' "$FILES" "$TOTAL_MIB" "$bytes" "$RUNS"
printf '| whole two-step update (update, both steps, client started) | %s s |\n' "$u"
printf '| floor: curl 6 streams + sha512sum + copy into place | %s s |\n' "$f"
awk -v u="$u" -v f="$f" 'BEGIN { printf "| ratio | %.2fx (aim: at most 1.5x) |\n", u / f }'
