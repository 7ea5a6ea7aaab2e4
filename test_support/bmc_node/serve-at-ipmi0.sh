#!/usr/bin/env bash
# For the set-up script of a namespace harness (test_support/zpkg-isolate --setup) that has made a private /dev:
# serves the simulated management controller at /dev/ipmi0 of that namespace.
#
#   serve-at-ipmi0.sh REAL_DEV SERVER CONTROLLER JOURNAL LOG HARNESS_PID
#
# REAL_DEV     the host's /dev, still reachable: its fuse node is bound into the private /dev only while the server
#              mounts the node, so the run never sees it
# SERVER       zpkg-bmc-node; CONTROLLER its set-up file (empty: the simulated controller's defaults); JOURNAL the
#              file its requests and answers are appended to; LOG the file its own complaints are (none: empty)
# HARNESS_PID  the harness's shell (the set-up script's $PPID): the node is served while it lives
# The server starts with an empty environment: it is no process of the run the harness starts.
set -eu
real_dev=$1 server=$2 controller=$3 journal=$4 log=$5 harness=$6
touch /dev/ipmi0 /dev/fuse
mount --bind "$real_dev/fuse" /dev/fuse
env -i "$server" --node /dev/ipmi0 ${controller:+--controller "$controller"} --journal "$journal" --log "$log" \
  --watch "$harness"
# The server holds the device open: detach the name alone.
umount -l /dev/fuse
rm /dev/fuse
