#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the package executable's help in a private namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PATH "$0" "$@"
fi

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

echo "== Parcelon -h (in a private namespace with its own /var/log, /opt and /tmp)"
mkdir -p build/demo
set +e
./test_support/zpkg-isolate --keep "$PWD/build" --collect "$PWD/build/demo" -- ./build/bin/Parcelon -h
status=$?
set -e
echo "== exit status $status; the run's logs are under build/demo/var/log/zorv/updatepackage/log/"
