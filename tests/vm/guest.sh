#!/bin/bash
# Runs in the guest at boot, as root, from the check disk: installs the package from
# this disk, then checks as the user "tester" in a logind session of their own (and
# from there as root through sudo) what only a machine with systemd as PID 1 on cgroup
# v2 shows. Prints per row "vm-row ok NAME" or "vm-row fail NAME: WHY" (what the row
# saw on "vm-say" lines before it), then "vm-done".
#
#   guest.sh          as root: the machine, the package, the session, then the user's rows
#   guest.sh user     as the user, inside their session
set -uo pipefail

here=$(dirname "$(readlink -f "$0")")
bin=$here/bin
rows=/run/vlx32-rows
readonly LONG=120  # a bound on anything that should end: the machine is emulated, ~100 times slower

say() { local line; while IFS= read -r line; do echo "vm-say $line"; done; }

# run_row NAME: runs row_NAME, its output as what it saw; only the rows named in the
# file "only" where run.sh was given some.
run_row() {
  if [ -f "$here/only" ] && ! grep -qx "$1" "$here/only"; then return 0; fi
  # As it comes: a row that hangs still shows how far it got.
  ("row_$1") 2>&1 | tee "$rows/row-$1.log" | say
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    echo "vm-row ok $1"
  else
    echo "vm-row fail $1: $(tail -n 1 "$rows/row-$1.log")"
  fi
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, or false after SECONDS.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# Ends the row (each runs in a subshell of its own) as failed, saying why.
fail() {
  echo "$*"
  exit 1
}

# A field of a program's "NAME.said" (KEY=VALUE lines).
said() { sed -n "s/^$2=//p" "$rows/$1.said"; }

# The nice of the session group (autogroup) the process is in.
group_nice_of() { sed -n 's/.* nice //p' "/proc/$1/autogroup" 2>/dev/null; }

# The cgroup v2 path the process is in now.
cgroup_of() { sed -n 's/^0:://p' "/proc/$1/cgroup" 2>/dev/null; }

# ------------------------------------------------------------------ as the user

units() { systemctl --user list-units --all --plain --no-legend 'app-vlx32-*'; }
failed_units() { systemctl --user list-units --failed --plain --no-legend 'app-vlx32-*'; }
no_units() { [ -z "$(units)" ]; }

# No unit of vlx32's stays, none failed, once the programs are gone.
expect_nothing_stays() {
  if ! wait_for "$LONG" no_units; then
    units
    systemctl --user status --no-pager 'app-vlx32-*' 2>&1 | head -n 20
    fail "units stay after their programs ended"
  fi
  [ -z "$(failed_units)" ] || fail "failed units: $(failed_units)"
}

# start NAME PROGRAM [SWITCH]: vlx32 PROGRAM SWITCH with ROW for the program; its
# stderr in NAME.err, with what became of the scope. False unless it exits 0.
start() {
  local name=$1 program=$2
  shift 2
  ROW=$rows/$name VLX32_DEBUG=scope timeout "$LONG" vlx32 "$program" "$@" > "$rows/$name.out" 2> "$rows/$name.err"
  local status=$?
  [ "$status" -eq 0 ] || { cat "$rows/$name.err"; fail "vlx32 $program $* exited $status"; }
}

started() { [ -f "$rows/$1.said" ]; }

in_scope() {
  case "$(cgroup_of "$1")" in
    */user@"$(id -u)".service/app.slice/app-vlx32-*-"$1".scope) return 0 ;;
  esac
  return 1
}

# class_row NAME SWITCH CPUWEIGHT CPU_IDLE CPU_WEIGHT_FILE POLICY: the program started
# with SWITCH runs in a scope of its own in app.slice with the unit's CPUWeight, the
# group's cpu.idle and cpu.weight (- : no such file), and the scheduling policy.
class_row() {
  local name=$1 switch=$2 weight=$3 idle=$4 weight_file=$5 policy=$6
  start "$name" "$bin/hold" $switch || return 1
  wait_for "$LONG" started "$name" || fail "the program did not start"
  local pid
  pid=$(said "$name" pid)
  # A start that waited out its bound may be moved there late; what counts is where it runs.
  if ! wait_for "$LONG" in_scope "$pid"; then
    local where
    where=$(cgroup_of "$pid")
    kill "$pid"
    cat "$rows/$name.err"
    fail "not in a scope of its own: $where"
  fi
  local group unit
  group=/sys/fs/cgroup$(cgroup_of "$pid")
  unit=$(basename "$group")
  local shown
  shown="CPUWeight=$(systemctl --user show "$unit" -p CPUWeight --value)"
  shown+=" CollectMode=$(systemctl --user show "$unit" -p CollectMode --value)"
  shown+=" ActiveState=$(systemctl --user show "$unit" -p ActiveState --value)"
  echo "$unit: $shown; cpu.idle $(cat "$group/cpu.idle" 2>/dev/null || echo -)," \
       "cpu.weight $(cat "$group/cpu.weight" 2>/dev/null || echo -); $(said "$name" policy) nice $(said "$name" nice)"
  local problems=()
  [ "$shown" = "CPUWeight=$weight CollectMode=inactive-or-failed ActiveState=active" ] ||
    problems+=("unit: $shown, want CPUWeight=$weight and CollectMode=inactive-or-failed")
  local got_idle
  got_idle=$(cat "$group/cpu.idle" 2>/dev/null || echo -)
  case "$idle" in
    -or-0) [ "$got_idle" = - ] || [ "$got_idle" = 0 ] ;;
    *) [ "$got_idle" = "$idle" ] ;;
  esac || problems+=("cpu.idle $got_idle, want $idle")
  if [ "$weight_file" != any ]; then
    [ "$(cat "$group/cpu.weight" 2>/dev/null || echo -)" = "$weight_file" ] ||
      problems+=("cpu.weight $(cat "$group/cpu.weight" 2>/dev/null || echo -), want $weight_file")
  fi
  [ "$(said "$name" policy)" = "$policy" ] || problems+=("policy $(said "$name" policy), want $policy")
  # In a scope, below a root that hands cpu down, no session group weighs: none is written.
  local group_nice
  group_nice=$(group_nice_of "$pid")
  echo "session group nice $group_nice"
  [ "$group_nice" = 0 ] || problems+=("session group nice $group_nice, want 0: written where it weighs nothing")
  kill "$pid"
  (expect_nothing_stays) || problems+=("units stay")
  [ ${#problems[@]} -eq 0 ] || fail "${problems[*]}"
}

row_session_and_user_manager() {
  echo "session ${XDG_SESSION_ID:-none}; user@$(id -u).service $(systemctl is-active "user@$(id -u).service")"
  [ -n "${XDG_SESSION_ID:-}" ] || fail "pam_systemd made no session"
  [ "$(loginctl show-session "$XDG_SESSION_ID" -p Name --value)" = "$(id -un)" ] || fail "the session is not the user's"
  [ "$(systemctl is-active "user@$(id -u).service")" = active ] || fail "the user's manager does not run"
  # On a desktop the session bus runs, with the manager on it, before anything is
  # started from the session; here the first caller would start the bus itself.
  wait_for "$LONG" busctl --user --timeout=5 status org.freedesktop.systemd1 > /dev/null 2>&1 ||
    fail "the user's manager is not on the session bus"
  case "$(cgroup_of $$)" in
    /user.slice/user-"$(id -u)".slice/session-"$XDG_SESSION_ID".scope) ;;
    *) fail "the login runs in $(cgroup_of $$), not in its session's scope" ;;
  esac
}

row_idle_scope() { class_row idle /I idle 1 any SCHED_IDLE; }
# Nothing else in the slice sets a weight: systemd may enable no cpu controller below it.
row_normal_scope() { class_row normal /N '[not set]' -or-0 any SCHED_OTHER; }
# Without the right to raise priority the program keeps nice 0, its scope the weight.
row_high_scope() { class_row high /H 932 0 932 SCHED_OTHER; }
row_real_time_scope() { class_row real-time /R 932 0 932 SCHED_OTHER; }
# A switch vlx32 does not know names no class: the system's default scheduling, and a
# scope at the defaults.
row_no_class_scope() { class_row none /X '[not set]' -or-0 any SCHED_OTHER; }

