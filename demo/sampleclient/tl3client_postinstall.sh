#!/bin/sh
# Post-install command of the sample client 5100 (published with the release, run by the updater
# from its session directory after the files are in place): notes where it ran. The updater
# passes the arguments as --dir=<installation>.
echo "postinstall: $*" >>"${TL3_SAMPLECLIENT_LOG:-/dev/null}"
