#!/usr/bin/env bash
# Stops across the package, its device module and what they start, end to end: one row of a table per run, each a
# moment of a run of the demo package (built from this build, run against the simulated server in the isolated
# harness) and a stop that comes then.
#
#   e2e_stops_test.sh SOURCE_ROOT BIN_DIR WORK_DIR ROW
#
# Every row checks what must hold whatever the moment and the stop (Parcelon/STOPS.md): the drives that took the
# image are the drives the run reports, in its package log and in its message file (which names no other); the exit
# status; a whole message file with the run's entry; nothing of the run left (no lock, no temporary folder, no
# process, neither when the package ended nor after); and whether a later run on the same server is admitted, or
# refused while a killed run's module still flashes. Some rows run the module behind a start script (one that leaves
# a process in the module's group, one that ignores SIGINT, one that writes after the module's end, one that
# detaches an agent, one that runs the module under coreutils' timeout, one that leaves it in the background and
# exits), one stops with Ctrl-\ in a shell with job control, one kills the package as the module's command starts,
# one kills it while the module's hardware-access uninstall runs, one fills the folder the module writes its
# document to, and one starts the package with SIGCHLD ignored. Some rows are the ways a module's end could be misread:
# an uninstall that takes longer than a leftover's grace (behind timeout with a stop, behind a background module
# without one), a stop before the flash with a leftover that ignores it, the module under `exec setsid` with a second
# run started while it flashes, and a background module whose document is its output. Some rows are ends of a module
# the package must judge as its own: a module that crashes after its document (in its uninstall) in the background or
# under setsid, and one whose run is killed at its time-out after the flash; and one is a PostInstall that reads
# /dev/tty, with an answer typed for it, before the reboot question. Two rows call the module once before the real call
# (it makes itself known each time), the real one left in the background or run under `exec setsid`, with a second run
# started while it flashes; one runs the package without process descriptors (a seccomp filter answers ENOSYS, as on a
# kernel before 5.3), its module under timeout, a leftover ignoring the stop and a slow uninstall. Some rows are the
# ways the package could misread what its module did where the module's record tells it: an earlier call inside the
# start script's background job or its setsid wrapper, or before a set-up longer than the package once waited; a module
# that crashes after its document while its start script reaps it (`; exit 0`, `& wait`), or while an inventory called
# after it ends last; and a module that crashes in its uninstall, which goes on past a leftover's grace.
# Rows where two cells take the same road are sampled once: a stop between two drives takes the road of a stop in
# the module's end steps (recorded, no further drive, the document and the end steps first), shown by the device
# module's own tests.
# Exits 77 (skipped) when not root: the runs need a private namespace.
set -uo pipefail
DEMO_ROOT=$1
bin=$2
DEMO_WORK=$3
row=$4
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root for the private namespace"; exit 77; fi
. "$DEMO_ROOT/test_support/e2e_demo/demo_lib.sh"
. "$DEMO_ROOT/test_support/e2e_demo/demo_targets.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

"$DEMO_ROOT/test_support/e2e_demo/copy_demo.sh" "$bin" "$DEMO_WORK" || { echo "FAIL: the demo could not be made"; exit 1; }
w=$DEMO_WORK
run=$w/runs/$row
demo_prepare
marks=$w/marks
mkdir -p "$marks"

# The demo package with plug-ins of its own and a hardware-access install script that take their time and note
# when they start and finish, so that a stop can be sent while one runs and the row can tell whether it finished.
payload=$w/payload
{
  echo '#!/bin/sh'
  echo 'n=$(ls '"$marks"' | grep -c "^$1\..*\.started$"); touch '"$marks"'/$1.$((n + 1)).started'
  # The update run's uninstall crashes the module that started it, once the module has added it to its record of the
  # run (as a crash while it runs would find it), and goes on longer than a leftover's grace: the module's end step
  # runs whole though the module has gone.
  if [ "$row" = crash_in_uninstall ]; then
    echo 'if [ "$1" = uninstall ] && [ "$n" -ge 1 ]; then'
    echo '  i=0; until grep -q "^helper $$ " "$PARCELON_RUN_MODULES/$PPID" 2> /dev/null || [ $i -ge 500 ]; do sleep 0.01; i=$((i + 1)); done'
    echo '  kill -SEGV $PPID; sleep 11'
    echo 'fi'
  fi
  # The update run's uninstall writes to the terminal, which stops a background process under `stty tostop`, and reads
  # it: started without the terminal, it meets none and goes on.
  [ "$row" = uninstall_tty ] && echo '[ "$1" = uninstall ] && [ "$n" -ge 1 ] && { echo uninstalling > /dev/tty; read -r answer < /dev/tty; } 2> /dev/null'
  echo 'sleep 1'
  # The update run's uninstall takes longer than what is left of a module's run gets once asked to end (10 s): it must
  # still run whole, the package waiting for the module's own end.
  case $row in timeout_wrapper | background_module | no_pidfd) echo '[ "$1" = uninstall ] && [ "$n" -ge 1 ] && sleep 11' ;; esac
  # A script that says what it does, as the component's own does: its lines go to the device module's output.
  [ "$row" = uninstall_kill ] && echo 'for step in 1 2 3; do echo "qulmtulseninstall.sh: $1, step $step"; done'
  echo 'touch '"$marks"'/$1.$((n + 1)).finished'
  # The update run's uninstall, once done, crashes the module that waits for it (as a library's unload would): the
  # module dies after its document, in its end steps. Where the script runs two calls of the module, the update's
  # alone (its command line holds -u).
  case $row in
    crash_background | crash_setsid | crash_reaped | crash_waited)
      echo '[ "$1" = uninstall ] && [ "$n" -ge 1 ] && kill -SEGV $PPID' ;;
    two_calls_update_crashes)
      echo '[ "$1" = uninstall ] && tr "\0" " " < /proc/$PPID/cmdline | grep -q -- " -u " && kill -SEGV $PPID' ;;
  esac
  # The update run's install (the inventory run's is the first) refuses.
  [ "$row" = sigchld_ignored ] && echo '[ "$1" = install ] && [ "$n" -ge 1 ] && exit 1'
  echo 'exit 0'
} > "$payload/qulmtulseninstall.sh"
# The start marker is made by the plug-in's shell itself: had a command made it, Ctrl-C could come just as that
# command ends on its own, which a shell takes as a Ctrl-C its command handled.
for phase in pre post; do
  # PreInstall fails where the row reads statuses.
  plugin_status=0
  [ "$row.$phase" = sigchld_ignored.pre ] && plugin_status=1
  printf '#!/bin/sh\n: > %q/%s.started\nsleep 2\ntouch %q/%s.finished\nexit %d\n' "$marks" "$phase" "$marks" "$phase" \
    "$plugin_status" > "$payload/$phase.sh"
