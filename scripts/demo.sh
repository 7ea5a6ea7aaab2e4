#!/usr/bin/env bash
# Installs what is missing, builds everything, packs a demo package with parcelon-pack and runs its help, then the
# device module's inventory, in a private namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PATH "$0" "$@"
fi

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

# A package is Parcelon with its payload appended; without one it refuses to run (its space check finds no payload).
echo "== packing build/demo-package/PKG.BIN: Parcelon + a small payload (parcelon-pack)"
rm -rf build/demo build/demo-payload build/demo-package
mkdir -p build/demo build/demo-payload/l64 build/demo-package
printf 'Version 0.0 (demo package)\n' > build/demo-payload/Version.txt
cp build/bin/Drivesmith build/demo-payload/l64/
./build/bin/parcelon-pack build/bin/Parcelon build/demo-payload build/demo-package/PKG.BIN
unzip -l build/demo-package/PKG.BIN

echo "== PKG.BIN -h (in a private namespace with its own /var/log, /opt and /tmp)"
set +e
./test_support/zpkg-isolate --keep "$PWD/build" --collect "$PWD/build/demo" --cwd "$PWD/build/demo-package" -- ./PKG.BIN -h
status=$?
set -e
echo "== exit status $status; the run's logs are under build/demo/var/log/zorv/updatepackage/log/"

# The device module on its own, as the package lays it out: Drivesmith beside libhollin.so. The inventory only
# reads the drives (identify and log pages); on a machine without NVMe drives the document is empty.
echo "== Drivesmith -i -o inv.xml (inventory of this machine's processor-attached NVMe drives, same isolation)"
rm -rf build/demo-drivesmith
mkdir -p build/demo-drivesmith
cp build/bin/Drivesmith build/bin/libhollin.so build/demo-drivesmith/
set +e
./test_support/zpkg-isolate --keep "$PWD/build" --cwd "$PWD/build/demo-drivesmith" -- ./Drivesmith -i -o inv.xml
status=$?
set -e
echo "== exit status $status; build/demo-drivesmith/inv.xml:"
cat build/demo-drivesmith/inv.xml
echo
