#!/usr/bin/env bash
# Checks that the project builds and links unchanged against an installed lgpio, the way it
# does on a Raspberry Pi, on a machine that has none: the simulated board is built as a shared
# liblgpio.so with its lgpio.h into a scratch prefix, the commands that drive the panel are built
# with EPD_BACKEND=lgpio and CMAKE_PREFIX_PATH pointing there, and the demo and the doctor run.
# The lgpio board test is built there too: off a Raspberry Pi it must skip every case rather
# than pass, and told to run anyway it plays the table through the installed library.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/prefix/include" "$work/prefix/lib"
cp "$top/sim/include/lgpio.h" "$work/prefix/include/"
g++ -std=c++20 -O1 -shared -fPIC -I"$top/sim/include" -I"$top/epd/panel" \
    "$top"/sim/*.cpp -lpng -o "$work/prefix/lib/liblgpio.so"

cmake -S "$top" -B "$work/build" -DEPD_BACKEND=lgpio -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DEPD_BUILD_BENCH=OFF | grep "EPD backend"
cmake --build "$work/build" --target epd-demo epd-show epd-doctor lgpio_board_test \
      -j"$(nproc)" >/dev/null
for program in app/epd-demo tools/epd-show/epd-show tools/epd-doctor/epd-doctor \
               tests/board/lgpio_board_test; do
    if nm -C "$work/build/$program" | grep -q 'epdsim::'; then
        echo "$program carries the simulator although it was built against lgpio" >&2
        exit 1
    fi
done
# On a simulated board of their own (EPD_SIM_RUN_DIR), so that a simulated program running
# elsewhere on this machine, holding the shared board's lines, does not fail the check.
(cd "$work" && export LD_LIBRARY_PATH="$work/prefix/lib" EPD_SIM_RUN_DIR="$work/run" &&
    EPD_SIM_DIR="$work/pictures" "$work/build/app/epd-demo" >/dev/null &&
    "$work/build/tools/epd-doctor/epd-doctor" >/dev/null)
board_test="$work/build/tests/board/lgpio_board_test"
if [ ! -e /proc/device-tree/model ] || ! grep -q "Raspberry Pi" /proc/device-tree/model; then
    out=$(LD_LIBRARY_PATH="$work/prefix/lib" EPD_SIM_RUN_DIR="$work/run" "$board_test")
    if ! grep -q "PASSED  \] 0 tests" <<<"$out"; then
        echo "the board test passed cases off a Raspberry Pi:" >&2
        echo "$out" >&2
        exit 1
    fi
fi
LD_LIBRARY_PATH="$work/prefix/lib" EPD_BOARD_TEST=anywhere EPD_SIM_DIR= \
    EPD_SIM_RUN_DIR="$work/run" "$board_test" >"$work/board.log" || {
    cat "$work/board.log" >&2
    exit 1
}
echo "lgpio build: OK"