# The command form: vlx32 becomes the command (the same pid), which runs in a scope
# of its own with Idle's weight, SCHED_IDLE; its end and exit status are vlx32's.
row_command_form_idle_scope() {
  # Not under timeout, whose pid $! would be: the command is ended below.
  ROW=$rows/command-form vlx32 /I -- "$bin/hold" > "$rows/command-form.out" 2> "$rows/command-form.err" &
  local vlx32=$!
  wait_for "$LONG" started command-form || fail "the command did not start: $(cat "$rows/command-form.err")"
  local pid
  pid=$(said command-form pid)
  [ "$pid" = "$vlx32" ] || fail "the command runs as pid $pid, vlx32 was $vlx32: it was not exec'd"
  in_scope "$pid" || fail "not in a scope of its own from its start: $(said command-form cgroup)"
  local group unit
  group=/sys/fs/cgroup$(cgroup_of "$pid")
  unit=$(basename "$group")
  echo "$unit: CPUWeight=$(systemctl --user show "$unit" -p CPUWeight --value);" \
       "cpu.idle $(cat "$group/cpu.idle" 2>/dev/null || echo -); $(said command-form policy)"
  [ "$(systemctl --user show "$unit" -p CPUWeight --value)" = idle ] || fail "the unit's CPUWeight is not idle"
  [ "$(cat "$group/cpu.idle" 2>/dev/null)" = 1 ] || fail "the group's cpu.idle is not 1"
  [ "$(said command-form policy)" = SCHED_IDLE ] || fail "policy $(said command-form policy), want SCHED_IDLE"
  [ ! -s "$rows/command-form.err" ] || fail "vlx32 said: $(cat "$rows/command-form.err")"
  kill "$pid"
  wait "$vlx32"
  local status=$?
  [ "$status" -eq 143 ] || fail "ended by SIGTERM, vlx32's status is $status, want 143"
  timeout "$LONG" vlx32 /N -- sh -c 'exit 3'
  status=$?
  [ "$status" -eq 3 ] || fail "a command that exits 3: vlx32 exited $status"
  expect_nothing_stays
}

# A program that is gone at once: its scope goes with it, or is never made.
row_quick_program_leaves_nothing() {
  start quick "$bin/quick" /I || return 1
  wait_for "$LONG" compgen -G "$rows/quick.*.ran" > /dev/null || fail "the program did not run"
  expect_nothing_stays
}

# A manager that refuses the scope (its slice masked): the program starts without
# one, and nothing stays.
row_refused_start_leaves_nothing() {
  systemctl --user mask app.slice > /dev/null || fail "cannot mask app.slice"
  local status=0
  (start refused "$bin/hold" /I) || status=1
  systemctl --user unmask app.slice > /dev/null
  cat "$rows/refused.err"
  [ "$status" -eq 0 ] || fail "vlx32 failed"
  wait_for "$LONG" started refused || fail "the program did not start"
  local pid
  pid=$(said refused pid)
  echo "runs in $(cgroup_of "$pid")"
  kill "$pid"
  expect_nothing_stays
}

manager_pid() { systemctl show "user@$(id -u).service" -p MainPID --value; }

