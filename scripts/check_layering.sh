#!/usr/bin/env bash
# Fails when a header is included against the direction of the subsystem arrows:
# ui and session sit over tasks, net and install; patcher knows nothing of the updater.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() { # folder, forbidden include prefixes...
  local dir=$1; shift
  for prefix in "$@"; do
    if grep -rnE "^\s*#\s*include\s+\"${prefix}/" "$dir" --include='*.h' --include='*.cpp' --include='*.cc' \
        --exclude=main.cpp; then
      echo "layering: $dir must not include $prefix/ headers" >&2
      status=1
    fi
  done
}
for lower in src/tasks src/net src/install; do check "$lower" session ui; done
check src/session ui
check src/startup ui # but main.cpp, which creates the window
check patcher startup session tasks net install ui
exit $status
