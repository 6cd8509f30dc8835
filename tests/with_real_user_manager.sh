#!/bin/bash
# Runs COMMAND beside a real systemd user manager. Where systemd is PID 1, the
# machine's own: logind starts it for a user made for the run, who lingers (as after a
# login) until the end. Elsewhere one confined so that it can touch nothing of this
# machine's:
#   - it runs as a user made for the run, never as root;
#   - it starts in groups made for it (vlx32-real-manager/user@UID.service on the
#     name=systemd, unified, cpu and cpuacct hierarchies, or on cgroup v2 alone),
#     owned by that user below a parent that stays root's;
#   - it sees a private /run/systemd (an empty system/, which a user instance needs)
#     and /run/user, in a mount namespace of its own;
#   - its session bus is its own dbus.socket (dbus-user-session).
# Every process it did not start is recorded first, and the run fails if one of them
# changed group on the hierarchies systemd manages. The user, the groups and the
# namespace go at the end, after a failure or a signal too; what a killed run left
# is removed at the start of the next. One run at a time.
#
#   with_real_user_manager.sh COMMAND [ARGS...]
#
# COMMAND finds the manager in VLX32_REAL_MANAGER_PID (its namespace: nsenter
# --mount --root --target), VLX32_REAL_MANAGER_UID, VLX32_REAL_MANAGER_GID and
# VLX32_REAL_MANAGER_RUNTIME (the user's XDG_RUNTIME_DIR there; the bus is "bus" in
# it), its groups' path in VLX32_REAL_MANAGER_CGROUP (as /proc/PID/cgroup names it),
# and the manager's log in VLX32_REAL_MANAGER_LOG. VLX32_REAL_MANAGER_LOG_LEVEL
# (info by default) sets how much the manager says.
set -euo pipefail
# useradd and userdel live in sbin, which a caller's PATH may lack (env -i, a chroot).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH

readonly USER_NAME=vlx32-real-manager
readonly STATE=/run/vlx32-real-manager
readonly LOCK=/run/lock/vlx32-real-manager.lock
readonly TOP=vlx32-real-manager
readonly SYSTEMD=/lib/systemd/systemd
# systemd as PID 1, with logind: the machine has user managers of its own.
OWN_MANAGERS=
[ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] && [ -d /run/systemd/system ] && command -v loginctl >/dev/null &&
  OWN_MANAGERS=1
readonly OWN_MANAGERS

fail() {
  echo "with_real_user_manager: $*" >&2
  exit 1
}

# Without the rights to make the user, its groups and its namespace (a user without
# rights, a container that withholds them) the run is skipped (exit 77, as ctest is
# told), saying which is missing. Past that, preconditions fail the run: a machine
# meant to run these rows that cannot is a fault.
capabilities=$(awk '$1 == "CapEff:" { print $2 }' /proc/self/status)
missing=
for capability in CAP_CHOWN:0 CAP_DAC_OVERRIDE:1 CAP_FOWNER:3 CAP_SETGID:6 CAP_SETUID:7 CAP_SYS_ADMIN:21; do
  (( (16#${capabilities:-0} >> ${capability#*:}) & 1 )) || missing+=" ${capability%:*}"
done
if [ -n "$missing" ]; then
  echo "SKIP: needs root: to make a user, its groups and its namespace (this process lacks$missing)"
  exit 77
fi
[ $# -gt 0 ] || fail "usage: with_real_user_manager.sh COMMAND [ARGS...]"
for tool in "$SYSTEMD" /usr/bin/unshare /usr/bin/nsenter /usr/bin/setpriv /usr/bin/flock /usr/sbin/useradd \
            /usr/sbin/userdel /usr/bin/systemctl; do
  [ -x "$tool" ] || fail "needs $tool (./dev test installs the packages)"
done
[ -f /usr/lib/systemd/user/dbus.socket ] || fail "needs the user manager's dbus.socket (package dbus-user-session)"

# The hierarchies systemd uses here, as "name path" pairs; cpu and cpuacct mounted
# together (cpu,cpuacct, with links by either name) are one.
hierarchies() {
  if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    echo "unified /sys/fs/cgroup"
  else
    local name path seen=" "
    for name in systemd unified cpu cpuacct; do
      path=$(readlink -f "/sys/fs/cgroup/$name" || echo "/sys/fs/cgroup/$name")
      case "$seen" in *" $path "*) continue ;; esac
      seen+="$path "
      echo "$name $path"
    done
  fi
}
# A chroot has them only where the machine's /sys/fs/cgroup is bound in with its mounts.
chroot_hint="(in a chroot: mount --rbind /sys CHROOT/sys)"
while read -r name path; do
  case "$name" in
    unified) [ "$(stat -f -c %T "$path" 2>/dev/null)" = cgroup2fs ] || fail "no cgroup2 at $path $chroot_hint" ;;
    systemd) grep -q "^[^ ]* $path cgroup .*name=systemd" /proc/self/mounts ||
               fail "no name=systemd hierarchy at $path $chroot_hint" ;;
    *) grep -Eq "^[^ ]* $path cgroup [^ ]*[,]$name([, ]|\$)" /proc/self/mounts ||
         fail "no $name hierarchy at $path $chroot_hint" ;;
  esac