done
if [ "$row" = postinstall_reads_tty ]; then
  # PostInstall asks at the terminal, notes what it read, and ends once what was typed for it has been echoed (so that
  # it is in the terminal's input before the reboot question is asked).
  { echo '#!/bin/sh'
    echo ": > $marks/post.started"
    echo "if read -r answer < /dev/tty; then echo \"read [\$answer]\"; else echo 'no terminal'; fi > $marks/post.read 2> /dev/null"
    echo "i=0; while [ ! -e $marks/typed ] && [ \$i -lt 1500 ]; do sleep 0.1; i=\$((i + 1)); done"
    echo "touch $marks/post.finished"
  } > "$payload/post.sh"
fi
chmod 755 "$payload"/*.sh
if [ "$row" = postinstall_quit ]; then
  # The package hands its payload to its rollback executable after the update, as the demo's server (of the Tarsel
  # generation) has a package ask for it; the executable notes when it starts and finishes.
  mkdir -p "$payload/updaterollback"
  printf '#!/bin/sh\n: > %q/handoff.started\nsleep 1\ntouch %q/handoff.finished\n' "$marks" "$marks" \
    > "$payload/updaterollback/UpdRollBack"
  chmod 755 "$payload/updaterollback/UpdRollBack"
  sed -i 's|<RedfishRollbackRequired>0<|<RedfishRollbackRequired>1<|' "$payload/PIEConfig.xml"
fi
python3 - "$payload/PIEConfig.xml" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
plugins = ('    <Plugin type="2" description="PreInstall" timeout="60"><CliToStdout><Command>pre.sh</Command>'
           '</CliToStdout></Plugin>\n'
           '    <Plugin type="2" description="PostInstall" timeout="60"><CliToStdout><Command>post.sh</Command>'
           '</CliToStdout></Plugin>\n')
open(path, "w").write(text.replace("  </Plugins>", plugins + "  </Plugins>"))
PY
# The device module behind a start script, as a package may have it: the script leaves a process in the module's
# group, or detaches an agent into a session of its own, and then becomes the real module.
# Some scripts run the module in other ways than exec: under coreutils' timeout (which moves itself and the module
# into a process group of its own), or in the background of a script that exits at once.
module='exec ./Drivesmith "$@"'
case $row in
  start_script_leftover) prelude='sleep 1000 &' ;;
  start_script_agent)
    prelude="setsid sh -c 'echo \$\$ >> $marks/agent.pids; exec sleep 1000' < /dev/null > /dev/null 2>&1 &" ;;
  leftover_ignores_int)
    # A non-interactive shell starts its background jobs with SIGINT ignored: the stop passed on does not end it.
    prelude='sleep 1000 &' ;;
  timeout_wrapper | timeout_wrapper_int) prelude=':'; module='timeout 3600 ./Drivesmith "$@"; exit $?' ;;
  background_module | background_module_stdout) prelude=':'; module='./Drivesmith "$@" & exit 0' ;;
  # The stop comes before any flash; the module ends on it with no document, the background job (SIGINT ignored)
  # lives on.
  leftover_early_int) prelude='sleep 1000 &' ;;
  # The module in a session of its own, its start script gone at once (setsid forks: the script is a group leader).
  setsid_second_run) prelude=':'; module='exec setsid ./Drivesmith "$@"' ;;
  # The module crashes (no core file): left in the background of a script that exits, or in a session of its own.
  crash_background) prelude='ulimit -c 0'; module='./Drivesmith "$@" & exit 0' ;;
  crash_setsid) prelude='ulimit -c 0'; module='exec setsid ./Drivesmith "$@"' ;;
  # Once the module has updated and ended, the script holds the update's run until its time-out.
  timeout_after_flash)
    prelude=':'; module='./Drivesmith "$@"; status=$?; case " $* " in *" -u "*) exec sleep 1000 ;; esac; exit $status' ;;
  # An earlier call of the module (which makes itself known and ends) before the real one: a version check, then the
  # module left in the background; an inventory, then the module under exec setsid.
  earlier_call_background) prelude="./Drivesmith -v >> $marks/earlier.out 2>&1"; module='./Drivesmith "$@" & exit 0' ;;
  earlier_call_setsid) prelude="./Drivesmith -i >> $marks/earlier.out 2>&1"; module='exec setsid ./Drivesmith "$@"' ;;
  # The earlier call inside the background job, once the script has gone, and inside a setsid wrapper: it makes itself
  # known and ends while the package waits for the module, which comes a moment later (as on a busy machine).
  earlier_call_in_job)
    prelude=':'
    module="( while kill -0 \$\$ 2> /dev/null; do sleep 0.05; done; ./Drivesmith -v >> $marks/earlier.out 2>&1; sleep 1; exec ./Drivesmith \"\$@\" ) & exit 0" ;;
  earlier_call_in_setsid)
    prelude=':'
    module="exec setsid sh -c './Drivesmith -i >> $marks/earlier.out 2>&1; sleep 1; exec ./Drivesmith \"\$@\"' sh \"\$@\"" ;;
  # An earlier call, then a set-up that takes longer than the package once waited for a module after one.
  earlier_call_slow_setup)
    prelude="./Drivesmith -v >> $marks/earlier.out 2>&1"; module='( sleep 7; exec ./Drivesmith "$@" ) & exit 0' ;;
  # Two calls of the module: the update in the background, then, once the update has written its document, an
  # inventory; the update crashes in its end steps.
  two_calls_update_crashes)
    prelude='ulimit -c 0'
    module='./Drivesmith "$@" & case " $* " in *" -u "*) ( while [ ! -s update.xml ]; do sleep 0.1; done; exec ./Drivesmith -i -o post.xml >> '"$marks"'/earlier.out 2>&1 ) & ;; esac; exit 0' ;;
  # A module its start script reaps, crashing after its document: the script's exit with 0 says nothing of it.
  crash_reaped) prelude='ulimit -c 0'; module='./Drivesmith "$@"; exit 0' ;;
  crash_waited) prelude='ulimit -c 0'; module='./Drivesmith "$@" & wait; exit 0' ;;
  crash_in_uninstall) prelude='ulimit -c 0'; module='./Drivesmith "$@" & exit 0' ;;
  # Without process descriptors: the module in timeout's group, and a background job (SIGINT ignored) that the stop
  # passed on does not end.
  no_pidfd) prelude='sleep 1000 &'; module='timeout 3600 ./Drivesmith "$@"; exit $?' ;;
  leftover_writes)
    # Once the module (this script's pid, after the exec) has ended, a line and then more than a document's bound.
    prelude="sh -c 'trap \"\" TERM; while kill -0 \$0 2> /dev/null; do sleep 0.02; done; echo LEFTOVER-WRITE; exec head -c 70000000 /dev/zero' \$\$ &" ;;
  record_first)
    # The update run's module command notes whether the record that keeps later runs out is there at its very
    # start, and waits while the package is killed and a second run tries its luck.
    prelude=$(printf '%s\n' 'case " $* " in *" -u "*)' \
      "  [ -e /var/log/zorv/updatepackage/.lock.programs ] && echo present > $marks/record.seen || echo absent > $marks/record.seen" \
      "  echo \$\$ > $run/module.pid; : > $marks/module.starting" \
      "  while [ ! -e $marks/go ]; do sleep 0.05; done ;;" 'esac') ;;
  *) prelude='' ;;
esac
if [ -n "$prelude" ]; then
  printf '#!/bin/sh\n%s\n%s\n' "$prelude" "$module" > "$payload/start.sh"
  chmod 755 "$payload/start.sh"
  sed -i 's|<Startfile>Drivesmith<|<Startfile>start.sh<|; s|<Command>Drivesmith |<Command>start.sh |' \
    "$payload/PIEConfig.xml"
fi
case $row in
  leftover_ignores_int | leftover_early_int | timeout_after_flash | no_pidfd | uninstall_tty)
    # A time-out the row would notice: held until it, the run takes a minute more.
    sed -i 's|description="Execution" timeout="9900"|description="Execution" timeout="60"|' "$payload/PIEConfig.xml" ;;
  background_module_stdout)
    sed -i 's|<Command>start.sh -u -o update.xml</Command>|<Command>start.sh -u \&gt; update.xml</Command>|' \
      "$payload/PIEConfig.xml" ;;
  leftover_writes)
    # The update's document is what the module prints (the command's redirection is the package's to make).
    sed -i 's|<Command>start.sh -u -o update.xml</Command>|<Command>start.sh -u \&gt; update.xml</Command>|' \
      "$payload/PIEConfig.xml" ;;
esac
if [ "$row" = reboot_question_hup ] || [ "$row" = postinstall_reads_tty ]; then
  # A package whose update asks for a restart: the interactive run then asks whether to reboot now.
  { printf '\xff\xfe'; sed 's/rebootRequired="false"/rebootRequired="true"/' "$DEMO_ROOT/test_support/e2e_demo/package.xml" \
      | iconv -f UTF-8 -t UTF-16LE; } > "$payload/package.xml"
fi
if [ "$row" = notes_ctrl_c ]; then
  # A pager that shows the notes until it is told to end, and takes Ctrl-C as less does: as no reason to quit.
  printf '#!/bin/sh\ntrap "" INT\ntrap "echo ended >> %q/pager; exit 0" TERM\ncat > /dev/null\ntouch %q/pager.shown\nwhile :; do sleep 0.1; done\n' \
    "$marks" "$marks" > "$w/stubs/less"
  chmod 755 "$w/stubs/less"
fi
"$(demo_built_file "$bin" parcelon-pack)" "$(demo_built_file "$bin" Parcelon)" "$payload" "$w/PKG.BIN" > /dev/null \
  || { echo "FAIL: parcelon-pack"; exit 1; }

rm -rf "$run"; mkdir -p "$run/root"

# The package's processes are found by their environment, which holds this row's own scenario folder: parallel
# rows never see each other's.
of_this_run() { grep -qzxF "HOLLIN_SIM_SCENARIO=$w/scenario" "/proc/$1/environ" 2> /dev/null; }
# One grep reads every process's environment (one per process cost seconds of a row on a busy machine).
run_pids() {
  local file
  for file in $(grep -lzxF "HOLLIN_SIM_SCENARIO=$w/scenario" /proc/[0-9]*/environ 2> /dev/null); do
    file=${file#/proc/}
    echo "${file%/environ}"
  done
}
package_pid() {
  local p
  for p in $(pgrep -x PKG.BIN); do
    of_this_run "$p" && { echo "$p"; return; }
  done
}
# wait_for TEST...: until the test holds, two and a half minutes at most (the moment a row waits for can come late
# on a loaded machine: a run of the package inventories the drives and asks the controller first).
wait_for() {
  local i pause
  pause_open pause
  for ((i = 0; i < 1500; i++)); do
    "$@" && { pause_close "$pause"; return 0; }
    pause "$pause" 0.1
  done
  pause_close "$pause"
  fail "$row: waited in vain for: $*"
  return 1
}
set_gates() {  # OPCODE...
  python3 - "$w/scenario/scenario.json" "$@" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
scenario["gates"] = [int(x) for x in sys.argv[2:]]
json.dump(scenario, open(path, "w"), indent=2)
PY
}
gate_pid() { cat "$w/scenario/received/gate-$1.waiting"; }
open_gate() { touch "$w/scenario/received/gate-$1.open"; }
gate_reached() { [ -e "$w/scenario/received/gate-$1.waiting" ]; }

