# Waiting for a background job while traps take the stops that come meanwhile. Source it.

# wait_for_job PID: waits until PID, a background job of this shell, has ended, and returns its status, whatever
# trapped signals come meanwhile (their traps run within a tenth of a second). Not `wait` alone: a trapped signal
# that interrupts `wait` just as it collects the job's status loses that status (bash then takes the job for one that
# still runs, and every later `wait` for it answers -1). So the job's end is looked for between pauses that no stop
# cuts short (nor ends with a job line of its own), and only a job that has ended is waited for.
wait_for_job() {
  local ended status
  while kill -0 "$1" 2> /dev/null; do
    env --ignore-signal=INT,QUIT,TERM,HUP sleep 0.1
  done
  # Ended: its status is kept, and a trap that interrupts this wait (status above 128, nothing named as ended) loses
  # nothing.
  while :; do
    ended=""
    wait -p ended "$1"
    status=$?
    [ -z "${ended:-}" ] && [ "$status" -gt 128 ] || return "$status"
  done
}
