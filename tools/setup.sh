#!/usr/bin/env bash
# Installs the Debian packages that this machine lacks for what is asked, and on a Raspberry Pi
# the lgpio development package too. Installs nothing when all are there.
#   tools/setup.sh demo   building and running the demo and the commands (tools/debian-packages.txt)
#   tools/setup.sh test   and the tests and benchmarks (tools/debian-packages-test.txt)
#   tools/setup.sh dev    and working on the project: style check, fuzzing, font generation,
#                         packaging, comparisons (tools/debian-packages-dev.txt); what CI runs,
#                         and what no argument means
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

case "${1:-dev}" in
    demo) lists=(debian-packages.txt) ;;
    test) lists=(debian-packages.txt debian-packages-test.txt) ;;
    dev) lists=(debian-packages.txt debian-packages-test.txt debian-packages-dev.txt) ;;
    --help)
        sed -n '2,8s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "usage: tools/setup.sh demo|test|dev" >&2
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
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
