#!/usr/bin/env bash
# Builds everything and runs every test.
#   ./run-tests.sh             the normal build, in build/
#   ./run-tests.sh --sanitize  with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh test
dir=build
# EPD_DEMO_ONLY=OFF: a folder that ./run-demo.sh made for the demo alone gets everything.
flags=(-DEPD_DEMO_ONLY=OFF -DEPD_BUILD_TESTS=ON -DEPD_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    flags+=(-DEPD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" -DEPD_BACKEND="${EPD_BACKEND:-auto}" "${flags[@]}" | grep "EPD backend"
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
