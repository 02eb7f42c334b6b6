#!/usr/bin/env bash
# Installs the Debian packages that this machine lacks for what is asked, and on a Raspberry Pi
# the lgpio development package too. Installs nothing when all are there.
#   tools/setup.sh demo     building and running the demo alone (tools/debian-packages-demo.txt)
#   tools/setup.sh commands and the commands and libraries (tools/debian-packages.txt)
#   tools/setup.sh test     and the tests and benchmarks (tools/debian-packages-test.txt)
#   tools/setup.sh dev    and working on the project: style check, fuzzing, font generation,
#                         packaging, comparisons (tools/debian-packages-dev.txt); what CI runs,
#                         and what no argument means
# Without recommended packages; no service of a package it installs is started, or left
# enabled; a service that was there before is left as it was.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/progress.sh
. "$here/progress.sh"

case "${1:-dev}" in
    demo) lists=(debian-packages-demo.txt) ;;
    commands) lists=(debian-packages-demo.txt debian-packages.txt) ;;
    test) lists=(debian-packages-demo.txt debian-packages.txt debian-packages-test.txt) ;;
    dev) lists=(debian-packages-demo.txt debian-packages.txt debian-packages-test.txt
                debian-packages-dev.txt) ;;
    --help)
        sed -n '2,11s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "usage: tools/setup.sh demo|commands|test|dev" >&2
        exit 2
        ;;
esac

mapfile -t wanted < <(cd "$here" && sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}" |
    awk '!seen[$0]++')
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

echo "Installing: ${missing[*]}" | fold -s -w 77 | sed 's/ *$//; 1!s/^/  /'
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt=(apt-get -o DPkg::Lock::Timeout=900)

# The services enabled now, systemd's and the init scripts': what is enabled after the install
# and not before was enabled by the packages as they were set up, and is disabled again.
enabled() {
    find /etc/systemd/system -type l \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null
    ls -d /etc/rc[2-5S].d/S* 2>/dev/null
    return 0
}
before=$(enabled | sort)

# No service starts while the packages are set up: Debian's scripts ask policy-rc.d, and 101 is
# "not allowed". A policy-rc.d already there is the machine's own (a container's, usually the
# same refusal) and is kept.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# tools/setup.sh of epaper29, while it installs: no service starts.\nexit 101\n' |
        "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

# What apt-get says that is worth a line: a package fetched, a package set up.
apt_line() {
    local f
    read -ra f <<<"$1"
    case "${f[0]:-}" in
        Get:*) shown="  fetched ${f[4]%%:*}" ;;
        Setting) [ "${f[1]:-}" = up ] && shown="  set up ${f[2]%%:*}" ;;
    esac
}
# What the packages' scripts say where no init system runs (a chroot, a container) and no
# service may start: that they could not reach one, that they started nothing, and the links
# that enable their services (which are undone below). The rest of standard error is shown.
quiet_scripts() {
    grep --line-buffered -v -e 'could not determine current runlevel' \
        -e 'policy-rc.d denied execution of' -e '/run/dbus/system_bus_socket' \
        -e 'System has not been booted with systemd' -e 'Failed to connect to bus' \
        -e '^Created symlink /etc/systemd/' \
        -e '^debconf: delaying package configuration, since apt-utils is not installed' >&2 ||
        true
}

echo "Updating the package lists"
"${sudo[@]}" "${apt[@]}" update -qq 2> >(quiet_scripts) | progress "updating the package lists"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y -q --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${missing[@]}" 2> >(quiet_scripts) | progress installing apt_line

# A package set up enables its services: the user did not ask for them (a broker and the
# init system's own that came with the tests), so they are disabled again, as `systemctl disable`
# and `update-rc.d disable` do; a service enabled before is left so.
declare -A disabled=()
while IFS= read -r link; do
    case "$link" in
        /etc/rc*)
            script=${link##*/}
            script=${script:3}
            [ -z "${disabled[$script]:-}" ] || continue # one script, several runlevels
            disabled[$script]=1
            echo "  not enabled: /etc/init.d/$script"
            "${sudo[@]}" update-rc.d "$script" disable
            ;;
        *)
            [ -L "$link" ] || continue # gone with an init script's
            echo "  not enabled: ${link#/etc/systemd/system/}"
            "${sudo[@]}" rm "$link"
            ;;
    esac
done < <(comm -13 <(echo "$before") <(enabled | sort))