# The commands the namespace runs: the package as the row starts it, then, once no process of the run is left, a
# later run on the same server (--list, which takes the same single-instance marker). A row that kills the package
# also starts a second run at once, while the killed run's module still flashes.
args=(-q) launch="" terminal=0 job_control=0 pty_steps=()
case $row in
  notes_ctrl_c) args=(); terminal=1; pty_steps=(--interrupt-when "$marks/pager.shown") ;;
  question_term) args=(); terminal=1 ;;
  reboot_question_hup) args=(); terminal=1; pty_steps=(--type-when "text:Continue? Y/N" 'y\n') ;;
  # `y` typed for PostInstall's question at the terminal; once it shows, PostInstall ends; `n` answers the reboot
  # question.
  postinstall_reads_tty)
    args=(); terminal=1
    pty_steps=(--type-when "text:Continue? Y/N" 'y\n' --type-when "file:$marks/post.started" 'y\n'
      --touch-when "text:y" "$marks/typed" --type-when "text:Continue? Y/N" 'n\n') ;;
  preinstall_ctrl_c) terminal=1; pty_steps=(--interrupt-when "$marks/pre.started") ;;
  postinstall_ctrl_c) terminal=1; pty_steps=(--interrupt-when "$marks/post.started") ;;
  # Ctrl-\ typed while PostInstall runs, the package the terminal's foreground job (see flash_quit_silent).
  postinstall_quit) terminal=1; job_control=1; pty_steps=(--type-when "file:$marks/post.started" $'\x1c') ;;
  flash_nohup) launch=nohup ;;
  # A silent run at a terminal with job control, the terminal set to stop a background job that writes to it.
  uninstall_tty) terminal=1; job_control=1 ;;
  # Started with SIGCHLD ignored, as a parent's SIG_IGN for it survives exec.
  sigchld_ignored) launch="env --ignore-signal=CHLD" ;;
  # As on a kernel without process descriptors, for the package and everything it starts.
  # Copied beside the package: the build folder may lie under the /tmp the isolated runner replaces.
  no_pidfd) cp "$bin/zpkg-no-pidfd" "$w/no-pidfd"; launch="$w/no-pidfd" ;;
  flash_ctrl_c)
    # An interactive run: Ctrl-C typed while the module holds the first drive's download.
    args=(); terminal=1
    pty_steps=(--type-when "text:Continue? Y/N" 'y\n' --interrupt-when "$w/scenario/received/gate-17.waiting") ;;
  flash_quit_silent)
    # Ctrl-\ typed while the module holds the first drive's download, silent and interactive. The package runs as
    # a shell with job control runs it, the terminal's foreground job, so that the keys reach it alone and not the
    # harness around it.
    terminal=1; job_control=1; pty_steps=(--type-when "file:$w/scenario/received/gate-17.waiting" $'\x1c') ;;
  flash_quit)
    args=(); terminal=1; job_control=1
    pty_steps=(--type-when "text:Continue? Y/N" 'y\n' --type-when "file:$w/scenario/received/gate-17.waiting" $'\x1c') ;;
