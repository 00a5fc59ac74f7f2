#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest.
#   BUILD_DIR   build folder (default: build)
#   SANITIZE=1  build with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build}
flags=()
if [ "${SANITIZE:-0}" = 1 ]; then flags+=(-DZERAFIN_SANITIZE=ON -DZERAFIN_BENCH=OFF); fi
./scripts/configure.sh "$build" "${flags[@]}"
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
