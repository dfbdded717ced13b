# Shell functions shared by scripts/demo.sh, scripts/screenshot.sh and the end-to-end benches:
# release trees, publishing, nginx and one whole update run. Source it; ROOT is the repository.

# The updater's own tree for a release: the program (without its debugging sections, as a vendor
# ships it) and a note that changes with the release.
tl3_updater_tree() { # update-program version outdir
  mkdir -p "$3"
  install -m 0755 "$1" "$3/update"
  strip --strip-debug "$3/update"
  printf 'Talvenor 3 updater, release %s\n' "$2" >"$3/update_readme.txt"
  chmod 0644 "$3/update_readme.txt"
}

# Publishes VERSION of both products below SERVER (the web root): the files under
# updater-images/client/VERSION and the version reply tl3-client-2; with an earlier version's trees,
# patches from them and deletion lines. The sample client 5100's post-install command is declared.
tl3_publish() { # version client-tree updater-tree [earlier-version earlier-client earlier-updater]
  local args=(publish --root "$SERVER" --version "$1" --key "$ROOT/keys/demo_private.pem"
    --client "$2" --updater "$3")
  [ $# -ge 6 ] && args+=(--client-from "$4=$5" --updater-from "$4=$6")
  [ -f "$2/tl3client_postinstall.sh" ] &&
    args+=(--command "client postinstall tl3client_postinstall.sh dir=__TL3_DIR__")
  "$TOOL" "${args[@]}"
}

tl3_port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# nginx in the foreground with its own prefix below WORK/nginx, serving SERVER on 127.0.0.1:PORT.
tl3_start_nginx() { # port
  mkdir -p "$WORK/nginx/tmp"
  sed -e "s|@PREFIX@|$WORK/nginx|g; s|@ROOT@|$SERVER|g; s|@PORT@|$1|g" "$ROOT/demo/nginx.conf.in" \
    >"$WORK/nginx/nginx.conf"
  nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
  NGINX_PID=$!
  local _
  for _ in $(seq 100); do tl3_port_taken "$1" && return 0; sleep 0.1; done
  echo "nginx did not start: $(cat "$WORK/nginx/error.log")" >&2
  return 1
}

tl3_stop_nginx() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}

# Bytes of the whole answers nginx sent (status 200) since its log was last emptied.
tl3_served_bytes() { awk '$9 == 200 { s += $10 } END { print s + 0 }' "$WORK/nginx/access.log"; }

# Runs INSTALL/update with no arguments and waits until both steps and the started client have
# ended (step two and the client are started detached: they are found by a token in their
# environment). The probe library records what the user is shown in WORK/probe.log and ends a
# failed run. Extra NAME=VALUE arguments go into the environment. Fails after two minutes.
tl3_run_update() { # install-dir [NAME=VALUE...]
  local install=$1 token="tl3run-$$-$RANDOM" _
  shift
  mkdir -p "$WORK/tmp" "$WORK/config"
  : >"$WORK/tmp/tl3_update_log" # the updater writes its log only when this marker exists
  (
    cd "$install"
    umask 022 # files the updater creates get 0644, as in the published trees
    export TMPDIR="$WORK/tmp" TL3_CONFIG_DIR="$WORK/config" TL3_SAMPLECLIENT_LOG="$WORK/client.log" \
      TL3_PROBE_LOG="$WORK/probe.log" LD_PRELOAD="$ROOT/$BUILD_DIR/tests/libtl3probe.so" TL3_RUN_TOKEN="$token"
    for kv in "$@"; do export "${kv?}"; done
    exec ./update
  ) &
  local first=$!
  # The token shows in /proc only from the exec on, so the run goes on while the first process
  # lives (a zombie once it has ended) or any process carries the token.
  for _ in $(seq 1200); do
    # -q: a match counts even when a process vanished while grep read the list.
    if ! grep -qsa "TL3_RUN_TOKEN=$token" /proc/[0-9]*/environ &&
      ! grep -qs '^State:[[:space:]]*[RSD]' "/proc/$first/status"; then
      wait "$first" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
  echo "the update did not end within two minutes" >&2
  return 1
}

# "type mode path" of every entry, for comparing trees with their modes.
tl3_listing() { (cd "$1" && find . -printf '%y %m %P\n' | sort -k3); }
