#!/bin/sh
# Starts the Talvenor 3 sample client from its install directory. The updater starts this script
# at the end of an update; its output goes to $TL3_SAMPLECLIENT_LOG when that is set.
dir=$(cd "$(dirname "$0")" && pwd)
out=${TL3_SAMPLECLIENT_LOG:-/dev/null}
"$dir/tl3client_linux_amd64" >>"$out" 2>&1
echo "exit $?" >>"$out"
