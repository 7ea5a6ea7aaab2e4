#!/usr/bin/env bash
# Who runs what in the scripts: started by a user who is not root, they build as that user, ask sudo only for
# installing packages and for the runs that need root, give back what those runs left in the clone, and refuse in
# one line when there is no sudo to ask; and the demo names the step it stopped at and answers its usage without
# running anything, and the demo and the tests use build/ one at a time in a clone.
#
#   privilege_test.sh SOURCE_ROOT WORK_DIR
#
# The scripts run in a copy of the clone with stubs first on PATH: `id` answers for an ordinary user (uid 65534)
# until sudo is asked; sudo clears the environment and runs the command as this process (root), the way a
# sudoers entry "NOPASSWD: ALL" would, or refuses as for a user it does not know; cmake, ctest, dpkg-query,
# apt-get and the isolation harness log each call with who made it. What the root steps write is root's for
# real, so the giving back is seen on those files (the user's own steps run as root too here: their files say
# nothing). Exits 77 (skipped) when not root: giving a file to another user needs root.
set -uo pipefail
src=$1 work=$2
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root to own files as another user"; exit 77; fi
# This test may itself run under sudo: the scripts must not see that caller's sudo.
unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND
user=65534

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
stubs=$work/stubs
# Every program of the host but sudo, for the cases where sudo is not installed.
nosudo=$work/nosudo
mkdir -p "$stubs" "$nosudo"
ln -sf -t "$nosudo" /bin/* /usr/bin/*
rm -f "$nosudo/sudo"

log=$stubs/calls.log
# who: "root" inside sudo, else "user".
who='who=user; [ -n "${SUDO_UID:-}" ] && who=root'
cat > "$stubs/id" <<STUB
#!/bin/bash
if [ -z "\${SUDO_UID:-}" ]; then
  case "\$*" in -u|-g) echo $user; exit 0 ;; -un) echo demo-user; exit 0 ;; esac
fi
exec /usr/bin/id "\$@"
STUB
cat > "$stubs/sudo" <<STUB
#!/bin/bash
echo "sudo \$*" >> "$log"
if [ "\$(cat "$stubs/sudo-mode")" != allowed ]; then
  echo "Sorry, user demo-user may not run sudo on \$(hostname)." >&2
  exit 1
fi
while [ \$# -gt 0 ]; do
  case "\$1" in
    -n) shift ;;
    -v) exit 0 ;;
    --) shift; break ;;
    -*) echo "sudo: stub does not know option \$1" >&2; exit 1 ;;
    *) break ;;
  esac
done
exec env -i PATH="$stubs:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/root \
  SUDO_UID=$user SUDO_GID=$user SUDO_USER=demo-user "\$@"
STUB
cat > "$stubs/cmake" <<STUB
#!/bin/bash
$who
# The builds that run beside tests (the plain one beside the AddressSanitizer tests, the ThreadSanitizer one
# beside the plain tests) are asked for once those tests have started (or after ten seconds).
beside=
[[ " \$* " = *" --build build "*" --target zpkg_deliverable_tests "* ]] && beside=build-asan
[[ " \$* " = *" --build build-tsan "*" --target zpkg_threaded_tests "* ]] && beside=build
if [ -n "\$beside" ]; then
  for _ in {1..100}; do grep -q "^ctest root --test-dir \$beside " "$log" && break; sleep 0.1; done
fi
echo "cmake \$who \$*" >> "$log"
# A build the test holds: it says so, leaves a process behind (as a compiler server would) and waits to be let go.
if [ "\$1" = --build ] && [ -e "$stubs/build-held" ]; then
  sleep 120 > /dev/null 2>&1 < /dev/null &
  echo \$! > "$stubs/leftover.pid"
  # The process group a Ctrl-C at the terminal would reach.
  cut -d' ' -f5 /proc/\$\$/stat > "$stubs/build.group"
  touch "$stubs/build-waiting"
  for _ in {1..300}; do [ -e "$stubs/build-held" ] || break; sleep 0.1; done
fi
# A configure makes the build folder, its caller's; a build fails when the test says so.
[ "\$1" = --build ] && [ -e "$stubs/build-fails" ] && { echo "ninja: build stopped: subcommand failed." >&2; exit 1; }
while [ \$# -gt 0 ]; do
  if [ "\$1" = -B ]; then mkdir -p "\$2"; chown $user:$user "\$2"; fi
  shift
done
STUB
cat > "$stubs/ctest" <<STUB
#!/bin/bash
$who
echo "ctest \$who \$*" >> "$log"
# Tests with a build beside them last until it has been asked for (or ten seconds), as on a real run, where its
# calls come between theirs.
beside=
[[ " \$* " = *" --test-dir build-asan "* ]] && beside=build
[[ " \$* " = *" --test-dir build "* ]] && beside=build-tsan
if [ -n "\$beside" ]; then
  for _ in {1..100}; do grep -q "^cmake user --build \$beside " "$log" && break; sleep 0.1; done
fi
# Leaves what a test run leaves in its build folder: files and folders of its own, private ones among them.
while [ \$# -gt 0 ]; do
  if [ "\$1" = --test-dir ]; then
    mkdir -p "\$2/Testing/Temporary" "\$2/testwork/private"
    echo run > "\$2/Testing/Temporary/LastTest.log"
    chmod 700 "\$2/testwork/private"
  fi
  shift
done
STUB
# As Debian's: -W with a format lists each package it knows; it names on standard error each it does not, then
# exits 1.
cat > "$stubs/dpkg-query" <<STUB
#!/bin/bash
$who
echo "dpkg-query \$who \$*" >> "$log"
format='\${Package}\t\${Version}\n' packages=() status=0
for arg in "\$@"; do
  case "\$arg" in
    -W) ;;
    -f=* | --showformat=*) format=\${arg#*=} ;;
    -*) echo "dpkg-query: stub does not know option \$arg" >&2; exit 2 ;;
    *) packages+=("\$arg") ;;
  esac
done
for package in "\${packages[@]}"; do
  if grep -qxF -- "\$package" "$stubs/missing"; then
    echo "dpkg-query: no packages found matching \$package" >&2
    status=1
    continue
  fi
  line=\${format//'\${Package}'/\$package}
  line=\${line//'\${Status}'/install ok installed}
  printf '%b' "\$line"
done
exit \$status
STUB
cat > "$stubs/apt-get" <<STUB
#!/bin/bash
$who
echo "apt-get \$who DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$*" >> "$log"
STUB
chmod 755 "$stubs"/*

# A copy of the clone's scripts, its owner the user; the isolation harness a stub that leaves root's files in the
# demo's folder: a file, a private folder and a link to a file of root's outside the clone.
clone=$work/clone
outside=$work/outside-file
echo root > "$outside"
mkdir -p "$clone/scripts/lib" "$clone/test_support/e2e_demo"
cp "$src/scripts/test.sh" "$src/scripts/demo.sh" "$src/scripts/install-deps.sh" "$clone/scripts/"
cp "$src/scripts/lib/privilege.sh" "$src/scripts/lib/job_wait.sh" "$src/scripts/lib/python3.sh" "$src/scripts/lib/build_lock.sh" \
  "$clone/scripts/lib/"
cp "$src/test_support/e2e_demo/demo_lib.sh" "$src/test_support/e2e_demo/demo_targets.sh" "$clone/test_support/e2e_demo/"
cat > "$clone/test_support/zpkg-isolate" <<STUB
#!/bin/bash
$who
echo "zpkg-isolate \$who HOLLIN_SIM_SCENARIO=\${HOLLIN_SIM_SCENARIO:-} \$*" >> "$log"
while [ "\$1" != -- ]; do
  [ "\$1" = --collect ] && collect=\$2
  shift
done
mkdir -p "\$collect/var/log/private"
chmod 700 "\$collect/var/log/private"
echo log > "\$collect/var/log/private/PKG.txt"
ln -s "$outside" "\$collect/var/log/link"
# A stop while the harness runs, sent to the script that started it (its parent, through sudo's exec).
[ -e "$stubs/isolate-quits" ] && kill -QUIT \$PPID
exit 5
STUB
chmod 755 "$clone/test_support/zpkg-isolate"
chown -R $user:$user "$clone"

failures=0
fail() { echo "FAIL $case: $*"; failures=$((failures + 1)); }
# start MODE MISSING: a fresh log; sudo answers as MODE says (allowed, refused) and MISSING packages are not
# installed.
start() {
  : > "$log"
  echo "$1" > "$stubs/sudo-mode"
  printf '%s\n' $2 > "$stubs/missing"
}
# run SUDO SCRIPT [ARG...]: the clone's SCRIPT as the user, with sudo on PATH or not (SUDO = yes, no).
run() {
  [ "$1" = yes ] || mv "$stubs/sudo" "$stubs/sudo.off"
  (cd "$clone" && env -i PATH="$stubs:$nosudo" HOME="$work" bash "${@:2}" < /dev/null > "$work/out" 2> "$work/err")
  status=$?
  [ -e "$stubs/sudo.off" ] && mv "$stubs/sudo.off" "$stubs/sudo"
}
calls() { grep -E "^$1 " "$log"; }
# not_users DIR...: what under DIR is not the user's, with an error when a DIR is missing.
not_users() { find "$@" ! -user $user 2>&1; }
expect_refusal() {  # LINE: the script exits 1 after saying LINE alone, and has run nothing.
  [ "$status" = 1 ] || fail "exit status $status, expected 1"
  [ "$(cat "$work/err")" = "$1" ] || fail "said [$(cat "$work/err")], expected [$1]"
  ! calls "cmake|ctest|apt-get" > /dev/null || fail "ran $(calls "cmake|ctest|apt-get" | head -1)"
}

for case in test.sh:no-sudo test.sh:sudo-refused demo.sh:no-sudo demo.sh:sudo-refused; do
  script=${case%%:*}
  start refused ""
  run "$([ "${case#*:}" = no-sudo ] && echo no || echo yes)" "scripts/$script"
  why="it installs packages and runs black-box tests in private namespaces"
  [ "$script" = demo.sh ] && why="it installs packages and runs the package in a private namespace"
  expect_refusal "$script: needs root or sudo ($why): run it as root, or as a user who may use sudo"
done

# The demo's usage: asked for, it is printed and nothing runs; an option it does not know, or an argument, gets it
# on standard error with status 2 and runs nothing either (before sudo is asked); so does --package without a
# package file to run. Rows: status|arguments|what it says first on standard error (status 2)|usage printed.
for row in "0|--help||yes" "0|-h||yes" "2|--frobnicate|demo.sh: unknown option or argument: --frobnicate|yes" \
    "2|-h extra|demo.sh: unknown option or argument: -h extra|yes" \
    "2|build|demo.sh: unknown option or argument: build|yes" \
    "2|-q --package PKG.BIN|demo.sh: unknown option or argument: -q --package PKG.BIN|yes" \
    "2|--package|demo.sh: --package needs the package file to run|yes" \
    "2|--package $work/no-such.BIN -q|demo.sh: --package: no package file at $work/no-such.BIN|no" \
    "2|--package $work|demo.sh: --package: no package file at $work|no"; do
  IFS='|' read -r expected_status arguments first with_usage <<< "$row"
  case="demo.sh:options:$arguments"
  start allowed ""
  read -r -a args <<< "$arguments"
  run yes scripts/demo.sh "${args[@]}"
  [ "$status" = "$expected_status" ] || fail "exit status $status, expected $expected_status"
  if [ "$status" = 0 ]; then usage=$work/out other=$work/err; else usage=$work/err other=$work/out; fi
  usages=$(grep -c '^Usage: scripts/demo.sh \[-h | --help\]$' "$usage")
  [ "$usages" = "$([ "$with_usage" = yes ] && echo 1 || echo 0)" ] || fail "$usages usages in [$(cat "$usage")]"
  [ "$status" = 0 ] || [ "$(head -1 "$work/err")" = "$first" ] || fail "said first [$(head -1 "$work/err")]"
  [ "$with_usage" = yes ] || [ "$(cat "$work/err")" = "$first" ] || fail "said [$(cat "$work/err")], expected [$first]"
  [ ! -s "$other" ] || fail "printed [$(cat "$other")] besides the usage"
  [ ! -s "$log" ] || fail "ran [$(head -1 "$log")]"
  [ ! -e "$clone/build" ] || fail "made build/"
done

# The demo as far as stubs can take it: dependencies and build as the user, and a failing build named last.
case=demo.sh:build-fails
start allowed ""
touch "$stubs/build-fails"
run yes scripts/demo.sh
rm "$stubs/build-fails"
[ "$status" = 1 ] || fail "exit status $status, expected 1"
expected="demo.sh: stopped while building Parcelon Drivesmith hollin_sim hollin parcelon-pack zpkg-bmc-node (exit status 1)"
[ "$(tail -1 "$work/err")" = "$expected" ] || fail "said last [$(tail -1 "$work/err")], expected [$expected]"
[ "$(calls cmake | cut -d' ' -f1-3)" = "cmake user -S
cmake user --build" ] || fail "cmake calls [$(calls cmake)], expected a configure and a build as the user"
! calls "dpkg-query root" || fail "looked for packages as root"

# A Ctrl-C while the demo builds: the build ends on it, and the demo says last where it stopped. The demo starts in a
# process group of its own with the interrupt's default action, as at a terminal, where the key reaches that group.
case=demo.sh:build-interrupted
start allowed ""
rm -rf "$clone/build"
touch "$stubs/build-held"
(cd "$clone" && exec env -i PATH="$stubs:$nosudo" HOME="$work" setsid python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp("bash", ["bash", "scripts/demo.sh"])' < /dev/null > "$work/out" 2> "$work/err") &
demo=$!
for _ in {1..300}; do [ -e "$stubs/build-waiting" ] || ! kill -0 $demo 2> /dev/null && break; sleep 0.1; done
if [ -e "$stubs/build-waiting" ]; then
  kill -INT -- "-$(cat "$stubs/build.group")"
else
  fail "the demo did not reach its build: $(cat "$work/err")"
fi
rm -f "$stubs/build-held"
wait $demo
status=$?
[ "$status" = 130 ] || fail "exit status $status, expected 130 (ended by the interrupt)"
expected="demo.sh: stopped by Ctrl-C while building Parcelon Drivesmith hollin_sim hollin parcelon-pack zpkg-bmc-node (exit status 130)"
[ "$(tail -1 "$work/err")" = "$expected" ] || fail "said last [$(tail -1 "$work/err")], expected [$expected]"
kill "$(cat "$stubs/leftover.pid")" 2> /dev/null
rm -f "$stubs/build-waiting" "$stubs/leftover.pid" "$stubs/build.group"
rm -rf "$clone/build"

# One user of build/ at a time in a clone, the demo or the tests (scripts/test.sh): either started while the other,
# or another of its own kind, builds says so in one line and runs and touches nothing, and the first goes on as
# alone. The lock ends with the run that held it, whatever its build left running.
refusal() {  # SCRIPT: the line a run kept out says
  case $1 in
    demo.sh) echo "demo.sh: another demo or a test run is using build/ in this clone (it holds build/demo.lock): run it again once that one has ended" ;;
    test.sh) echo "test.sh: a demo or another test run is using build/ in this clone (it holds build/demo.lock): run it again once that one has ended" ;;
  esac
}
# build_failed SCRIPT OUT ERR: whether the run ended on its build's failure, told as it tells it.
build_failed() {
  case $1 in
    demo.sh) [ "$(tail -1 "$3")" = "demo.sh: stopped while building Parcelon Drivesmith hollin_sim hollin parcelon-pack zpkg-bmc-node (exit status 1)" ] ;;
    test.sh) tail -1 "$2" | grep -qE '^== stage asan: build, everything +[ 0-9]+m[0-9]{2}s FAILED \(status 1\)$' ;;
  esac
}
for pair in demo.sh:demo.sh demo.sh:test.sh test.sh:demo.sh test.sh:test.sh; do
  first_script=${pair%%:*} second_script=${pair#*:}
  case="one-at-a-time:$first_script-then-$second_script"
  start allowed ""
  mkdir -p "$clone/build/demo"
  echo "an earlier demo's server" > "$clone/build/demo/scenario.json"
  # The lock file as the user's run makes it (here the user's steps run as root, whose file would refuse the user).
  touch "$clone/build/demo.lock"
  chown -R $user:$user "$clone/build"
  touch "$stubs/build-fails" "$stubs/build-held"
  (cd "$clone" && exec env -i PATH="$stubs:$nosudo" HOME="$work" bash "scripts/$first_script" < /dev/null > "$work/out1" 2> "$work/err1") &
  first=$!
  for _ in {1..300}; do [ -e "$stubs/build-waiting" ] || ! kill -0 $first 2> /dev/null && break; sleep 0.1; done
  if [ ! -e "$stubs/build-waiting" ]; then
    fail "the first run did not reach its build: $(cat "$work/err1")"
  else
    calls_before=$(wc -l < "$log")
    run yes "scripts/$second_script"
    [ "$status" = 1 ] || fail "the second run's exit status $status, expected 1"
    expected=$(refusal "$second_script")
    [ "$(cat "$work/err")" = "$expected" ] || fail "the second run said [$(cat "$work/err")], expected [$expected]"
    [ ! -s "$work/out" ] || fail "the second run printed [$(cat "$work/out")]"
    second_calls=$(tail -n +$((calls_before + 1)) "$log")
    [ "$second_calls" = "sudo -n -v" ] || fail "the second run ran [$second_calls], not only sudo's check"
    [ "$(cat "$clone/build/demo/scenario.json")" = "an earlier demo's server" ] \
      || fail "the second run touched build/demo: $(ls -A "$clone/build/demo")"
  fi
  rm -f "$stubs/build-held"
  wait $first
  first_status=$?
  [ "$first_status" = 1 ] || fail "the first run's exit status $first_status, expected its build's failure"
  build_failed "$first_script" "$work/out1" "$work/err1" \
    || fail "the first run ended [$(tail -1 "$work/out1")] [$(tail -1 "$work/err1")], not on its build's failure"
  [ "$(calls "cmake" | cut -d' ' -f1-3)" = "cmake user -S
cmake user --build" ] || fail "cmake calls [$(calls cmake)], expected the first run's configure and build alone"
  # The process the first run's build left still runs; a run started now is not kept out.
  kill -0 "$(cat "$stubs/leftover.pid")" 2> /dev/null || fail "the build's leftover process is gone: the case shows nothing"
  start allowed ""
  run yes "scripts/$second_script"
  build_failed "$second_script" "$work/out" "$work/err" \
    || fail "a run after the first ended [$(tail -1 "$work/out")] [$(tail -1 "$work/err")], not on its build's failure"
  kill "$(cat "$stubs/leftover.pid")" 2> /dev/null
  rm -f "$stubs/build-fails" "$stubs/build-waiting" "$stubs/leftover.pid" "$stubs/build.group"
  rm -rf "$clone/build"
done

# A package of the user's own in the demo package's place: held aside while the simulated server is made anew (it
# may lie there), then run once in the namespace, as root, from a folder of its own under its own name, with the
# arguments given (-q when none, none after a lone --); the package's exit status is the demo's. The packages are
# executables with an archive holding package.xml after them, as the demo takes them; each is its own.
cat > "$clone/test_support/e2e_demo/make_demo.sh" <<'STUB'
#!/bin/bash
# As the real one: OUT_DIR made anew, with the simulated server's folders and the demo's own package.
rm -rf "$2"
mkdir -p "$2/host" "$2/scenario" "$2/payload/l64"
# Laid out as a package's payload, as the main job's inventory runs take it apart.
touch "$2/payload/l64/Drivesmith" "$2/payload/qulmtulseninstall.sh"
echo "the demo's package" > "$2/payload/package.xml"
(cd "$2/payload" && zip -qr ../PKG.BIN .)
STUB
chmod 755 "$clone/test_support/e2e_demo/make_demo.sh"
mkdir -p "$work/mine"
echo '<SoftwareComponent/>' > "$work/mine/package.xml"
(cd "$work/mine" && zip -q description.zip package.xml)
make_package() {  # FILE WHOSE: an executable, WHOSE in its section, then the archive
  objcopy --add-section .whose=<(echo "$2") /bin/true "$1.exe"
  cat "$1.exe" "$work/mine/description.zip" > "$1"
  rm "$1.exe"
}
make_package "$work/mine/MINE.BIN" "the user's"
make_package "$work/mine/EARLIER.BIN" "an earlier demo's"
chown -R $user:$user "$clone" "$work/mine"
for row in "$work/mine/MINE.BIN||MINE.BIN|./MINE.BIN -q" "$work/mine/MINE.BIN|--|MINE.BIN|./MINE.BIN" \
    "build/demo/PKG.BIN|--list -f|EARLIER.BIN|./PKG.BIN --list -f"; do
  IFS='|' read -r file arguments source command <<< "$row"
  case="demo.sh:package:$file $arguments"
  start allowed ""
  mkdir -p "$clone/build/demo"
  cp "$work/mine/EARLIER.BIN" "$clone/build/demo/PKG.BIN"
  chown -R $user:$user "$clone/build"
  read -r -a args <<< "$arguments"
  run yes scripts/demo.sh --package "$file" "${args[@]}"
  [ "$status" = 5 ] || fail "exit status $status, expected the package's 5; said [$(cat "$work/err")]"
  grep -qxF "== exit status 5" "$work/out" || fail "printed [$(cat "$work/out")], without the package's exit status"
  isolated=$(calls zpkg-isolate)
  [ "$(wc -l <<< "$isolated")" = 1 ] || fail "the harness ran [$isolated], not once"
  [[ "$isolated" = "zpkg-isolate root HOLLIN_SIM_SCENARIO=$clone/build/demo/scenario "*" --cwd $clone/build/demo/package -- $command" ]] \
    || fail "the harness ran as [$isolated]"
  cmp -s "$clone/build/demo/package/${command%% *}" "$work/mine/$source" || fail "ran another file than $source"
  [ -x "$clone/build/demo/package/${command%% *}" ] || fail "the package run is not executable"
  [ ! -e "$clone/build/demo.package" ] || fail "the copy held aside was left"
  rm -rf "$clone/build"
done

# A stop during one of the main job's runs (Ctrl-\ here) is taken once the run has ended: the demo says on its own
# standard error where it stopped and where the run's output is, and stops there; nothing of it goes into that output.
case=demo.sh:stopped-during-a-run
start allowed ""
touch "$stubs/isolate-quits"
run yes scripts/demo.sh
rm -f "$stubs/isolate-quits"
[ "$status" = 131 ] || fail "exit status $status, expected 131; said [$(cat "$work/err")]"
expected="demo.sh: stopped by Ctrl-\\ while running the inventory before the update (exit status 131; what it printed: build/demo/runs/before/out)"
[ "$(tail -1 "$work/err")" = "$expected" ] || fail "said last [$(tail -1 "$work/err")], expected [$expected]"
! grep -q "stopped" "$clone/build/demo/runs/before/out" || fail "the run's output says [$(cat "$clone/build/demo/runs/before/out")]"
[ "$(calls zpkg-isolate | wc -l)" = 1 ] || fail "the harness ran $(calls zpkg-isolate | wc -l) times, expected once"
rm -rf "$clone/build"

# A build folder left by an older demo run as root: said at once, with the way out, before anything runs.
case=demo.sh:build-of-root
start allowed ""
mkdir -p "$clone/build/bin" && chown $user:$user "$clone/build"
run yes scripts/demo.sh
expect_refusal "demo.sh: build/ holds files of another user (from a run as root?): take them back with 'sudo chown -R demo-user: build' and run it again"
rm -rf "$clone/build"

case=test.sh
start allowed ""
run yes scripts/test.sh
[ "$status" = 0 ] || fail "exit status $status"; [ "$status" = 0 ] || cat "$work/err"
[ -n "$(calls cmake)" ] || fail "configured and built nothing"
! calls "cmake root" || fail "built as root"
calls dpkg-query | grep -qv "dpkg-query user" && fail "looked for packages as root"
! calls "sudo -- .*apt-get" || fail "installed packages when nothing was missing"
[ -n "$(calls "ctest")" ] || fail "ran no tests"
! calls "ctest user" || fail "ran tests as the user (the private namespaces need root)"
# Each test run is followed by the giving back of its build folder. The plain and ThreadSanitizer builds run
# beside tests, so their calls may fall anywhere among those: they are left out of the order judged.
foreground=$work/foreground.log
grep -vE '^cmake user (.* )?(-B|--build) build(-tsan)? ' "$log" > "$foreground"
while read -r line; do
  dir=$(sed -E 's/.*--test-dir ([^ ]+).*/\1/' <<< "$line")
  next=$(grep -A1 -xF "$line" "$foreground" | tail -1)
  [ "$next" = "sudo -- chown -R -P -h $user:$user -- $dir" ] || fail "after [$line] came [$next], not the giving back of $dir"
  left=$(not_users "$clone/$dir/Testing" "$clone/$dir/testwork")
  [ -z "$left" ] || fail "the tests in $dir left files of another user: $(tr '\n' ' ' <<< "$left")"