# A manager that answers only after the bound (stopped for the start): the start
# goes on without waiting, and the job the manager runs late leaves nothing behind,
# whether the program still runs then or is already gone.
row_timed_out_start_leaves_nothing() {
  local manager problems=()
  manager=$(manager_pid)
  [ -n "$manager" ] && [ "$manager" != 0 ] || fail "no manager pid"
  kill -STOP "$manager"
  local status=0
  (start timed-out "$bin/hold" /I) || status=1
  (start timed-out-quick "$bin/quick" /I) || status=1
  sleep 1
  kill -CONT "$manager"
  [ "$status" -eq 0 ] || problems+=("vlx32 failed")
  echo "said: $(cat "$rows/timed-out.err" "$rows/timed-out-quick.err" | paste -sd' ')"
  if wait_for "$LONG" started timed-out; then
    local pid
    pid=$(said timed-out pid)
    sleep 2
    echo "the held program runs in $(cgroup_of "$pid")"
    kill "$pid"
  else
    problems+=("the held program did not start")
  fi
  wait_for "$LONG" compgen -G "$rows/timed-out-quick.*.ran" > /dev/null || problems+=("the quick program did not run")
  (expect_nothing_stays) || problems+=("units stay")
  [ ${#problems[@]} -eq 0 ] || fail "${problems[*]}"
}

count_ran() { compgen -G "$rows/parallel.*.ran" | wc -l; }
all_ran() { [ "$(count_ran)" -eq 12 ]; }

# Twelve starts at once, some of which may wait out their bound on this slow machine.
row_parallel_starts_leave_nothing() {
  local i pids=() status=0
  for i in $(seq 1 12); do
    ROW=$rows/parallel timeout "$LONG" vlx32 "$bin/quick" /I > /dev/null 2> "$rows/parallel-$i.err" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || status=1; done
  cat "$rows"/parallel-*.err | sort | uniq -c
  [ "$status" -eq 0 ] || fail "a start failed"
  wait_for "$LONG" all_ran || fail "$(count_ran) of 12 programs ran"
  expect_nothing_stays
}

home_has_nothing_of_roots() {
  local found
  found=$(find "$HOME" -xdev -user root 2>/dev/null | head -n 5)
  [ -z "$found" ] || fail "root's files in the user's home: $found"
}

# as_root_row NAME SUDO_PREFIX...: the program started /H through sudo runs with the
# class (root may raise it) and in no scope of the user's manager; nothing of root's
# is left in the user's home, and no bus was started.
as_root_row() {
  local name=$1
  shift
  local buses
  buses=$(pgrep -u root -x dbus-daemon | wc -l)
  timeout "$LONG" "$@" ROW="$rows/$name" vlx32 "$bin/hold" /H > "$rows/$name.out" 2> "$rows/$name.err"
  local status=$?
  cat "$rows/$name.err"
  [ "$status" -eq 0 ] || fail "exited $status"
  wait_for "$LONG" started "$name" || fail "the program did not start"
  local pid problems=()
  pid=$(said "$name" pid)
  echo "runs in $(cgroup_of "$pid"), $(said "$name" policy) nice $(said "$name" nice)"
  [ "$(said "$name" nice)" = -10 ] || problems+=("nice $(said "$name" nice), want -10")
  case "$(cgroup_of "$pid")" in
    */user@*.service/*) problems+=("in a unit of the user's manager: $(cgroup_of "$pid")") ;;
  esac
  [ -z "$(units)" ] || problems+=("a unit in the user's manager: $(units)")
  sudo kill "$pid"
  (home_has_nothing_of_roots) || problems+=("root's files in the home")
  [ ! -e "$HOME/.dbus" ] || problems+=("$HOME/.dbus exists")
  [ "$(pgrep -u root -x dbus-daemon | wc -l)" = "$buses" ] || problems+=("a bus was started as root")
  [ ${#problems[@]} -eq 0 ] || fail "${problems[*]}"
}

row_sudo_high() { as_root_row sudo sudo; }
row_sudo_keeping_the_environment_high() { as_root_row sudo-E sudo -E; }

# As pkexec runs a program: root, the user's HOME and DISPLAY, no session bus. With a
# display the window opens and closes by itself.
row_pkexec_like_high() {
  local display
  Xvfb -displayfd 3 -nolisten tcp 3> "$rows/display" > /dev/null 2> "$rows/xvfb.err" &
  local xvfb=$!
  wait_for "$LONG" test -s "$rows/display" || { kill "$xvfb"; cat "$rows/xvfb.err"; fail "Xvfb did not start"; }
  display=:$(cat "$rows/display")
  local status=0
  (as_root_row pkexec-like sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" DISPLAY="$display") || status=1
  kill "$xvfb"
  wait "$xvfb"
  return "$status"
}

# sudo runs its command on a terminal of its own, which goes when sudo exits: the
# program, started in a session of its own, is not that session's leader, so opening
# the terminal by name does not make it its controlling terminal.
row_sudo_on_a_terminal_program_outlives_it() {
  local ROW=$rows/terminal
  timeout "$LONG" script -qec "sudo ROW=$ROW VLX32_DEBUG=scope vlx32 $bin/terminal-opener /N; echo vlx32 exited \$?" \
    /dev/null > "$rows/terminal.out" 2>&1
  local status=$?
  tr -d '\0' < "$rows/terminal.out"
  [ "$status" -eq 0 ] || fail "script exited $status"
  wait_for "$LONG" test -f "$ROW.started" || { ls -l "$rows"; fail "the program did not start"; }
  cat "$ROW.started"
  local sid pid
  read -r sid pid <<< "$(sed 's/[a-z]*=//g' "$ROW.started")"
  [ "$sid" != "$pid" ] || fail "the program leads its session"
  wait_for 30 test -f "$ROW.alive" || fail "the program died with the terminal"
}

user_rows() {
  export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unix:path=$XDG_RUNTIME_DIR/bus}
  for row in session_and_user_manager idle_scope normal_scope high_scope real_time_scope no_class_scope \
             command_form_idle_scope quick_program_leaves_nothing refused_start_leaves_nothing \
             timed_out_start_leaves_nothing \
             parallel_starts_leave_nothing \
             sudo_high sudo_keeping_the_environment_high pkexec_like_high sudo_on_a_terminal_program_outlives_it; do
    run_row "$row"
  done
}

# ------------------------------------------------------------------ as root

row_machine() {
  echo "$(uname -r); PID 1 $(ps -o comm= -p 1); /sys/fs/cgroup $(stat -f -c %T /sys/fs/cgroup);" \
       "$(systemctl --version | head -n 1)"
  [ "$(ps -o comm= -p 1)" = systemd ] || fail "PID 1 is not systemd"
  [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || fail "not cgroup v2 alone"
}

row_package_installs() {
  local debs=("$here"/vlx32_*.deb)
  dpkg -i "${debs[@]}" || fail "dpkg -i failed"
  vlx32 --version
}

# From outside the user's session (a service of root's, with the user's bus): the
# user's manager cannot move the program itself (systemd as PID 1 may do it for it).
# The program starts, and no scope stays, failed or not.
row_outside_session_start_leaves_nothing() {
  local user=(setpriv --reuid=tester --regid=tester --init-groups env HOME=/home/tester
              XDG_RUNTIME_DIR=/run/user/1000 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus)
  ROW=$rows/outside timeout "$LONG" "${user[@]}" vlx32 "$bin/hold" /I > "$rows/outside.out" 2> "$rows/outside.err"
  local status=$?
  cat "$rows/outside.err"
  [ "$status" -eq 0 ] || fail "exited $status"
  wait_for "$LONG" started outside || fail "the program did not start"
  local pid
  pid=$(said outside pid)
  echo "runs in $(cgroup_of "$pid")"
  sleep 2
  kill "$pid"
  "${user[@]}" bash -c "source $here/guest.sh functions && expect_nothing_stays"
}

# group_layout_row NAME NICE POLICY: as tester without a bus, `vlx32 hold /I` from the
# cgroup this shell is in; its standard error read until everything vlx32 left behind
# has let go of it (a group write the rate limit held is made after vlx32 exits). The
# program's session group has NICE and it runs under POLICY, and nothing is said.
group_layout_row() {
  local name=$1 nice=$2 policy=$3
  local user=(setpriv --reuid=tester --regid=tester --init-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin
              HOME=/home/tester ROW=$rows/$name)
  timeout "$LONG" "${user[@]}" vlx32 "$bin/hold" /I 2>&1 < /dev/null | cat > "$rows/$name.err"
  wait_for "$LONG" started "$name" || fail "$name: the program did not start: $(cat "$rows/$name.err")"
  local pid got
  pid=$(said "$name" pid)
  got=$(group_nice_of "$pid")
  echo "$name: in $(cgroup_of "$pid"), session group nice $got, $(said "$name" policy)"
  kill "$pid"
  [ "$got" = "$nice" ] || fail "$name: session group nice $got, want $nice"
  [ "$(said "$name" policy)" = "$policy" ] || fail "$name: policy $(said "$name" policy), want $policy"
  [ ! -s "$rows/$name.err" ] || fail "$name: vlx32 said: $(cat "$rows/$name.err")"
}

# The group write per layout of cgroup v2 with cpu handed down: none from a system
# service's cgroup; made from the root cgroup, the root task group; none there once
# autogroups are off. The machine's sysctl is put back after.
row_session_group_layouts() {
  local was status=0
  was=$(cat /proc/sys/kernel/sched_autogroup_enabled)
  echo "kernel.sched_autogroup_enabled $was; the root hands down: $(cat /sys/fs/cgroup/cgroup.subtree_control)"
  sysctl -qw kernel.sched_autogroup_enabled=1
  (group_layout_row service-cgroup 0 SCHED_IDLE) || status=1
  (echo "$BASHPID" > /sys/fs/cgroup/cgroup.procs && group_layout_row root-cgroup 19 SCHED_BATCH) || status=1
  sysctl -qw kernel.sched_autogroup_enabled=0
  (echo "$BASHPID" > /sys/fs/cgroup/cgroup.procs && group_layout_row root-cgroup-autogroups-off 0 SCHED_IDLE) ||
    status=1
  sysctl -qw kernel.sched_autogroup_enabled="$was"
  [ "$status" -eq 0 ] || fail "a layout's group write is not as it should be"
}

# Programs that exit at once, started back to back as tester without a bus from the
# root cgroup (where the group weighs) while root's writes hold the kernel's slot, so
# that each one's write waits: the program is gone, nothing was left undone, and
# nothing is said, whatever vlx32 and what it left behind write until they let go.
row_quick_programs_say_nothing_of_their_group() {
  local was said=0 i out
  was=$(cat /proc/sys/kernel/sched_autogroup_enabled)
  sysctl -qw kernel.sched_autogroup_enabled=1
  touch "$rows/hold-the-slot"
  (while [ -e "$rows/hold-the-slot" ]; do echo 0 > /proc/self/autogroup; sleep 0.02; done) &
  local holder=$!
  (
    echo "$BASHPID" > /sys/fs/cgroup/cgroup.procs
    for i in $(seq 1 30); do
      out=$(timeout "$LONG" setpriv --reuid=tester --regid=tester --init-groups env -i PATH=/usr/bin:/bin \
              vlx32 /bin/true /I 2>&1 < /dev/null | cat)
      [ -z "$out" ] || { said=$((said + 1)); echo "$out"; }
    done
    echo "$said of 30 said something"
    [ "$said" -eq 0 ]
  )
  local status=$?
  rm -f "$rows/hold-the-slot"
  wait "$holder"
  sysctl -qw kernel.sched_autogroup_enabled="$was"
  [ "$status" -eq 0 ] || fail "a start of a program gone at once said something of its group"
}

# The command run.sh was given, with the tree shared at its own path.
row_suite() {
  local tree command
  tree=$(sed -n 1p "$here/suite")
  command=$(sed -n 2p "$here/suite")
  mkdir -p "$tree"
  mount -t 9p -o trans=virtio,version=9p2000.L,ro tree "$tree" || fail "cannot mount the tree at $tree"
  (cd / && bash -c "$command") || fail "failed: $command"
}

case "${1:-}" in
  functions) return 0 ;;
  user)
    user_rows
    ;;
  *)
    exec > /dev/ttyS1 2>&1
    # Whatever happens to the rows, the machine powers off at the end, at once: the
    # root disk is a snapshot, and what the rows said is on the serial port.
    trap 'sync; systemctl poweroff --force --force' EXIT
    mkdir -p "$rows"
    chmod 1777 "$rows"
    run_row machine
    run_row package_installs
    # A login as a person makes one: PAM with pam_systemd, a session, the user's manager.
    # Autogroups on, as Debian's kernel has them unless told otherwise, so that the
    # rows' scopes show the write left out where cpu is handed down, not only for them.
    autogroups=$(cat /proc/sys/kernel/sched_autogroup_enabled)
    sysctl -qw kernel.sched_autogroup_enabled=1
    su -l tester -c "$here/guest.sh user"
    sysctl -qw kernel.sched_autogroup_enabled="$autogroups"
    run_row outside_session_start_leaves_nothing
    run_row session_group_layouts
    run_row quick_programs_say_nothing_of_their_group
    [ -f "$here/suite" ] && run_row suite
    echo "vm-done"
    ;;
esac