esac
package_run="$launch ./PKG.BIN ${args[*]}$([ "$terminal" = 1 ] || echo " > '$run/out' 2>&1")"
case $row in setsid_second_run | earlier_call_*) second_run=1 ;; *) second_run=0 ;; esac
if [ "$second_run" = 1 ]; then
  # A second run once the module holds the first drive's download and the first run has had time to end (it does not
  # while its module runs): the first run's lock keeps it out.
  package_run=$(cat <<RUN
./PKG.BIN -q > '$run/out' 2>&1 &
first=\$!
i=0; while [ ! -e '$w/scenario/received/gate-17.waiting' ] && [ \$i -lt 1500 ]; do sleep 0.1; i=\$((i + 1)); done
i=0; while kill -0 \$first 2> /dev/null && [ \$i -lt 40 ]; do sleep 0.1; i=\$((i + 1)); done
./PKG.BIN -q > '$run/second.out' 2>&1; echo \$? > '$run/second.status'
touch '$marks/second.done'
wait \$first
RUN
)
fi
cat > "$w/inner.sh" <<INNER
#!/bin/bash
cd "$w"
$([ "$job_control" = 1 ] && echo "set -m")
$([ "$row" = uninstall_tty ] && echo "stty tostop")
$package_run
echo \$? > "$run/status"
date +%s > "$run/ended"
# What the hardware-access install script had begun and finished when the package ended.
ls "$marks" > "$run/marks_at_end"
# What of the run outlived the package, but the harness that started it (this script, its callers and its own
# commands) and what left the run's session: the package is to end only once its programs have. Read by the system's
# interpreter, as python3.sh chooses it (a version manager's python3 on PATH starts a dozen scripts first).
$(type -P /usr/bin/python3 || echo python3) - "$w/scenario" "$run/left_at_end" <<'PY'
import os, sys
def stat(pid):
    text = open("/proc/%s/stat" % pid).read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[3]), fields[0]
me = os.getpid()
harness, pid = set(), me
while pid > 1:
    harness.add(pid)
    pid = stat(pid)[0]
session = stat(me)[1]
entry = ("HOLLIN_SIM_SCENARIO=" + sys.argv[1]).encode()
left = []
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) in harness:
        continue
    try:
        if entry not in open("/proc/%s/environ" % name, "rb").read().split(b"\0"):
            continue
        parent, sid, state = stat(name)
    except OSError:
        continue
    if sid == session and state != "Z" and parent not in harness:
        left.append(open("/proc/%s/cmdline" % name, "rb").read().replace(b"\0", b" ").decode(errors="replace").strip())
open(sys.argv[2], "w").write("".join(c + "\n" for c in sorted(left)))
PY
# The folder the module wrote to was filled while it flashed: emptied again for what comes after.
rm -f /tmp/filler
if [ "$row" = flash_kill ] || [ "$row" = record_first ]; then
  ./PKG.BIN -q > "$run/second.out" 2>&1; echo \$? > "$run/second.status"
  touch "$marks/second.done"
fi
# The run's logs as it left them: the later run adds its own.
cp -a /var/log/zorv/updatepackage/log "$run/logs"
# Nothing of the run may be left: wait for the killed run's module (any other row has none left by now).
i=0; while [ -e "$run/module.pid" ] && kill -0 "\$(cat "$run/module.pid")" 2> /dev/null && [ \$i -lt 1200 ]; do
  sleep 0.1; i=\$((i + 1)); done
./PKG.BIN --list > "$run/later.out" 2>&1; echo \$? > "$run/later.status"
INNER
chmod 755 "$w/inner.sh"

case $row in
  inventory_hup) set_gates 6 ;;
  flash_term | postinstall_ctrl_c | flash_kill | flash_nohup | flash_ctrl_c | output_full | flash_quit_silent | \
    flash_quit | timeout_wrapper | timeout_wrapper_int | leftover_ignores_int | background_module) set_gates 17 ;;
  setsid_second_run | earlier_call_background | earlier_call_setsid | earlier_call_in_job | earlier_call_in_setsid | \
    earlier_call_slow_setup | no_pidfd) set_gates 17 ;;
esac
setup=$w/host/setup.sh
if [ "$row" = output_full ]; then
  # A /tmp, where the package extracts and the module writes its document, small enough to fill.
  setup=$run/setup.sh
  { cat "$w/host/setup.sh"; echo 'mount -o remount,size=64m /tmp'; } > "$setup"
fi

isolate=("$DEMO_ROOT/test_support/zpkg-isolate" --keep "$w" --stubs "$w/stubs" --setup "$setup"
  --collect "$run/root" --cwd "$w" -- "$w/inner.sh")

