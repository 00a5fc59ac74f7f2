#!/usr/bin/env bash
# Sets up, builds and starts the program. Arguments are not used: the program
# reads only its environment (see README.md).
#   BUILD_DIR  build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build}
./scripts/configure.sh "$build"
# The program and the stand-in probe tools it finds beside it.
cmake --build "$build" --target Zerafin zerafin_tools
exec "$build/shell/Zerafin"
