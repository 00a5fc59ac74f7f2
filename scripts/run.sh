#!/usr/bin/env bash
# Sets up, builds and starts the program. Arguments are not used: the program
# reads only its environment (see README.md).
#   BUILD_DIR  build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The program and the stand-in probe tools it finds beside it.
cmake --build "$build" --target Zerafin zerafin_tools
exec "$build/shell/Zerafin"
