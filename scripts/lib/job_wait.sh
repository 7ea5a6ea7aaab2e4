# Waiting for a background job while traps take the stops that come meanwhile. Source it.

# pause_open VAR / pause FD SECONDS / pause_close FD: pauses taken in bash itself, as a read of a FIFO that nothing
# writes (opened in both directions, so that it never ends either; its name is removed at once). A pause program
# started ten times a second by each waiter cost more CPU than what was waited for where starting a process is dear
# (a virtual machine whose page tables its host keeps: a test run spent half its CPU time there), and a builtin is
# neither ended by a stop nor ends with a job line of its own. Where no FIFO can be made, VAR is empty and a pause is
# a program that ignores the stops. Programs started between pause_open and pause_close inherit the FIFO: open it
# once what is waited for has started.
pause_open() {
  local dir
  [[ $1 =~ ^[a-z_]+$ ]] || return 1
  eval "$1="
  dir=$(mktemp -d 2> /dev/null) || return 0
  mkfifo "$dir/pause" 2> /dev/null && eval "exec {$1}<> \"\$dir/pause\""
  rm -rf "$dir"
}
pause() {
  if [ -n "$1" ]; then
    read -r -t "$2" -u "$1" || :
  else
    env --ignore-signal=INT,QUIT,TERM,HUP sleep "$2"
  fi
}
pause_close() {
  local fd=$1
  [ -z "$fd" ] || exec {fd}<&-
}

# wait_for_job PID: waits until PID, a background job of this shell, has ended, and returns its status, whatever
# trapped signals come meanwhile (their traps run within a tenth of a second). Not `wait` alone: a trapped signal
# that interrupts `wait` just as it collects the job's status loses that status (bash then takes the job for one that
# still runs, and every later `wait` for it answers -1). So the job's end is looked for between pauses that no stop
# cuts short (nor ends with a job line of its own), and only a job that has ended is waited for.
wait_for_job() {
  local ended status pause
  pause_open pause
  while kill -0 "$1" 2> /dev/null; do
    pause "$pause" 0.1
  done
  pause_close "$pause"
  # Ended: its status is kept, and a trap that interrupts this wait (status above 128, nothing named as ended) loses
  # nothing.
  while :; do
    ended=""
    wait -p ended "$1"
    status=$?
    [ -z "${ended:-}" ] && [ "$status" -gt 128 ] || return "$status"
  done
}
