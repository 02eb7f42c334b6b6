#!/usr/bin/env bash
# The C and C++ tests on 64-bit Arm, the processor of a Raspberry Pi 3, 4 or 5: the project
# cross-built in a Debian 13 (trixie) system made by debootstrap, with Debian's
# crossbuild-essential-arm64 and the libraries' arm64 packages (multiarch), and every test
# program run under qemu-user. Python and the browser are not in it (the Python module is left
# out; the browser tests say so and skip): those run in tools/check-debian13.sh. The system is
# kept under /var/cache/epaper29-ci and made again when a package list changes; each run works in
# a throwaway copy. Needs root, debootstrap, overlayfs and user namespaces.
#   tools/check-arm64.sh            build and run the tests
#   tools/check-arm64.sh -- CMD...  run CMD in the tree instead
set -euo pipefail
. "$(dirname "$0")/debian-root.sh"

lists=(tools/debian-packages-demo.txt tools/debian-packages.txt tools/debian-packages-test.txt)
# The tools are the machine's own and the libraries arm64's: a -dev package of the lists is taken
# for arm64 unless it is the same for every processor (headers alone), Python's and the
# browser's packages and Google Benchmark (no benchmarks are built) are left out.
prepare='
dpkg --add-architecture arm64
apt-get update -qq
packages=(crossbuild-essential-arm64 qemu-user git)
for p in $(sed -e "s/#.*//" tools/debian-packages-demo.txt tools/debian-packages.txt \
               tools/debian-packages-test.txt); do
    case $p in
        g++ | python3* | pybind11-dev | chromium* | libbenchmark-dev) ;;
        *-dev)
            if apt-cache show --no-all-versions "$p" | grep -q "^Architecture: all"; then
                packages+=("$p")
            else
                packages+=("$p:arm64")
            fi
            ;;
        *) packages+=("$p") ;;
    esac
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
'
key=$(recipe_key "trixie minbase, arm64 cross$prepare" "${lists[@]}")
kept_root debian13-arm64 trixie "$key" "$prepare"

command='
cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DEPD_BUILD_TESTS=ON -DEPD_BUILD_BENCH=OFF -DEPD_PYTHON=OFF | grep "EPD backend"
cmake --build build-arm64 -j"$(nproc)"
# An ELF header whose machine field (at byte 18) is arm64'"'"'s, 0xb7.
[ "$(od -An -j18 -N2 -tx2 build-arm64/tools/epd-convert/epd-convert | tr -d " ")" = 00b7 ] ||
    { echo "epd-convert was not built for arm64" >&2; exit 1; }
ctest --test-dir build-arm64 --output-on-failure -j"$(nproc)"
tools/skipped-tests.sh build-arm64
'
label="the arm64 build or its tests"
if [ "${1:-}" = "--" ]; then
    shift
    command=$(printf '%q ' "$@")
    label=$command
fi
echo "arm64 on Debian 13 ($(cat "$root/etc/debian_version")), under qemu-user"
if ! in_root "$root" overlay arm64 "$command"; then
    echo "tools/check-arm64.sh: $label failed (the output above says where)" >&2
    exit 1
fi