done < <(calls "ctest root")
# The tests of a build made beside others run what it made: its build was asked for before them.
for dir in build build-tsan; do
  built=$(grep -n -m1 "^cmake user --build $dir " "$log" | cut -d: -f1)
  tested=$(grep -n -m1 "^ctest root --test-dir $dir " "$log" | cut -d: -f1)
  [ -n "$built" ] && [ -n "$tested" ] && [ "$built" -lt "$tested" ] \
    || fail "the tests in $dir (log line ${tested:-none}) did not follow their build (${built:-none})"
done

case=install-deps.sh:missing
start allowed "zstd strace"
run yes scripts/install-deps.sh
[ "$status" = 0 ] || fail "exit status $status"
[ "$(calls dpkg-query | wc -l)" = 1 ] || fail "$(calls dpkg-query | wc -l) package queries, expected one for all"
! calls "dpkg-query root" || fail "looked for packages as root"
expected="apt-get root DEBIAN_FRONTEND=noninteractive update -qq
apt-get root DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends zstd strace"
[ "$(calls apt-get)" = "$expected" ] || fail "apt-get calls [$(calls apt-get)], expected [$expected]"

case=install-deps.sh:nothing-missing
start refused ""
run yes scripts/install-deps.sh
[ "$status" = 0 ] || fail "exit status $status, $(cat "$work/err")"
[ "$(calls dpkg-query | wc -l)" = 1 ] || fail "$(calls dpkg-query | wc -l) package queries, expected one for all"
[ -z "$(calls sudo)" ] || fail "asked sudo with nothing to install: $(calls sudo)"