done < <(hierarchies)

exec 9>"$LOCK"
flock -w 900 9 || fail "another run holds $LOCK"

# Every process of the test user ends, by its pid, until a whole pass finds none.
# Each status file is read on its own: a process may end while the pass reads, and
# a reader that gives up at the first file gone (mawk over many) finds "none".
end_user_processes() {
  local uid=$1 round dir key value state owner any
  for round in $(seq 1 50); do
    any=
    for dir in /proc/[0-9]*; do
      state= owner=
      while read -r key value _; do
        case "$key" in
          State:) state=$value ;;
          Uid:) owner=$value; break ;;
        esac
      done 2>/dev/null <"$dir/status" || continue
      # A zombie holds nothing; it goes with its parent, which is killed here too.
      [ "$owner" = "$uid" ] && [ "$state" != Z ] || continue
      kill -KILL "${dir#/proc/}" 2>/dev/null || true
      any=1
    done
    [ -n "$any" ] || return 0
    sleep 0.1
  done
  fail "processes of uid $uid do not end"
}

# Removes the user, its processes, its groups and its state; what is not there is fine.
clean_up() {
  local uid="" manager="" name path
  [ -f "$STATE/uid" ] && uid=$(cat "$STATE/uid")
  [ -z "$uid" ] && uid=$(id -u "$USER_NAME" 2>/dev/null || true)
  [ -f "$STATE/manager" ] && manager=$(cat "$STATE/manager")
  if [ -n "$OWN_MANAGERS" ] && id -u "$USER_NAME" >/dev/null 2>&1; then
    # The machine's manager of the user stops its units and goes with the lingering.
    loginctl disable-linger "$USER_NAME" 2>/dev/null || true
    loginctl terminate-user "$USER_NAME" 2>/dev/null || true
    systemctl stop "user@$(id -u "$USER_NAME").service" 2>/dev/null || true
  elif [ -n "$manager" ] && [ -n "$uid" ] && [ "$(stat -c %u "/proc/$manager" 2>/dev/null)" = "$uid" ]; then
    # Let it stop its units first; then nothing of the user's may stay.
    kill -TERM "$manager" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$manager" 2>/dev/null || break
      sleep 0.05
    done
  fi
  [ -n "$uid" ] && end_user_processes "$uid"
  local procs pid left=
  while read -r name path; do
    [ -d "$path/$TOP" ] || continue
    # Only a process that had no business there can be left: it goes back to the
    # top, and the run fails.
    while read -r procs; do
      while read -r pid; do
        echo "$pid" >"$path/cgroup.procs" 2>/dev/null || true
        left+="pid $pid was in ${procs%/cgroup.procs}; "
      done <"$procs"
    done < <(find "$path/$TOP" -name cgroup.procs)
    find "$path/$TOP" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ ! -d "$path/$TOP" ] || left+="cannot remove $path/$TOP; "
  done < <(hierarchies)
  if id -u "$USER_NAME" >/dev/null 2>&1; then
    userdel --force --remove "$USER_NAME" 2>/dev/null || userdel --force "$USER_NAME" || left+="cannot remove user $USER_NAME; "
  fi
  rm -rf "$STATE"
  [ -z "$left" ] || fail "$left"
}

# "pid starttime" and the process's group lines, for every process now.
snapshot() {
  local dir pid start
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    start=$(awk '{ sub(/^.*\) /, ""); print $20 }' "$dir/stat" 2>/dev/null) || continue
    [ -n "$start" ] || continue
    sed "s|^|$pid $start |" "$dir/cgroup" 2>/dev/null || true
  done
}