# The moment, and the stop: sent from a background job, while the run itself is a foreground command of this script
# (a background job of a shell starts with SIGINT ignored, which the run would keep). What goes wrong there is noted
# in driver.failed.
shown() { tr -d '\r' < "$run/out" 2> /dev/null | grep -F "$1" > /dev/null; }
found_package() { pkg=$(package_pid); [ -n "$pkg" ]; }
extraction_started() { found_package && compgen -G "/proc/$pkg/root/tmp/*/payload" > /dev/null; }
# The module's debug log (the package switches it on for each module run) says when the rollback step begins.
in_end_steps() {
  found_package && grep -qF "the rollback copy is required" "/proc/$pkg/cwd/debug_update.log" 2> /dev/null
}
# The inventory run installed and removed the component; the update run's install is the second.
update_install_started() { [ -e "$marks/install.2.started" ]; }
drive_the_stop() {
  fail() { echo "$*" >> "$run/driver.failed"; }
  pkg=""
  case $row in
    extraction_term)
      wait_for extraction_started && kill -TERM "$pkg" ;;
    inventory_hup)
      wait_for gate_reached 6 && kill -HUP "$(gate_pid 6)"; open_gate 6 ;;
    question_term)
      wait_for shown "Continue? Y/N" && wait_for found_package && kill -TERM "$pkg" ;;
    module_start_int)
      wait_for update_install_started && wait_for found_package && kill -INT "$pkg" ;;
    flash_term | postinstall_ctrl_c)
      wait_for gate_reached 17 && kill -TERM "$(gate_pid 17)"; sleep 1; open_gate 17 ;;
    end_steps_term)
      wait_for in_end_steps && kill -TERM "$pkg" ;;
    reboot_question_hup)
      wait_for shown "Would you like to reboot" && wait_for found_package && kill -HUP "$pkg" ;;
    flash_kill)
      if wait_for gate_reached 17; then
        pkg=$(gate_pid 17)
        pgrep -P "$pkg" -x Drivesmith > "$run/module.pid"
        kill -KILL "$pkg"
        wait_for test -e "$marks/second.done"
      fi
      open_gate 17 ;;
    uninstall_kill)
      # The package killed outright while the update run's uninstall script runs (the inventory run's was the first):
      # the script's next lines meet a module whose reader has gone.
      if wait_for test -e "$marks/uninstall.2.started" && wait_for found_package; then
        pgrep -P "$pkg" -x Drivesmith > "$run/module.pid"
        kill -KILL "$pkg"
      fi ;;
    flash_nohup)
      # A hang-up reaches the package, and the module's group (as a terminal's would while the group held it).
      if wait_for gate_reached 17; then
        pkg=$(gate_pid 17)
        kill -HUP "$pkg"
        kill -HUP -- "-$(pgrep -P "$pkg" -x Drivesmith)"
      fi
      sleep 1; open_gate 17 ;;
    flash_ctrl_c)
      # The terminal runner types Ctrl-C once the gate is reached.
      wait_for gate_reached 17 && sleep 1; open_gate 17 ;;
    timeout_wrapper | timeout_wrapper_int | leftover_ignores_int | no_pidfd)
      if wait_for gate_reached 17 && wait_for found_package; then
        kill -"$([ "$row" = timeout_wrapper ] && echo TERM || echo INT)" "$pkg"
        date +%s > "$run/stopped"
      fi
      sleep 1; open_gate 17 ;;
    leftover_early_int)
      if wait_for update_install_started && wait_for found_package; then
        kill -INT "$pkg"
        date +%s > "$run/stopped"
      fi ;;
    setsid_second_run | earlier_call_*)
      # The second run is the namespace's to start (inner.sh); the module waits at the gate meanwhile.
      wait_for gate_reached 17 && wait_for test -e "$marks/second.done"; open_gate 17 ;;
    flash_quit_silent | flash_quit | background_module)
      # The terminal runner types Ctrl-\ once the gate is reached; the background module's script has exited by
      # then.
      wait_for gate_reached 17 && sleep 1; open_gate 17 ;;
    record_first)
      # Every rename of the run's (the record put in place among them) is held a second, so that a record written
      # once the module's command has started comes too late to be seen at its start.
      if wait_for found_package; then
        strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 \
          -e inject=rename,renameat,renameat2:delay_enter=1000000 -p "$pkg" &
      fi
      if wait_for test -e "$marks/module.starting" && wait_for found_package; then
        kill -KILL "$pkg"
        wait_for test -e "$marks/second.done"
      fi
      touch "$marks/go" ;;
    output_full)
      if wait_for gate_reached 17; then
        dd if=/dev/zero of="/proc/$(gate_pid 17)/root/tmp/filler" bs=1M > /dev/null 2>&1
      fi
      open_gate 17 ;;
  esac
}
drive_the_stop &
driver=$!
started=$SECONDS
if [ "$terminal" = 1 ]; then
  as_root_then_reclaim "$w" env HOLLIN_SIM_SCENARIO="$w/scenario" \
    "$bin/zpkg-pty-run" "${pty_steps[@]}" --timeout 600 -- "${isolate[@]}" > "$run/out" 2>&1
else
  as_root_then_reclaim "$w" env HOLLIN_SIM_SCENARIO="$w/scenario" "${isolate[@]}" > "$run/isolate.out" 2>&1
fi
wait "$driver"
took=$((SECONDS - started))
if [ -s "$run/driver.failed" ]; then fail "$row: $(cat "$run/driver.failed")"; fi

# What every row checks.
status=$(cat "$run/status" 2> /dev/null)
logs=$run/logs
out=$(tr -d '\r' < "$run/out" 2> /dev/null)
flashed=0
for drive in nvme0 nvme1; do
  [ -e "$w/scenario/received/$drive/slot2.bin" ] && cmp -s "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin" \
    && flashed=$((flashed + 1))
done
expect_eq "$row: files of the drive the package does not name" "slot1.bin" "$(ls "$w/scenario/received/nvme2")"
reported=$(grep -cxF "Firmware update is successful." "$logs/PKG.txt" 2> /dev/null)
flashed_drives=$(for drive in nvme0 nvme1; do
  [ -e "$w/scenario/received/$drive/slot2.bin" ] && cmp -s "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin" \
    && echo "$drive"; done | tr '\n' ' ')
# The run's own message: its first entry (the one of its code), "messageId severity".
last_entry() {
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["ulvoMessage"][-1]["message"][0]; print(e["messageId"], e["severity"])' \
    "$logs/support/Ulvo_messages.json" 2>&1
}
# The drives the last message names (by their models), in the order of the scenario, as "nvme0 nvme1 ".
drives_named() {
  python3 - "$logs/support/Ulvo_messages.json" "$w/scenario/scenario.json" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))["ulvoMessage"][-1]["message"]