# The demo's runs: the harness as root with what it needs passed through sudo's cleared environment, its status
# kept, and everything it left in the demo's folder the user's, the link given and the file behind it not.
case=demo_lib
start allowed ""
cat > "$work/demo_run.sh" <<'RUN'
DEMO_ROOT=$PWD DEMO_WORK=$PWD/build/demo
mkdir -p "$DEMO_WORK"
. test_support/e2e_demo/demo_lib.sh
demo_run_package update -q
echo "status $(demo_status update)"
RUN
run yes "$work/demo_run.sh"
[ "$(cat "$work/out")" = "status 5" ] || fail "printed [$(cat "$work/out")], expected the harness's status 5"
calls "zpkg-isolate root HOLLIN_SIM_SCENARIO=$clone/build/demo/scenario" > /dev/null \
  || fail "the harness ran as [$(calls zpkg-isolate)], not as root with the scenario"
left=$(not_users "$clone/build/demo/runs/update/root")
[ -z "$left" ] || fail "the run left files of another user: $(tr '\n' ' ' <<< "$left")"
[ -f "$clone/build/demo/runs/update/root/var/log/private/PKG.txt" ] || fail "the harness's file is missing"
[ "$(stat -c %u "$outside")" = 0 ] || fail "gave away the file behind a link"
[ -L "$clone/build/demo/runs/update/root/var/log/link" ] || fail "the harness's link is missing"

# Ctrl-C during a root step: the step ends, what it left is given back all the same, and then the interrupt ends
# the script too (the caller's shell must not go on to its next step). The script starts in a process group of
# its own with the interrupt's default action, as at a terminal; the step interrupts that group.
case=interrupt
start allowed ""
# Without set -e, as the demo's runs are made: only the interrupt may stop it.
cat > "$work/interrupted.sh" <<'RUN'
. scripts/lib/privilege.sh
mkdir -p build
as_root_then_reclaim build sh -c 'mkdir build/left && echo root > build/left/file && kill -INT 0 && sleep 5'
echo "went on"
RUN
(cd "$clone" && env -i PATH="$stubs:$nosudo" setsid python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp("bash", ["bash", sys.argv[1]])' "$work/interrupted.sh" < /dev/null > "$work/out" 2> "$work/err")
status=$?
[ "$status" = 130 ] || fail "exit status $status, expected 130 (ended by the interrupt)"
! grep -q "went on" "$work/out" || fail "went on after the interrupt"
left=$(not_users "$clone/build/left")
[ -z "$left" ] || fail "the interrupted step left files of another user: $(tr '\n' ' ' <<< "$left")"

# A step that ends on its own as the interrupt comes (it takes the interrupt itself and exits 7): its status is the
# step's, and the caller's trap takes the interrupt once the step's folder is given back.
case=interrupt-as-the-step-ends
start allowed ""
cat > "$work/interrupted.sh" <<'RUN'
. scripts/lib/privilege.sh
mkdir -p build
trap 'echo "the caller took the interrupt"' INT
as_root_then_reclaim build sh -c 'trap "exit 7" INT; mkdir build/left7 && kill -INT 0; sleep 5'
echo "status $?"
RUN
(cd "$clone" && env -i PATH="$stubs:$nosudo" setsid python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp("bash", ["bash", sys.argv[1]])' "$work/interrupted.sh" < /dev/null > "$work/out" 2> "$work/err")
status=$?
[ "$status" = 0 ] || fail "exit status $status, expected 0 (the caller goes on)"
[ "$(cat "$work/out")" = "the caller took the interrupt
status 7" ] || fail "printed [$(cat "$work/out")] [$(cat "$work/err")], expected the caller's trap, then the step's status 7"
left=$(not_users "$clone/build/left7")
[ -z "$left" ] || fail "the interrupted step left files of another user: $(tr '\n' ' ' <<< "$left")"

rm -rf "$work"
[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
