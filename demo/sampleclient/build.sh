#!/usr/bin/env bash
# Builds the install tree of the sample client at VERSION (5000 or 5100) into OUTDIR:
#   tl3client_linux_amd64, tl3client_runscript.sh, lib/*.so, data/...
# 5100 changes a few functions of the program and of two libraries, drops lib/libtl3legacy.so and
# adds lib/libtl3net.so and the post-install command tl3client_postinstall.sh. Modes are those the updater gives: 0755 for programs, scripts and
# libraries, 0644 for data. The same compiler gives the same bytes on every build.
set -euo pipefail
if [ $# -ne 2 ] || { [ "$1" != 5000 ] && [ "$1" != 5100 ]; }; then
  echo "usage: $0 5000|5100 OUTDIR" >&2
  exit 2
fi
VERSION=$1
OUT=$2
SRC=$(cd "$(dirname "$0")" && pwd)
CC=${CC:-cc}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tl3-sample.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

CFLAGS=(-O2 -std=c11 -Wall -Wextra -DTL3_VERSION="$VERSION" -ffile-prefix-map="$SRC"=. -I"$SRC")
libs=(tl3core tl3render)
if [ "$VERSION" = 5100 ]; then libs+=(tl3net); else libs+=(tl3legacy); fi

mkdir -p "$OUT/lib" "$OUT/data/config"
for l in "${libs[@]}"; do
  "$CC" "${CFLAGS[@]}" -fPIC -shared -Wl,-soname,"lib$l.so" -o "$WORK/lib$l.so" "$SRC/$l.c"
  install -m 0755 "$WORK/lib$l.so" "$OUT/lib/lib$l.so"
done
"$CC" "${CFLAGS[@]}" -o "$WORK/tl3client_linux_amd64" "$SRC/tl3client.c" -L"$WORK" \
  "${libs[@]/#/-l}" -Wl,-rpath,'$ORIGIN/lib'
install -m 0755 "$WORK/tl3client_linux_amd64" "$OUT/tl3client_linux_amd64"
install -m 0755 "$SRC/tl3client_runscript.sh" "$OUT/tl3client_runscript.sh"
install -m 0644 "$SRC/data/config/defaults.ini" "$OUT/data/config/defaults.ini"
install -m 0644 "$SRC/data/strings-$VERSION.txt" "$OUT/data/strings.txt"
if [ "$VERSION" = 5100 ]; then
  # Not on the updater's list of programs: installed as a plain file, run from the session directory.
  install -m 0644 "$SRC/tl3client_postinstall.sh" "$OUT/tl3client_postinstall.sh"
fi