named = [e["deviceName"] for e in entries if e.get("deviceName")]
drives = json.load(open(sys.argv[2]))["controllers"]
found = [d["name"] for d in drives if any(d["model"] in n for n in named)]
unknown = [n for n in named if not any(d["model"] in n for d in drives)]
print("".join(f + " " for f in found + ["unknown:" + u for u in unknown]), end="")
PY
}
# The message names exactly the drives flashed (a failed run), or only drives flashed (a successful one, whose
# entry names one device).
expect_message_names_flashed() {
  expect_eq "$row: drives the message file names" "$flashed_drives" "$(drives_named)"
}
expect_message_names_only_flashed() {
  local d
  for d in $(drives_named); do
    case " $flashed_drives" in *" $d "*) ;; *) fail "$row: the message file names $d, which was not flashed" ;; esac
  done
}
expect_closed() {  # EXIT_STATUS: the package log's closing lines and the message file's entry
  expect_eq "$row: package log ending" "Update Package finished.  Exit code = $1" \
    "$(grep -v '^$' "$logs/PKG.txt" | tail -2 | head -1)"
}
expect_interrupted() {  # SIGNAL (INT, TERM, HUP)
  grep -qxF "Interrupted by SIG$1, the run ends as a failure." <<< "$out" || fail "$row: the run did not say it was interrupted"
  grep -qF "Execution completed successfully." <<< "$out" && fail "$row: the run reported a success"
  expect_eq "$row: exit status" 1 "$status"
  expect_closed 1
  expect_eq "$row: message file's last entry" "1 Critical" "$(last_entry)"
  grep -qF "\"The run was interrupted by SIG$1 and did not complete.\"" "$logs/support/Ulvo_messages.json" \
    || fail "$row: the message file does not say the run was interrupted"
  expect_message_names_flashed
}
expect_succeeded() {  # the run's success: exit 0, its closing lines, its message
  expect_eq "$row: exit status" 0 "$status"; expect_closed 0
  expect_eq "$row: message file's last entry" "0 Info" "$(last_entry)"
  expect_message_names_only_flashed
  grep -qF "Interrupted by" <<< "$out" && fail "$row: the run said it was interrupted"
}
footer_drives() {  # how many drives the package log's footer names as having taken the new firmware
  awk '/^Devices that took the new firmware/ { on = 1; next } /^=+$/ { on = 0 } on && /^Device: / { n++ } END { print n + 0 }' \
    "$logs/PKG.txt"
}
expect_interrupted_footer() {  # SIGNAL DRIVES_NAMED
  grep -qxF "Update was interrupted by SIG$1 and did not complete" "$logs/PKG.txt" \
    || fail "$row: the package log does not say the update was interrupted"
  expect_eq "$row: drives the footer names" "$2" "$(footer_drives)"
}
expect_flashed() {  # DRIVES: flashed, and reported as such
  expect_eq "$row: drives flashed" "$1" "$flashed"
  expect_eq "$row: drives reported updated" "$1" "$reported"
}
expect_flashed_only() {  # DRIVES: flashed, and none reported (the module's document was lost)
  expect_eq "$row: drives flashed" "$1" "$flashed"
  expect_eq "$row: drives reported updated" 0 "$reported"
}
expect_finished() {  # MARK...: the plug-in or helper that started also finished
  local m
  for m in "$@"; do
    [ -e "$marks/$m.finished" ] || fail "$row: $m did not finish"
  done
}
expect_component_removed() {  # every install of the hardware-access component was followed by its uninstall, whole
  local started finished
  started=$(ls "$marks" | grep -cE '^(un)?install\..*\.started$')
  finished=$(ls "$marks" | grep -cE '^(un)?install\..*\.finished$')
  expect_eq "$row: install script runs that finished" "$started" "$finished"
  expect_eq "$row: installs and uninstalls" "$(ls "$marks" | grep -c '^install\..*\.started$')" \
    "$(ls "$marks" | grep -c '^uninstall\..*\.started$')"
}

expect_killed_run_finished_whole() {  # the killed run reports nothing; its module flashed both drives, wrote them
  # in its document and removed the component, though its package had gone
  expect_eq "$row: drives flashed" 2 "$flashed"
  expect_eq "$row: drives the message file names" "" "$(drives_named)"
  document=$(find "$run/root/tmp" -name update.xml 2> /dev/null | head -1)
  expect_eq "$row: drives the killed run's document lists as updated" 2 \
    "$(xmllint --xpath 'count(//Device/Application/SPStatus[@result="true"])' "$document" 2>&1)"
  expect_component_removed
}
expect_second_run_refused() {  # a run started while the killed run's module worked was refused
  grep -qF "An update package is already running" "$run/second.out" || fail "$row: a second run was not refused"
  expect_eq "$row: second run's exit status" 1 "$(cat "$run/second.status" 2> /dev/null)"
}

# An update that failed once DRIVES had taken the image: not a success, and each drive named as updated on the console,
# in the package log's footer and in the message file; PreInstall's work put back, the component removed.
expect_failed_update() {  # DRIVES
  expect_eq "$row: exit status" 1 "$status"; expect_closed 1
  grep -qF "Execution completed successfully." <<< "$out" && fail "$row: the run reported a success"
  grep -qF "Interrupted by" <<< "$out" && fail "$row: the run said it was interrupted"
  expect_eq "$row: message file's last entry" "1 Critical" "$(last_entry)"
  expect_flashed "$1"; expect_message_names_flashed
  grep -qxF "Update did not complete" "$logs/PKG.txt" || fail "$row: the package log does not say the update failed"
  expect_eq "$row: drives the footer names" "$1" "$(footer_drives)"
  expect_eq "$row: drives the console names" "$1" "$(grep -c '^Took the new firmware: ' <<< "$out")"
  expect_finished pre post; expect_component_removed
}

# A stop that came once PreInstall had run: the drives that took the image are reported and named in the footer,
# PreInstall's work is put back by a PostInstall that ran whole, and the component the module installed is gone.
expect_stopped_update() {  # SIGNAL DRIVES
  expect_interrupted "$1"; expect_flashed "$2"; expect_interrupted_footer "$1" "$2"; expect_finished pre post
  expect_component_removed
}

