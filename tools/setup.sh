#!/usr/bin/env bash
# Installs the Debian packages that this machine lacks for what is asked, and on a Raspberry Pi
# the lgpio development package too. Installs nothing when all are there.
#   tools/setup.sh demo     building and running the demo alone (tools/debian-packages-demo.txt)
#   tools/setup.sh commands and the commands and libraries (tools/debian-packages.txt)
#   tools/setup.sh test     and the tests and benchmarks (tools/debian-packages-test.txt)
#   tools/setup.sh dev    and working on the project: style check, fuzzing, font generation,
#                         packaging, comparisons (tools/debian-packages-dev.txt); what CI runs,
#                         and what no argument means
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

case "${1:-dev}" in
    demo) lists=(debian-packages-demo.txt) ;;
    commands) lists=(debian-packages-demo.txt debian-packages.txt) ;;
    test) lists=(debian-packages-demo.txt debian-packages.txt debian-packages-test.txt) ;;
    dev) lists=(debian-packages-demo.txt debian-packages.txt debian-packages-test.txt
                debian-packages-dev.txt) ;;
    --help)
        sed -n '2,9s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "usage: tools/setup.sh demo|commands|test|dev" >&2
        exit 2
        ;;
esac

mapfile -t wanted < <(cd "$here" && sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}")
if grep -qs 'Raspberry Pi' /proc/device-tree/model; then
    wanted+=(liblgpio-dev)
fi

missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Updating the package lists"
"${sudo[@]}" apt-get update -qq
# The demo takes no recommended packages: only what building it needs, for the first picture
# soonest. One line a package as it is fetched and as it is set up: a long install shows its
# progress.
recommends=()
[ "${1:-dev}" = demo ] && recommends=(--no-install-recommends)
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${recommends[@]}" \
    -o Dpkg::Use-Pty=0 "${missing[@]}" |
    awk '/^Get:/ { print "  fetched " $5; fflush() } /^Setting up/ { print "  set up " $3; fflush() }'
