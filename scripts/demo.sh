#!/usr/bin/env bash
# Installs what is missing, builds the package, its device module and the NVMe library over a simulated server,
# packs a demo package with parcelon-pack and runs it silently (-q) against three simulated NVMe drives, in a
# private namespace, then prints a summary: the drives found, their firmware revision before and after, the
# update result of each and where the logs and documents are. Exits with the package's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    echo "demo.sh: needs root (it installs packages and runs the package in a private namespace): run it as root, or install sudo" >&2
    exit 1
  fi
  exec sudo --preserve-env=PATH "$0" "$@"
fi

./scripts/install-deps.sh
# The same build folder and options as scripts/test.sh, so neither command undoes the other's build.
cmake -S . -B build -G Ninja -DZPKG_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target Parcelon Drivesmith hollin_sim parcelon-pack

DEMO_ROOT=$PWD
DEMO_WORK=$PWD/build/demo
. test_support/e2e_demo/demo_lib.sh

echo "== packing build/demo/PKG.BIN: Parcelon + payload (Drivesmith, libhollin.so on the simulated server, package.xml,"
echo "   PIEConfig.xml, release notes, version text, firmware image 2.0.0)"
test_support/e2e_demo/make_demo.sh build/bin "$DEMO_WORK"
demo_prepare
unzip -l "$DEMO_WORK/PKG.BIN" 2> /dev/null | tail -n +2

echo "== the simulated server's drives, as the package's device module lists them (Drivesmith -i)"
demo_run_inventory before
cat "$DEMO_WORK/runs/before/extract/inv.xml"; echo

echo "== ./PKG.BIN -q (silent update, in a private namespace with its own /var/log, /opt and /tmp; about a minute:"
echo "   the package waits for the management controller's device node, which the simulated server does not have)"
demo_run_package update -q
cat "$DEMO_WORK/runs/update/out"
status=$(demo_status update)
echo "== exit status $status"

demo_run_inventory after
echo "== summary"
python3 test_support/e2e_demo/summary.py "$DEMO_WORK" before after update
exit "$status"