case $row in
  notes_ctrl_c)
    expect_interrupted INT; expect_flashed 0
    expect_eq "$row: the pager was ended" "ended" "$(cat "$marks/pager" 2> /dev/null)"
    [ -e "$marks/pre.started" ] && fail "$row: the run went on past the release notes" ;;
  extraction_term)
    expect_interrupted TERM; expect_flashed 0
    [ -e "$marks/pre.started" ] && fail "$row: PreInstall ran" ;;
  inventory_hup)
    expect_interrupted HUP; expect_flashed 0; expect_component_removed
    [ -e "$marks/pre.started" ] && fail "$row: PreInstall ran" ;;
  question_term)
    expect_interrupted TERM; expect_flashed 0; expect_component_removed
    [ -e "$marks/pre.started" ] && fail "$row: PreInstall ran" ;;
  preinstall_ctrl_c)
    expect_interrupted INT; expect_flashed 0; expect_interrupted_footer INT 0
    [ -e "$marks/pre.finished" ] && fail "$row: Ctrl-C did not reach PreInstall"
    expect_finished post; expect_component_removed ;;
  module_start_int) expect_stopped_update INT 0 ;;
  flash_term) expect_stopped_update TERM 1 ;;
  end_steps_term) expect_stopped_update TERM 2 ;;
  postinstall_ctrl_c) expect_stopped_update TERM 1 ;;
  postinstall_quit)
    # The key reached the package alone, once the update had ended: PostInstall and the rollback hand-off ran to their
    # end, and the update keeps its result, the stop said in the package log.
    expect_succeeded; expect_flashed 2; expect_finished pre post handoff; expect_component_removed
    grep -qxF "SIGQUIT came after the update had ended: its result stands." "$logs/PKG.txt" \
      || fail "$row: the package log does not say the stop came after the update" ;;
  reboot_question_hup)
    expect_eq "$row: exit status" 2 "$status"; expect_closed 2; expect_flashed 2; expect_finished pre post
    expect_eq "$row: message file's last entry" "0 Info" "$(last_entry)"
    expect_message_names_only_flashed
    expect_component_removed
    grep -E '^(reboot|shutdown|systemctl)' "$w/stubs/calls.log" && fail "$row: the run rebooted" ;;
  flash_kill)
    # The killed run reports nothing (the message file names no drive), but its module finished what it started (it
    # was never told) whole, though its package had gone: its document lists both drives as updated, and its end
    # steps removed the component. Meanwhile a second run was refused rather than flash the same drives.
    expect_killed_run_finished_whole
    expect_second_run_refused ;;
  uninstall_kill)
    # The module flashed both drives and wrote its document; its uninstall, whose reader went half-way, ran whole (its
    # lines dropped rather than ending it by SIGPIPE). The killed run reports nothing.
    expect_killed_run_finished_whole ;;
  sigchld_ignored)
    # Every program's status is read as it is, a failure as a failure and a success as a success: PreInstall's and
    # PostInstall's are logged as they were, and the update run's failed install of the component leaves the module
    # no drive to reach, so nothing is flashed and the run fails.
    expect_flashed 0; expect_finished pre post
    for line in "PreInstall ends with exit code : 1" "PostInstall ends with exit code : 0" \
      "Zarn installation failed: the install script exited with 1"; do
      grep -qF "$line" "$logs/support/PKG.log" || fail "$row: the support log does not say \"$line\""
    done
    grep -qF "Execution completed successfully." <<< "$out" && fail "$row: the run reported a success"
    [ "$status" != 0 ] || fail "$row: the run exited 0"
    expect_closed "$status"
    expect_eq "$row: message file's last entry" "1 Critical" "$(last_entry)" ;;
  flash_nohup)
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed ;;
  flash_ctrl_c)
    # An interactive run takes Ctrl-C as nothing, and the module never saw it: the update completes.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed ;;
  start_script_leftover)
    # What the start script left in the module's group held neither the inventory nor the update until its
    # time-out (the inventory's alone is 600 s): it was ended with the module's run.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed
    [ "$took" -lt 400 ] || fail "$row: the run took $took s" ;;
  start_script_agent)
    # The agent outlives the run, as it was made to, and keeps no later run out.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed
    expect_eq "$row: agents started" 2 "$(grep -c . "$marks/agent.pids" 2> /dev/null)" ;;
  output_full)
    # The module flashed both drives but could not write its document: it ran its end steps, said why and failed;
    # the package names that cause, and the drives its record names as having taken their image (each added to the
    # record as it did, before the document).
    expect_eq "$row: exit status" 1 "$status"; expect_closed 1; expect_flashed_only 2; expect_finished pre post
    expect_component_removed
    grep -qF "Drivesmith: the result document could not be written: update.xml: No space left on device" <<< "$out" \
      || fail "$row: the run did not name the module's failure"
    expect_eq "$row: message file's last entry" "1 Critical" "$(last_entry)"
    grep -qF "Free up disk space and retry the operation." "$logs/support/Ulvo_messages.json" \
      || fail "$row: the message file does not name the want of space"
    expect_message_names_flashed
    expect_eq "$row: drives the console names" 2 "$(grep -c '^Took the new firmware: ' <<< "$out")" ;;
  flash_quit_silent | flash_quit) expect_stopped_update QUIT 1 ;;
  timeout_wrapper)
    # The module runs under a wrapper in a process group of its own: the stop reached it, and the run ended only
    # once it had ended (checked below for every row), so a run started then could not flash the same drive.
    expect_stopped_update TERM 1 ;;
  timeout_wrapper_int)
    # The same with SIGINT, which the start script's shell catches while it waits for timeout: that is no handling
    # of the stop on its own, so timeout's group is still told, and the module stops after the drive in flight.
    expect_stopped_update INT 1 ;;
  leftover_ignores_int)
    # The module wrote its document and ended on the stop; what the script left (SIGINT ignored) held the run only
    # for the grace, not until the time-out.
    expect_stopped_update INT 1
    took_after_stop=$(( $(cat "$run/ended" 2> /dev/null || echo 0) - $(cat "$run/stopped" 2> /dev/null || echo 0) ))
    [ "$took_after_stop" -lt 40 ] || fail "$row: the run ended $took_after_stop s after the stop" ;;
  background_module)
    # The script exited at once; the module it left in the background was the run's, and did all its work.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed ;;
  leftover_writes)
    # The module's document is what it printed up to its end: what a leftover wrote after is not in it.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed
    grep -rlF LEFTOVER-WRITE "$logs" > /dev/null && fail "$row: a leftover's output reached the run's logs" ;;
  no_pidfd)
    # On process numbers: the stop reached the module in timeout's group, the uninstall (longer than a leftover's
    # grace) ran whole, the leftover was asked to end, and the log says how the run was followed.
    expect_stopped_update INT 1
    grep -qF "The kernel gives no process descriptors" "$logs/support/PKG.log" \
      || fail "$row: the package log does not say the run is followed by process number" ;;
  leftover_early_int)
    # The module ended on the stop before any flash, with no document: its own end ended the run's work, and what the
    # script left (SIGINT ignored) was asked to end then, the run never held until its time-out.
    expect_stopped_update INT 0
    took_after_stop=$(( $(cat "$run/ended" 2> /dev/null || echo 0) - $(cat "$run/stopped" 2> /dev/null || echo 0) ))
    [ "$took_after_stop" -lt 30 ] || fail "$row: the run ended $took_after_stop s after the stop" ;;
  setsid_second_run | earlier_call_*)
    # The module ran in a session of its own, or in the background, its start script gone at once, after an earlier call
    # of it that had ended (in the script, its background job or its setsid wrapper, or before a slow set-up): the
    # first run waited for the real one, named both drives it flashed, and kept the second run out while it flashed;
    # no drive took the image twice.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed
    expect_second_run_refused
    for drive in nvme0 nvme1; do
      expect_eq "$row: image activations on $drive" 1 \
        "$(grep -c "\"node\":\"/dev/$drive\",.*\"opcode\":16," "$w/scenario/received/commands.jsonl")"
    done ;;
  background_module_stdout)
    # Its document is what it prints: the script's exit ended nothing, the module flashed both drives, its output was
    # the document and its end steps ran.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed ;;
  crash_background | crash_setsid)
    # The module died of SIGSEGV after its document, wherever the script left it: its own end is judged, as a module
    # started directly would be, and the drives its document lists are named.
    expect_failed_update 2
    grep -qF "the device module failed: it ended without its normal end, signal: 11" "$logs/support/Ulvo_messages.json" \
      || fail "$row: the message file does not name the module's crash" ;;
  crash_reaped | crash_waited | two_calls_update_crashes | crash_in_uninstall)
    # The update died of SIGSEGV after its document, its status read by its start script or not at all, or the
    # package's while an inventory called after it went on: it is gone without its recorded end, a crash whoever
    # reaped it. Its uninstall, going on after the crash, ran whole.
    expect_failed_update 2
    grep -qF "the device module failed: it ended without its normal end" "$logs/support/Ulvo_messages.json" \
      || fail "$row: the message file does not name the module's crash" ;;
  timeout_after_flash)
    # The module updated both drives and ended, then its start script held the run until the time-out killed it: no
    # finished update, but each drive the document lists is named, on the console too.
    expect_failed_update 2
    grep -qF "it did not end within its time-out" "$logs/support/Ulvo_messages.json" \
      || fail "$row: the message file does not name the time-out" ;;
  uninstall_tty)
    # The module's uninstall, which a terminal would have stopped until the run's time-out, ran whole at once.
    expect_succeeded; expect_flashed 2; expect_finished pre post; expect_component_removed
    [ "$took" -lt 45 ] || fail "$row: the run took $took s" ;;
  postinstall_reads_tty)
    # PostInstall had no terminal to read: it met the end of its input at once and ran to its end. The `y` typed for
    # it stayed in the terminal's input and was dropped when the reboot question was asked, which the `n` typed then
    # answered: no reboot, the update's result stands.
    expect_eq "$row: exit status" 2 "$status"; expect_closed 2; expect_flashed 2; expect_finished pre post
    expect_eq "$row: what PostInstall read" "no terminal" "$(cat "$marks/post.read" 2> /dev/null)"
    expect_eq "$row: message file's last entry" "0 Info" "$(last_entry)"
    expect_message_names_only_flashed; expect_component_removed
    grep -qF "User choose not to reboot" "$logs/support/PKG.log" || fail "$row: the reboot question was not answered no"
    grep -E '^(reboot|shutdown|systemctl)' "$w/stubs/calls.log" && fail "$row: the run rebooted" ;;
  record_first)
    # The record that keeps later runs out was there before the module command ran its first line; killed then,
    # the run keeps a second one out while its module flashes both drives.
    expect_eq "$row: the record at the module's start" present "$(cat "$marks/record.seen" 2> /dev/null)"
    expect_killed_run_finished_whole
    expect_second_run_refused ;;
  *) echo "FAIL: no row $row"; exit 1 ;;
