# Shared by scripts/demo.sh and the end-to-end test: runs the demo package and its device module against the
# simulated server made by make_demo.sh, each run in the isolated harness (private namespace, fresh /var/log,
# /opt and /tmp). Source it with DEMO_ROOT (the source tree) and DEMO_WORK (make_demo.sh's OUT_DIR) set.
#
# Each run NAME leaves DEMO_WORK/runs/NAME/: out (what the user saw, stdout and stderr), status (the exit status)
# and root/ (the namespace's /var/log, /opt and /tmp after the run: logs, message file, kept documents).
# Only the runs themselves are root's (through sudo when the caller is not root), and what they leave under
# DEMO_WORK is given back to the caller after each.
. "$DEMO_ROOT/scripts/lib/privilege.sh"
. "$DEMO_ROOT/scripts/lib/python3.sh"

# Stubs first on PATH and bound over the host's tools, so a run never reboots or reconfigures this machine: the
# service manager, power and init tools, udevadm and the kernel's module tools succeed without acting, and lsmod
# answers as a server whose IPMI driver and usb_storage are loaded (so no run loads or unloads a module). Each
# call is logged to DEMO_WORK/stubs/calls.log.
demo_write_stubs() {
  local dir="$DEMO_WORK/stubs" name
  rm -rf "$dir"; mkdir -p "$dir"
  local log='printf "%s" "$(basename "$0")" >> "'"$dir"'/calls.log"; printf " %s" "$@" >> "'"$dir"'/calls.log"; echo >> "'"$dir"'/calls.log"'
  for name in systemctl less reboot shutdown poweroff halt telinit init ipmitool modprobe rmmod insmod udevadm; do
    printf '#!/bin/sh\n%s\nexit 0\n' "$log" > "$dir/$name"
  done
  printf '#!/bin/sh\n%s\n%s\n' "$log" 'cat <<LSMOD
Module                  Size  Used by
ipmi_si                86016  0
ipmi_devintf           20480  0
ipmi_msghandler       122880  2 ipmi_devintf,ipmi_si
usb_storage            81920  0
LSMOD' > "$dir/lsmod"
  chmod 755 "$dir"/*
}

# The simulated server's own files, served inside the namespace before each run: a private /dev with only the
# usual character nodes (so no run reaches this machine's management controller, memory or drives) and the server's
# own management controller at /dev/ipmi0, its SMBIOS tables over /sys/firmware and its os-release; and udev rule
# folders of its own, empty, where the staging library and the update-control collector put their rule files for a
# run and remove them after it (on this machine they would replace and then delete files of the same names).
# The controller (test_support/bmc_node) is served for this namespace only, while the harness that runs this script
# lives; host/ipmi.log gathers every request it got and its answer, run after run, and host/bmc-node.log whatever
# its server itself had to say (nothing, as long as it works).
demo_write_host_setup() {
  local host="$DEMO_WORK/host"
  cat > "$host/setup.sh" <<SETUP
set -e
mkdir -p /tmp/realdev
mount --bind /dev /tmp/realdev
mount -t tmpfs -o mode=755 zpkg-dev /dev
for node in null zero full random urandom tty; do
  touch /dev/\$node
  mount --bind /tmp/realdev/\$node /dev/\$node
done
ln -s /proc/self/fd /dev/fd
bash "$host/serve-at-ipmi0.sh" /tmp/realdev "$host/zpkg-bmc-node" "$host/controller.txt" \\
  "$host/ipmi.log" "$host/bmc-node.log" \$PPID
umount /tmp/realdev
rmdir /tmp/realdev
mount -t tmpfs -o mode=755 zpkg-firmware /sys/firmware
mkdir -p /sys/firmware/dmi/tables
cp "$host/smbios/sysfs/smbios_entry_point" "$host/smbios/sysfs/DMI" /sys/firmware/dmi/tables/
mount --bind "$host/os-release" /etc/os-release
for rules in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do
  if [ -d "\$rules" ]; then mount -t tmpfs -o mode=755 zpkg-udev-rules "\$rules"; fi
done
SETUP
}

# Before the first run, after make_demo.sh.
demo_prepare() {
  demo_write_stubs
  demo_write_host_setup
}

# demo_run_package NAME ARG...: PKG.BIN with the arguments, as root in the package's folder.
demo_run_package() {
  local name=$1; shift
  demo_run_executable "$name" "$DEMO_WORK" ./PKG.BIN "$@"
}

# demo_run_executable NAME FOLDER EXECUTABLE ARG...: the executable (a package) with the arguments, as root in FOLDER,
# which lies under DEMO_WORK (kept at its own path in the namespace, also when it lies under /tmp).
demo_run_executable() {
  demo_new_run "$1"
  demo_run_isolated "$@" > "$DEMO_WORK/runs/$1/out" 2>&1
}

# demo_run_live NAME FOLDER EXECUTABLE ARG...: as demo_run_executable, on the caller's own standard input, output and
# error (a terminal stays the executable's terminal): what it prints shows as it comes and its questions can be
# answered; nothing is kept in runs/NAME/out.
demo_run_live() {
  demo_new_run "$1"
  demo_run_isolated "$@"
}

demo_new_run() { rm -rf "$DEMO_WORK/runs/$1"; mkdir -p "$DEMO_WORK/runs/$1/root"; }

demo_run_isolated() {  # NAME FOLDER EXECUTABLE ARG...
  local name=$1 folder=$2; shift 2
  local run="$DEMO_WORK/runs/$name"
  set +e
  as_root_then_reclaim "$DEMO_WORK" env HOLLIN_SIM_SCENARIO="$DEMO_WORK/scenario" \
    "$DEMO_ROOT/test_support/zpkg-isolate" --keep "$DEMO_WORK" --stubs "$DEMO_WORK/stubs" \
    --setup "$DEMO_WORK/host/setup.sh" --collect "$run/root" --cwd "$folder" \
    -- "$@"
  echo $? > "$run/status"
  set -e
}

# demo_run_module NAME ARG...: the package's device module on its own, laid out as the package extracts it (the
# 64-bit module files moved up beside package.xml), in the extraction folder as the package starts it.
demo_run_module() {
  local name=$1; shift
  local run="$DEMO_WORK/runs/$name"
  rm -rf "$run"; mkdir -p "$run/root" "$run/extract"
  unzip -q "$DEMO_WORK/PKG.BIN" -d "$run/extract" 2> /dev/null || true  # it warns about the executable in front
  (cd "$run/extract" && mv l64/* . && rmdir l64 && chmod +x Drivesmith qulmtulseninstall.sh)
  set +e
  as_root_then_reclaim "$DEMO_WORK" env HOLLIN_SIM_SCENARIO="$DEMO_WORK/scenario" LD_LIBRARY_PATH="$run/extract" \
    "$DEMO_ROOT/test_support/zpkg-isolate" --keep "$DEMO_WORK" --stubs "$DEMO_WORK/stubs" --setup "$DEMO_WORK/host/setup.sh" \
    --collect "$run/root" --cwd "$run/extract" \
    -- ./Drivesmith "$@" > "$run/out" 2>&1
  echo $? > "$run/status"
  set -e
}

# demo_run_inventory NAME: the drives the device module lists, into runs/NAME/extract/inv.xml.
demo_run_inventory() { demo_run_module "$1" -i -o inv.xml; }

demo_status() { cat "$DEMO_WORK/runs/$1/status"; }
