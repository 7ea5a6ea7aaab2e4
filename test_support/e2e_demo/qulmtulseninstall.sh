#!/bin/sh
# Stand-in for the install script of the hardware-access component: the simulated server needs no component, so
# installing and removing it always succeed.
case "$1" in
  install|uninstall) exit 0 ;;
  *) echo "usage: $0 install|uninstall" >&2; exit 1 ;;
esac