# Processes recorded before the start that are still the same process and now sit
# elsewhere on name=systemd or the unified hierarchy, or anywhere in the test's groups.
moved_processes() {
  local before=$1 after=$2
  awk 'NR == FNR { was[$1 " " $2 " " substr($3, 1, index($3, ":"))] = $3; next }
       { key = $1 " " $2 " " substr($3, 1, index($3, ":")) }
       (key in was) && was[key] != $3 && ($3 ~ /^[0-9]+:(name=systemd)?:/ || $3 ~ /'"$TOP"'/) {
         print "pid " $1 ": " was[key] " -> " $3 }' "$before" "$after"
}

clean_up
mkdir -m 0755 "$STATE"
snapshot >"$STATE/before"
status=1
finish() {
  local moved=
  trap - EXIT INT TERM
  snapshot >"$STATE/after"
  # With the machine's own managers, their moves are the machine's.
  [ -n "$OWN_MANAGERS" ] || moved=$(moved_processes "$STATE/before" "$STATE/after")
  if [ -n "$OWN_MANAGERS" ] && [ -f "$STATE/uid" ]; then
    journalctl --no-pager -q _UID="$(cat "$STATE/uid")" >"$STATE/manager.log" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -f "$STATE/manager.log" ]; then
    echo "--- the user manager's log ---" >&2
    tail -n 200 "$STATE/manager.log" >&2
  fi
  if [ -n "$moved" ]; then
    echo "with_real_user_manager: processes this run did not start changed group:" >&2
    echo "$moved" >&2
    status=1
  fi
  clean_up
  exit "$status"
}
trap finish EXIT
trap 'status=130; exit 130' INT TERM

useradd --user-group --create-home --home-dir "$STATE/home" --shell /usr/sbin/nologin "$USER_NAME" \
  || fail "cannot make user $USER_NAME"
uid=$(id -u "$USER_NAME")
gid=$(id -g "$USER_NAME")
[ "$uid" -ne 0 ] || fail "user $USER_NAME has uid 0"
echo "$uid" >"$STATE/uid"
runtime=/run/user/$uid
touch "$STATE/manager.log"
chown "$uid:$gid" "$STATE/manager.log"

if [ -n "$OWN_MANAGERS" ]; then
  loginctl enable-linger "$USER_NAME" || fail "cannot let $USER_NAME linger"
  for _ in $(seq 1 600); do
    [ "$(systemctl is-active "user@$uid.service")" = active ] && break
    sleep 0.1
  done
  [ "$(systemctl is-active "user@$uid.service")" = active ] || fail "logind started no user@$uid.service"
  manager=$(systemctl show -p MainPID --value "user@$uid.service")
  echo "$manager" >"$STATE/manager"
  for _ in $(seq 1 600); do
    state=$(/usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups -- /usr/bin/env -i PATH=/usr/bin:/bin \
              XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
              /usr/bin/systemctl --user is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) break ;; esac
    sleep 0.1
  done
  case "$state" in running | degraded) ;; *) fail "the user manager of $USER_NAME is $state" ;; esac
  export VLX32_REAL_MANAGER_PID=$manager VLX32_REAL_MANAGER_UID=$uid VLX32_REAL_MANAGER_GID=$gid
  export VLX32_REAL_MANAGER_RUNTIME=$runtime VLX32_REAL_MANAGER_LOG=$STATE/manager.log
  export VLX32_REAL_MANAGER_CGROUP=/user.slice/user-$uid.slice/user@$uid.service
  status=0
  "$@" 9>&- || status=$?
  exit "$status"
fi

# The manager's own groups: the folder and what moves or delegates in it are the
# user's, the parent stays root's.
procs=()
while read -r name path; do
  mkdir -p "$path/$TOP/user@$uid.service"
  if [ "$name" = unified ] && [ "$path" = /sys/fs/cgroup ]; then
    # Alone on cgroup v2, the controllers reach the folder through its parents.
    for controller in cpu io memory pids; do
      for parent in "$path" "$path/$TOP"; do
        grep -qw "$controller" "$parent/cgroup.controllers" && echo "+$controller" >"$parent/cgroup.subtree_control" || true
      done
    done
  fi
  for file in "" cgroup.procs tasks cgroup.threads cgroup.subtree_control; do
    [ -e "$path/$TOP/user@$uid.service/$file" ] && chown "$uid:$gid" "$path/$TOP/user@$uid.service/$file"
  done
  procs+=("$path/$TOP/user@$uid.service/cgroup.procs")