esac

# Nothing of the run is left: no lock, no temporary folder (but a killed run's own), no process; and the later run
# on the same server was admitted.
killed=0
case $row in flash_kill | uninstall_kill | record_first) killed=1 ;; esac
[ -e "$run/root/var/log/zorv/updatepackage/.lock" ] && [ "$killed" = 0 ] && fail "$row: the lock file was left"
if [ "$killed" = 0 ]; then
  expect_eq "$row: left in /tmp and /opt" "" "$(ls -A "$run/root/tmp" "$run/root/opt" 2>&1 | grep -v ':$' | grep -v '^$')"
  expect_eq "$row: processes of the run when the package ended" "" "$(cat "$run/left_at_end" 2>&1)"
  # Every install or uninstall of the component had run whole when the package ended.
  expect_eq "$row: install script runs that finished when the package ended" \
    "$(grep -cE '^(un)?install\..*\.started$' "$run/marks_at_end" 2> /dev/null)" \
    "$(grep -cE '^(un)?install\..*\.finished$' "$run/marks_at_end" 2> /dev/null)"
fi
if [ "$row" = start_script_agent ]; then
  agents=$(cat "$marks/agent.pids" 2> /dev/null)
  # shellcheck disable=SC2086
  [ -n "$agents" ] && kill $agents 2> /dev/null
  for ((i = 0; i < 50; i++)); do [ -z "$(run_pids)" ] && break; sleep 0.1; done
fi
expect_eq "$row: processes of the run left" "" "$(run_pids | tr '\n' ' ')"
expect_eq "$row: later run's exit status" 0 "$(cat "$run/later.status" 2> /dev/null)"
grep -qF "already running" "$run/later.out" && fail "$row: the later run was refused"

if [ "$failures" -ne 0 ]; then
  echo "== $row (exit $status)"; echo "$out"; cat "$run/isolate.out" 2> /dev/null
  echo "== marks: $(ls "$marks" | tr '\n' ' ')"
  echo "== package log"; cat "$logs/PKG.txt" 2> /dev/null
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
