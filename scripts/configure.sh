#!/usr/bin/env bash
# Configures the build folder the one way that scripts/run.sh and
# scripts/test.sh share, so that running one after the other rebuilds
# nothing. Extra arguments go to cmake.
#   scripts/configure.sh <build folder> [cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
shift
cmake -S . -B "$build" -G Ninja -DZERAFIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
