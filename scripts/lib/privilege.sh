# Root only for the steps that need it: installing packages and running in private namespaces. Everything else
# (configuring, building, packing) runs as whoever started the script, so that a clone never holds files its
# owner can neither rebuild nor remove. Source it; as root every function runs its command directly.
. "$(dirname "${BASH_SOURCE[0]}")/job_wait.sh"

# Who runs the script, asked once: a key typed at the terminal while a later step asked would end the program asked,
# and the step would take the user for another (root, or nobody).
privilege_uid=$(id -u) privilege_gid=$(id -g)

# require_root_or_sudo SCRIPT WHY: returns when this shell is root or may use sudo (sudo asks for the password
# once, when it wants one and a terminal is there to type it); otherwise says so in one line and exits 1.
require_root_or_sudo() {
  [ "$privilege_uid" -eq 0 ] && return 0
  if command -v sudo > /dev/null 2>&1; then
    sudo -n -v 2> /dev/null && return 0
    if [ -t 0 ] && sudo -v; then return 0; fi
  fi
  echo "$1: needs root or sudo ($2): run it as root, or as a user who may use sudo" >&2
  exit 1
}

# as_root COMMAND [ARG]...: COMMAND as root. sudo clears the environment: hand the command what it needs as
# `as_root env NAME=VALUE... COMMAND`. COMMAND is looked up on this shell's PATH, not root's.
as_root() {
  if [ "$privilege_uid" -eq 0 ]; then
    "$@"
    return
  fi
  local command
  command=$(type -P -- "$1") || { echo "as_root: no command $1" >&2; return 127; }
  sudo -- "$command" "${@:2}"
}

# as_root_then_reclaim DIR PROGRAM [ARG]...: as as_root, then everything under DIR that PROGRAM left belongs to
# the invoking user again (links themselves, never followed). PROGRAM runs to its end whatever stop reaches this
# shell meanwhile: Ctrl-C and Ctrl-\ typed at the terminal reach PROGRAM too (it stays in this shell's process
# group), and SIGTERM and SIGHUP sent to this shell are passed on to it (a hang-up reaches a session's leader
# alone). PROGRAM starts with the signal dispositions a command in the foreground would. The first stop is held
# until DIR is given back, then goes on to the caller: its trap for that signal runs, or the signal's own action is
# taken. Returns PROGRAM's status, or 1 when it succeeded but DIR could not be given back.
# (The traps run among this function's variables: a caller's trap names variables of its own.)
as_root_then_reclaim() {
  local dir=$1 status=0 stop="" child="" caller_traps program command=() defaults=() signal
  shift
  if [ "$privilege_uid" -eq 0 ]; then
    command=("$@")
  else
    program=$(type -P -- "$1") || { echo "as_root: no command $1" >&2; return 127; }
    command=(sudo -- "$program" "${@:2}")
  fi
  # Started in the background, so that this shell can pass a stop on while it waits (it runs a trap only once a
  # foreground command has ended); a background job starts with SIGINT and SIGQUIT ignored, given back at their
  # default unless this shell has them ignored. Its standard input stays this shell's.
  for signal in INT QUIT; do
    [ "$(trap -p "$signal")" = "trap -- '' SIG$signal" ] || defaults+=("$signal")
  done
  caller_traps=$(trap -p INT QUIT TERM HUP)
  trap 'stop=${stop:-INT}' INT
  trap 'stop=${stop:-QUIT}' QUIT
  trap 'stop=${stop:-TERM}; [ -z "$child" ] || kill -TERM "$child" 2> /dev/null' TERM
  trap 'stop=${stop:-HUP}; [ -z "$child" ] || kill -HUP "$child" 2> /dev/null' HUP
  if [ ${#defaults[@]} -gt 0 ]; then
    env --default-signal="$(IFS=,; echo "${defaults[*]}")" "${command[@]}" <&0 &
  else
    "${command[@]}" <&0 &
  fi
  child=$!
  case $stop in TERM | HUP) kill -s "$stop" "$child" 2> /dev/null ;; esac
  wait_for_job "$child" || status=$?
  child=""
  if [ "$privilege_uid" -ne 0 ] && [ -e "$dir" ]; then
    # Given back whole: a key typed or a hang-up meanwhile must not leave it half root's.
    if ! env --ignore-signal=INT,QUIT,TERM,HUP sudo -- chown -R -P -h "$privilege_uid:$privilege_gid" -- "$dir"; then
      echo "as_root_then_reclaim: could not give $dir back to $(id -un)" >&2
      [ "$status" -ne 0 ] || status=1
    fi
  fi
  trap - INT QUIT TERM HUP
  eval "$caller_traps"
  [ -z "$stop" ] || kill -s "$stop" "$BASHPID"
  return "$status"
}
