#!/bin/bash
# The controller's end of the USB link on the namespace benches, made to follow the simulated controller's state:
#   controller_link.sh <on|off> <controller address>
# On "on", a veth pair whose host end is "orlix" (the kernel announces it as a new link) and whose other end,
# "bmc0", lives in the controller's namespace (its holder's pid in /tmp/bench/peer.pid) with the controller's
# address. "off" leaves the link as it is, as the controller's USB gadget does until the host lets go of it.
peer=$(cat /tmp/bench/peer.pid)
[ "$1" = on ] || exit 0
if ! ip link show orlix >/dev/null 2>&1; then
  ip link add orlix type veth peer name bmc0 || exit 1
  ip link set bmc0 netns "$peer" || exit 1
fi
case "$2" in
  *:*) nsenter -t "$peer" -n sh -c "ip addr flush dev bmc0; ip -6 addr add $2/64 dev bmc0 nodad" ;;
  *)   nsenter -t "$peer" -n sh -c "ip addr flush dev bmc0; ip addr add $2/24 dev bmc0" ;;
esac
nsenter -t "$peer" -n sh -c "ip link set bmc0 up; ip link set lo up"
