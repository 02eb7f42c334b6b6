#!/usr/bin/env bash
# Installs the Debian packages the build needs that this machine lacks, and on a Raspberry Pi the
# lgpio development package too. Installs nothing when all are there.
#   tools/debian-packages.txt      what building, testing and running need: everywhere
#   tools/debian-packages-dev.txt  what working on the project needs: everywhere but on a Pi
# EPD_DEV_PACKAGES=1 takes the second list on a Pi too, EPD_DEV_PACKAGES=0 leaves it out
# anywhere.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$here/debian-packages.txt")
pi=false
grep -qs 'Raspberry Pi' /proc/device-tree/model && pi=true
dev=${EPD_DEV_PACKAGES:-$([ "$pi" = true ] && echo 0 || echo 1)}
[ "$dev" = 1 ] && lists+=("$here/debian-packages-dev.txt")

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}")
if [ "$pi" = true ]; then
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
