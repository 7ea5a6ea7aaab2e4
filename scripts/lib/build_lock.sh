# One user of build/ at a time in a clone: the demo (scripts/demo.sh) and the tests (scripts/test.sh) both configure
# and build there, and two builds in one folder at once undo each other's work. Source it.

# take_build_lock SCRIPT OTHERS: takes build/demo.lock on descriptor 9, held by this script's own process until it
# ends; held by another, says so in one line (SCRIPT: OTHERS is using build/...) and exits 1 at once rather than wait
# behind a build of unknown length. The caller runs the rest with descriptor 9 closed (`... 9>&-`; bash keeps its own
# copy close-on-exec), so that nothing a build or a run leaves running keeps later runs out.
take_build_lock() {
  mkdir -p build
  exec 9>> build/demo.lock
  if ! flock -n 9; then
    echo "$1: $2 is using build/ in this clone (it holds build/demo.lock): run it again once that one has ended" >&2
    exit 1
  fi
}
