# Sourced by the Debian 13 stage's scripts and the VM's image.sh.
# confined SIGNAL COMMAND...: runs COMMAND in the background and waits for it; a
# TERM, INT or HUP to this script sends it SIGNAL: TERM to a script of these, which
# then ends what it runs, KILL to unshare (it ignores TERM while its child runs),
# and with it go the namespace's PID 1 and all in there.
child=
trap '[ -z "$child" ] || kill "-$signal" "$child" 2>/dev/null; exit 143' TERM INT HUP
confined() {
  local status=0
  signal=$1
  shift
  "$@" &
  child=$!
  wait "$child" || status=$?
  child=
  return "$status"
}
