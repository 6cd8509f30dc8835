#!/bin/bash
# The Debian 13 stage on an archive without Debian 13 (an empty file:// one): it
# fails, and says so in one line, before it makes or removes anything.
#
#   no_trixie_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail

source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work/archive/dists/bookworm"
status=0
said=$(VLX32_TRIXIE_CACHE="$work/cache" VLX32_TRIXIE_MIRROR="file://$work/archive" \
       "$source_dir/tests/trixie/run.sh" "$source_dir" "$work/run" 2>&1) || status=$?
[ "$status" -ne 77 ] || { echo "$said"; exit 77; }
want="trixie: the archive file://$work/archive has no Debian 13 (no dists/trixie/Release): the stage cannot run"
[ "$status" -eq 1 ] || { echo "FAIL: exit $status, want 1: $said"; exit 1; }
[ "$said" = "$want" ] || { echo "FAIL: it said: '$said', want one line: '$want'"; exit 1; }
[ ! -e "$work/cache" ] && [ ! -e "$work/run" ] || { echo "FAIL: it made $(ls -d "$work"/cache "$work"/run 2>/dev/null)"; exit 1; }
echo "ok: $said"
