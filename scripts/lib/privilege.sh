# Root only for the steps that need it: installing packages and running in private namespaces. Everything else
# (configuring, building, packing) runs as whoever started the script, so that a clone never holds files its
# owner can neither rebuild nor remove. Source it; as root every function runs its command directly.

# require_root_or_sudo SCRIPT WHY: returns when this shell is root or may use sudo (sudo asks for the password
# once, when it wants one and a terminal is there to type it); otherwise says so in one line and exits 1.
require_root_or_sudo() {
  [ "$(id -u)" -eq 0 ] && return 0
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
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
    return
  fi
  local command
  command=$(type -P -- "$1") || { echo "as_root: no command $1" >&2; return 127; }
  sudo -- "$command" "${@:2}"
}

# as_root_then_reclaim DIR COMMAND [ARG]...: as as_root, then everything under DIR that COMMAND left belongs to
# the invoking user again (links themselves, never followed). An interrupt (Ctrl-C) ends COMMAND, is held until
# DIR is given back, then goes on to the caller. Returns COMMAND's status, or 1 when it succeeded but DIR could
# not be given back.
as_root_then_reclaim() {
  local dir=$1 status=0 interrupted=0 caller_trap
  shift
  caller_trap=$(trap -p INT)
  trap 'interrupted=1' INT
  as_root "$@" || status=$?
  if [ "$(id -u)" -ne 0 ] && [ -e "$dir" ]; then
    if ! sudo -- chown -R -P -h "$(id -u):$(id -g)" -- "$dir"; then
      echo "as_root_then_reclaim: could not give $dir back to $(id -un)" >&2
      [ "$status" -ne 0 ] || status=1
    fi
  fi
  eval "${caller_trap:-trap - INT}"
  [ "$interrupted" -eq 0 ] || kill -INT $$
  return "$status"
}
