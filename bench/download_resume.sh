#!/usr/bin/env bash
# One large file over a link that drops the connection every CUT_MIB: the updater's download
# (with its SHA-512 check) through a loopback proxy in front of nginx, counting the bytes that
# cross the link. Rows: the build without resume (OLD_BUILD_DIR, e.g. a build of main before
# resume, if given), this build, this build against a server without range support (the proxy
# strips Range), and this build on a link without drops.
# Defaults: a 1 GiB file, a drop every 100 MiB, 3 runs each.
# Env: SIZE_MIB, CUT_MIB, RUNS, BUILD_DIR, OLD_BUILD_DIR, BENCH_TMP.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
OLD_BUILD=${OLD_BUILD_DIR:-}
SIZE_MIB=${SIZE_MIB:-1024}
CUT_MIB=${CUT_MIB:-100}
RUNS=${RUNS:-3}
VERSION=100
source "$ROOT/bench/common.sh"
[ -x "$BUILD/bench/bench_download" ] || { echo "build first: $BUILD/bench/bench_download missing" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/tl3bench_resume.XXXXXX")
chmod 755 "$WORK"
NGINX_PID=
PROXY_PID=
stop_proxy() {
    [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null && wait "$PROXY_PID" 2>/dev/null || true
    PROXY_PID=
}
cleanup() {
    stop_proxy
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

WWW=$WORK/www
DATA=$WWW/updater-images/client/$VERSION
echo "generating one file of $SIZE_MIB MiB ..." >&2
gen_tree "$DATA/big" 1 "$SIZE_MIB" 7
chmod -R a+rX "$WWW"
(cd "$DATA" && find big -type f -printf '%P\n' | while read -r name; do
    echo "big $name $(sha512sum "big/$name" | cut -c1-128) $(stat -c %s "big/$name")"
done) > "$WORK/list"
SIZE=$(cut -d' ' -f4 "$WORK/list")
start_nginx "$WORK" "$WWW"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_case NAME BUILD CUT_MIB [--strip-range]: one download; appends "ok bytes connections seconds"
run_case() {
    local name=$1 build=$2 cut=$3 strip=${4:-} port out secs ok rss
    port=$(free_port)
    rm -f "$WORK/stats"
    python3 "$ROOT/bench/download_resume_proxy.py" "$port" "$NGINX_PORT" "$cut" "$WORK/stats" $strip &
    PROXY_PID=$!
    for _ in $(seq 50); do [ -s "$WORK/stats" ] && break; sleep 0.1; done
    rm -rf "$WORK/session"
    mkdir -p "$WORK/session"
    out=$("$build/bench/bench_download" "http://127.0.0.1:$port/updater-images/client/" "$VERSION" \
        "$WORK/list" "$WORK/session" 1 2>/dev/null || true)
    read -r secs ok rss <<< "$out"
    sleep 0.2
    stop_proxy
    echo "${ok:-0} $(cat "$WORK/stats") ${secs:-0}" >> "$WORK/r_$name"
}

NAMES=()
for i in $(seq "$RUNS"); do
    if [ -n "$OLD_BUILD" ]; then
        run_case old "$OLD_BUILD" "$CUT_MIB"
    fi
    run_case resume "$BUILD" "$CUT_MIB"
    run_case norange "$BUILD" "$CUT_MIB" --strip-range
    run_case nodrop "$BUILD" 1000000
done
[ -n "$OLD_BUILD" ] && NAMES+=(old)
NAMES+=(resume norange nodrop)

label() {
    case $1 in
    old) echo "without resume (before this change), drop every $CUT_MIB MiB" ;;
    resume) echo "with resume, drop every $CUT_MIB MiB" ;;
    norange) echo "with resume, drop every $CUT_MIB MiB, server ignores Range" ;;
    nodrop) echo "with resume, no drops" ;;
    esac
}

printf '\nOne file of %s MiB (%s bytes) from nginx through a loopback proxy, median of %s runs\n' "$SIZE_MIB" "$SIZE" "$RUNS"
printf '| %-58s | %-13s | %15s | %13s | %11s | %9s |\n' "updater, link" "file complete" "MiB transferred" "ratio to file" "connections" "seconds"
printf '|%s|%s|%s|%s|%s|%s|\n' "------------------------------------------------------------" "---------------" \
    "-----------------" "---------------" "-------------" "-----------"
for n in "${NAMES[@]}"; do
    f=$WORK/r_$n
    okruns=$(awk '$1 == 1' "$f" | wc -l)
    bytes=$(cut -d' ' -f2 "$f" | median)
    conns=$(cut -d' ' -f3 "$f" | median)
    secs=$(cut -d' ' -f4 "$f" | median)
    printf '| %-58s | %13s | %15.1f | %13.3f | %11s | %9.1f |\n' "$(label "$n")" "$okruns of $(wc -l < "$f")" \
        "$(echo "$bytes / 1048576" | bc -l)" "$(echo "$bytes / $SIZE" | bc -l)" "$conns" "$secs"
done
echo "MiB transferred: every byte the proxy sent to the updater (headers included), until the download ended or gave up"
echo "seconds include the waits between attempts (1, 2, 4, 8 s; each attempt that gets further starts them over) and the SHA-512 check"
echo "machine: $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
