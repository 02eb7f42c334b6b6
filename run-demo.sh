#!/usr/bin/env bash
# Builds the demo and runs it: on the panel where lgpio is installed, on the simulated board
# and panel everywhere else, which leave a picture of every refresh in epd-sim/.
set -euo pipefail
cd "$(dirname "$0")"
. tools/progress.sh
tools/setup.sh demo
# On a new build folder, the demo alone and what it links (EPD_DEMO_ONLY): only a compiler,
# CMake and libpng are needed. ./run-tests.sh turns the rest on in the same folder.
flags=()
[ -f build/CMakeCache.txt ] || flags=(-DEPD_DEMO_ONLY=ON)
echo "Configuring the build (build/)"
cmake -S . -B build -DEPD_BACKEND="${EPD_BACKEND:-auto}" "${flags[@]}" |
    progress configuring backend_line
echo "Building the demo"
cmake --build build --target epd-demo -j"$(nproc)" | progress building build_line
echo "Running the demo"
status=0
build/app/epd-demo || status=$?
if grep -qs 'EPD_BACKEND_SIM:INTERNAL=ON' build/CMakeCache.txt; then
    echo "Pictures of the simulated panel: $(pwd)/${EPD_SIM_DIR:-epd-sim}/"
fi
exit "$status"
