#!/usr/bin/env bash
# Checks that the project builds and links unchanged against an installed lgpio, the way it
# does on a Raspberry Pi, on a machine that has none: the simulated board is built as a shared
# liblgpio.so with its lgpio.h into a scratch prefix, the commands that drive the panel are built
# with EPD_BACKEND=lgpio and CMAKE_PREFIX_PATH pointing there, and the demo and the doctor run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/prefix/include" "$work/prefix/lib"
cp "$top/sim/include/lgpio.h" "$work/prefix/include/"
g++ -std=c++20 -O1 -shared -fPIC -I"$top/sim/include" -I"$top/epd" \
    "$top"/sim/*.cpp -lpng -o "$work/prefix/lib/liblgpio.so"

cmake -S "$top" -B "$work/build" -DEPD_BACKEND=lgpio -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DEPD_BUILD_TESTS=OFF -DEPD_BUILD_BENCH=OFF | grep "EPD backend"
cmake --build "$work/build" --target epd-demo epd-show epd-doctor -j"$(nproc)" >/dev/null
for program in app/epd-demo tools/epd-show/epd-show tools/epd-doctor/epd-doctor; do
    if nm -C "$work/build/$program" | grep -q 'epdsim::'; then
        echo "$program carries the simulator although it was built against lgpio" >&2
        exit 1
    fi
done
(cd "$work" && LD_LIBRARY_PATH="$work/prefix/lib" EPD_SIM_DIR="$work/pictures" \
    "$work/build/app/epd-demo" && "$work/build/tools/epd-doctor/epd-doctor" >/dev/null)
echo "lgpio build: OK"
