#!/usr/bin/env bash
# Builds everything and runs every test, then says what it did not test and why.
#   ./run-tests.sh             the normal build, in build/
#   ./run-tests.sh --sanitize  with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
cd "$(dirname "$0")"
. tools/progress.sh
tools/setup.sh test
dir=build
# EPD_DEMO_ONLY=OFF: a folder that ./run-demo.sh made for the demo alone gets everything.
flags=(-DEPD_DEMO_ONLY=OFF -DEPD_BUILD_TESTS=ON -DEPD_BUILD_BENCH=ON)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    flags+=(-DEPD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

# ctest's line for a test, shortened to fit 80 columns: the count, the result, the time and the
# name (cut in the middle when long), and so the names of those skipped; its "Start" lines
# left out.
test_line() {
    local re='^ *([0-9]+/[0-9]+) +Test +#[0-9]+: ([^ ]+) \.* *(\**[A-Za-z][A-Za-z ]*[a-z]) +([0-9.]+) sec$'
    local name
    case "$1" in
        *Start\ *[0-9]:\ *) return ;;
    esac
    local skipped=$'^\t *([0-9]+) - ([^ ]+) \\(Skipped\\)$'
    if [[ $1 =~ $skipped ]]; then
        name=${BASH_REMATCH[2]}
        ((${#name} <= 58)) || name="${name:0:28}...${name: -27}"
        printf -v shown '%9s  %s (Skipped)' "${BASH_REMATCH[1]}" "$name"
    elif [[ $1 =~ $re ]]; then
        name=${BASH_REMATCH[2]}
        ((${#name} <= 54)) || name="${name:0:26}...${name: -25}"
        printf -v shown '%7s %-7s %5s s  %s' "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]#\*\*\*}" \
            "${BASH_REMATCH[4]}" "$name"
    else
        shown=$1
    fi
}

echo "Configuring the build ($dir/)"
cmake -S . -B "$dir" -DEPD_BACKEND="${EPD_BACKEND:-auto}" "${flags[@]}" |
    progress configuring backend_line
echo "Building"
cmake --build "$dir" -j"$(nproc)" | progress building build_line
echo "Testing"
status=0
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" | progress testing test_line || status=$?
tools/skipped-tests.sh "$dir"
exit "$status"