done < <(hierarchies)

# In the namespace, the shell moves itself (and only itself) into the groups, then
# becomes the user and, if it really is the user in the manager's groups, the manager.
# shellcheck disable=SC2016
# The namespace: VLX32_PRIVATE_MOUNTS (tests/private_mounts, as ctest sets it) makes
# it in a chroot too, where unshare cannot make "/" private.
if [ -n "${VLX32_PRIVATE_MOUNTS:-}" ]; then
  private_mounts=("$VLX32_PRIVATE_MOUNTS")
else
  private_mounts=(/usr/bin/unshare --mount --propagation private --)
fi
"${private_mounts[@]}" /bin/sh -c '
  set -e
  uid=$1 gid=$2 runtime=$3 home=$4 level=$5 journal=$6 log=$7; shift 7
  # In a chroot /run may lack both folders to mount on.
  mkdir -p /run/systemd /run/user
  mount -t tmpfs -o mode=0755,size=16m tmpfs /run/systemd
  mkdir /run/systemd/system /run/systemd/journal
  chown "$uid:$gid" /run/systemd/journal
  # Its log, where its journal would be (a user instance writes none to a console
  # that is no terminal).
  /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
    -- /usr/bin/python3 "$journal" /run/systemd/journal/socket "$log" </dev/null >>"$log" 2>&1 &
  for _ in $(seq 1 100); do [ -S /run/systemd/journal/socket ] && break; sleep 0.05; done
  mount -t tmpfs -o mode=0755,size=16m tmpfs /run/user
  mkdir -m 0700 "$runtime"
  chown "$uid:$gid" "$runtime"
  for procs in "$@"; do echo $$ >"$procs"; done
  exec /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all \
    --no-new-privs -- /usr/bin/env -i HOME="$home" USER=vlx32-real-manager LOGNAME=vlx32-real-manager \
    SHELL=/bin/sh PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
    SYSTEMD_LOG_LEVEL="$level" /bin/sh -c "
      [ \"\$(id -u)\" -ne 0 ] || exit 111
      grep -q \"^[0-9]*:name=systemd:/'"$TOP"'/user@\$(id -u).service\$\\|^0::/'"$TOP"'/user@\$(id -u).service\$\" /proc/self/cgroup || exit 112
      grep -q \"^[0-9]*:name=systemd:/\$\" /proc/self/cgroup && exit 113
      exec '"$SYSTEMD"' --user --log-target=journal --log-level=\$SYSTEMD_LOG_LEVEL"
' vlx32-real-manager "$uid" "$gid" "$runtime" "$STATE/home" "${VLX32_REAL_MANAGER_LOG_LEVEL:-info}" \
  "$(dirname "$0")/programs/journal_socket_log.py" "$STATE/manager.log" "${procs[@]}" </dev/null >>"$STATE/manager.log" 2>&1 9>&- &
manager=$!
echo "$manager" >"$STATE/manager"

# Running once its bus answers and its start-up job is through.
as_user() {
  /usr/bin/nsenter --mount --root --target "$manager" -- /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    --inh-caps=-all -- /usr/bin/env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" "$@"
}
up=
for _ in $(seq 1 300); do
  kill -0 "$manager" 2>/dev/null || break
  state=$(as_user /usr/bin/systemctl --user is-system-running 2>/dev/null || true)
  case "$state" in
    running | degraded) up=1 && break ;;
  esac
  sleep 0.1
done
[ -n "$up" ] || { wait "$manager" 2>/dev/null || echo "the manager exited with $?" >&2; fail "the user manager did not come up"; }
# The bus starts on the first call to it.
for _ in $(seq 1 100); do
  as_user /usr/bin/busctl --user --timeout=5 status org.freedesktop.systemd1 >/dev/null 2>&1 && up=2 && break
  sleep 0.1
done
[ "$up" = 2 ] || fail "the user manager is not on its session bus"

export VLX32_REAL_MANAGER_PID=$manager VLX32_REAL_MANAGER_UID=$uid VLX32_REAL_MANAGER_GID=$gid
export VLX32_REAL_MANAGER_RUNTIME=$runtime VLX32_REAL_MANAGER_LOG=$STATE/manager.log
export VLX32_REAL_MANAGER_CGROUP=/$TOP/user@$uid.service
status=0
"$@" 9>&- || status=$?
exit "$status"
