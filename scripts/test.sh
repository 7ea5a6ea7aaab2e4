#!/usr/bin/env bash
# Installs what is missing, builds the project twice (with AddressSanitizer/UBSan, then plainly) and runs every
# test in both builds, then builds the tests of the threaded parts with ThreadSanitizer and runs them.
# Needs root or sudo: the black-box tests run the package in private namespaces. Run as another user, it builds
# as that user and only installing packages and running the tests go through sudo (scripts/lib/privilege.sh);
# each build folder is given back to the user after its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/privilege.sh
require_root_or_sudo test.sh "it installs packages and runs black-box tests in private namespaces"

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZPKG_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  as_root_then_reclaim "$dir" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE e2e
  # The end-to-end runs spend most of their minute waiting for the controller's device node the simulated server
  # lacks, not computing: run them side by side whatever the core count.
  as_root_then_reclaim "$dir" ctest --test-dir "$dir" --output-on-failure -j 6 -L e2e
}

echo "== tests under AddressSanitizer and UBSan"
run_suite build-asan -DZPKG_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
echo "== tests of the release build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only the test executables of the parts that run on several threads (labelled "threaded"): a third full build
# would not fit the CI's time.
echo "== tests of the threaded parts under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DZPKG_WERROR=ON -DZPKG_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs" --target zpkg_threaded_tests
as_root_then_reclaim build-tsan env TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded
