#!/usr/bin/env bash
# The cost of the durable rollback journal: the replacement of FILES installed files (default 200,
# 1 GiB together) by plain copies, with the journal written to disk before every change and
# without it, side by side: the two take turns in every round; medians over RUNS rounds (default 5).
# Every output is fsynced and renamed into place in both; only the journal entries differ.
# Usage: bench/replace_journal.sh [RUNS] [FILES] [TOTAL_MIB]   (build first: scripts/build.sh and
# `cmake --build build --target install_replace_helper`; BUILD_DIR picks the build tree, WORKDIR
# the directory the installations are made in, on the disk to measure)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
FILES=${2:-200}
TOTAL_MIB=${3:-1024}
HELPER=${BUILD_DIR:-build}/tests/install_replace_helper
[ -x "$HELPER" ] || { echo "$HELPER missing: cmake --build build --target install_replace_helper" >&2; exit 1; }
WORK=$(mktemp -d "${WORKDIR:-${TMPDIR:-/tmp}}/replace_journal.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# Two versions of the same FILES files, each in its own session directory, and a list per version.
SIZE_KIB=$((TOTAL_MIB * 1024 / FILES))
for v in 1 2; do
  mkdir -p "$WORK/session$v/files"
  : > "$WORK/list$v"
  for i in $(seq -w 1 "$FILES"); do
    head -c "${SIZE_KIB}K" /dev/urandom > "$WORK/session$v/files/f$i"
    echo "files/f$i|||" >> "$WORK/list$v"
  done
done
# One installation per mode, both at version 1 to begin with.
for mode in journal plain; do
  mkdir -p "$WORK/install_$mode"
  cp -a "$WORK/session1/files" "$WORK/install_$mode/"
  echo 1 > "$WORK/version_$mode"
done
sync

# One replacement: the installation of MODE goes to the other version; appends its milliseconds.
once() {
  local mode=$1 from to flag=
  from=$(cat "$WORK/version_$mode")
  to=$((3 - from))
  [ "$mode" = plain ] && flag=--no-journal
  "$HELPER" "$WORK/install_$mode" "$WORK/session$to" "$WORK/list$to" $flag > "$WORK/out" 2> "$WORK/err" \
    || { cat "$WORK/err" >&2; return 1; }
  awk '/^elapsed_ms/ { print $2 }' "$WORK/out" >> "$WORK/t_$mode"
  echo "$to" > "$WORK/version_$mode"
}
med() { sort -g "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for round in $(seq 1 "$RUNS"); do
  if [ $((round % 2)) -eq 1 ]; then once journal; once plain; else once plain; once journal; fi
done

J=$(med "$WORK/t_journal")
P=$(med "$WORK/t_plain")
echo "Replacement of $FILES files, $TOTAL_MIB MiB together, by plain copies; medians of $RUNS rounds"
echo "(file system of $WORK: $(df -T "$WORK" | awk 'NR==2 {print $2}'))"
echo
echo "| run | median ms | all runs ms | ratio |"
echo "|---|---:|---|---:|"
printf "| without the journal on disk | %.1f | %s | 1.00 |\n" "$P" "$(paste -sd' ' "$WORK/t_plain")"
printf "| with the durable journal | %.1f | %s | %s |\n" "$J" "$(paste -sd' ' "$WORK/t_journal")" \
  "$(awk -v a="$J" -v b="$P" 'BEGIN { printf "%.3f", a / b }')"
