#!/usr/bin/env bash
# Bytes a whole two-step update downloads from nginx with patches against a full update (the
# same release published without an earlier tree), for the demo's sample client and for real
# shared libraries of two Debian versions (bench/pairs.sh: libssl, libapt-pkg, libexpat). Each
# installation is checked against the release after its update. Prints a table.
# Env: PAIRS ("libssl.so.3 libapt-pkg.so.6.0 libexpat.so.1"), PORT, BUILD_DIR, BENCH_TMP.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
TOOL="$ROOT/$BUILD_DIR/tl3-release"
UPDATE="$ROOT/$BUILD_DIR/src/update"
source "$ROOT/demo/lib.sh"
export QT_QPA_PLATFORM=offscreen # the window is drawn nowhere
[ -x "$UPDATE" ] || { echo "build first: $UPDATE missing" >&2; exit 1; }
PORT=${PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
WANTED=${PAIRS:-"libssl.so.3 libapt-pkg.so.6.0 libexpat.so.1"}

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tl3bench_patchbytes.XXXXXX")
trap 'tl3_stop_nginx; rm -rf "$WORK"' EXIT
cd "$WORK"
tl3_updater_tree "$UPDATE" 5000 updater5000
tl3_updater_tree "$UPDATE" 5100 updater5100

# CASE/old and CASE/new: client trees of 5000 and 5100 (with the updater's files).
"$ROOT/demo/sampleclient/build.sh" 5000 demo/old
"$ROOT/demo/sampleclient/build.sh" 5100 demo/new
cases=(demo)
while read -r name old new; do
  case " $WANTED " in *" $name "*) ;; *) continue ;; esac
  mkdir -p "$name/old/lib" "$name/new/lib"
  install -m 0777 "$old" "$name/old/lib/$name"
  install -m 0777 "$new" "$name/new/lib/$name"
  cases+=("$name")
done < <("$ROOT/bench/pairs.sh")

# Bytes downloaded by one whole update of CASE/old to CASE/new, published with or without patches.
update_bytes() { # case patches|full
  local c=$1
  SERVER="$WORK/www-$c-$2"
  if [ "$2" = patches ]; then
    tl3_publish 5100 "$c/new" updater5100 5000 "$c/old" updater5000 >/dev/null
  else
    tl3_publish 5100 "$c/new" updater5100 >/dev/null
  fi
  tl3_start_nginx "$PORT"
  rm -rf install tmp config && mkdir -p config
  printf '[Channel]\nalpha=http://127.0.0.1:%s/updater-images/client/\nalphaRevno=5100\n' "$PORT" >config/update.ini
  cp -a "$c/old" install && cp -a updater5000/. install/
  tl3_run_update install
  rm install/update install/update_readme.txt # the installed updater, kept as it was
  diff -r -q install "$c/new" >/dev/null || { echo "$c ($2): the update did not give the release" >&2; exit 1; }
  tl3_served_bytes
  tl3_stop_nginx
  rm -f "$WORK/nginx/access.log"
}

printf '| release | installed size of the new files | full update | patch update | patch / full |\n|---|---|---|---|---|\n'
for c in "${cases[@]}"; do
  full=$(update_bytes "$c" full)
  patched=$(update_bytes "$c" patches)
  size=$(cd "$c/new" && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  label=$c
  [ -f "/var/tmp/tl3-bench-pairs/$c/versions" ] && label="$c ($(cut -d' ' -f2- "/var/tmp/tl3-bench-pairs/$c/versions"))"
  [ "$c" = demo ] && label="demo sample client 5000 -> 5100"
  awk -v l="$label" -v s="$size" -v f="$full" -v p="$patched" \
    'BEGIN { printf "| %s | %d B | %d B | %d B | %.1f %% |\n", l, s, f, p, 100 * p / f }'
done
echo
echo "Bytes: every answer nginx sent for the run (both product inis, signatures, downloads, version reply)."
