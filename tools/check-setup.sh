#!/usr/bin/env bash
# Runs the set-up as a new user would, in fresh Debian roots (debootstrap --variant=minbase,
# from Debian's mirror; needs root and debootstrap), and checks that it leaves the services as
# it found them and says what it does as it does it:
#   - in a bare root, and in one where the user had installed Mosquitto and left it enabled;
#   - no service of the root is enabled afterwards that was not before, none was started (no
#     process left running in the root), and the user's Mosquitto is still enabled;
#   - no stretch of the output is silent for more than 10 s; the longest is printed.
#   tools/check-setup.sh [--suite S] [--step STEP]
#     --suite   the Debian release (bookworm unless given)
#     --step    what runs in the bare root: test (tools/setup.sh test, the default), demo
#               (./run-demo.sh) or tests (./run-tests.sh: the set-up, the build and every test)
# The roots are made under EPD_SETUP_ROOTS (/var/tmp/epaper29-setup-roots), the base system
# once and kept; EPD_DEBIAN_MIRROR names another mirror. By hand: it takes minutes, and
# ./run-tests.sh in a root much longer (docs/developing.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
step=test
until=''
while [ $# -gt 0 ]; do
    case "$1" in
        --suite) suite=${2:?}; shift 2 ;;
        --step) step=${2:?}; shift 2 ;;
        --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "usage: tools/check-setup.sh [--suite S] [--step test|demo|tests]" >&2; exit 2 ;;
    esac
done
case "$step" in
    test) command="tools/setup.sh test" ;;
    # The demo's own run is the program, not the set-up: its stages are shown on a terminal
    # alone, and its 15 s on the simulated panel are nearly all pauses.
    demo) command="./run-demo.sh" until='^Running the demo$' ;;
    tests) command="./run-tests.sh" ;;
    *) echo "check-setup: --step is test, demo or tests" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "check-setup: needs root (debootstrap, chroot)" >&2; exit 2; }
roots=${EPD_SETUP_ROOTS:-/var/tmp/epaper29-setup-roots}
mirror=${EPD_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$roots"
base=$roots/base-$suite
made=()
cleanup() {
    local dir
    for dir in "${made[@]}"; do
        # Nothing stays mounted once the namespace of the run has gone; umount in case.
        if grep -qs " $dir[ /]" /proc/mounts; then
            umount -R "$dir" 2>/dev/null || true
        fi
        rm -rf --one-file-system "$dir"
    done
}
# EPD_SETUP_KEEP=1 keeps the roots to look into.
[ "${EPD_SETUP_KEEP:-}" = 1 ] || trap cleanup EXIT

if [ ! -x "$base/usr/bin/apt-get" ]; then
    echo "check-setup: the base system ($suite, minbase) in $base"
    rm -rf "$base"
    debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$roots/debootstrap-$suite.log" 2>&1 ||
        { tail -n 20 "$roots/debootstrap-$suite.log"; exit 1; }
fi

# A fresh copy of the base system with the project's files (no .git, no build folders).
new_root() {
    local dir=$roots/$1-$suite-$$
    made+=("$dir")
    cp -a "$base" "$dir"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    # What Debian's installer writes, and debootstrap does not.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
    mkdir -p "$dir/src"
    tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=./epd-sim -cf - . |
        tar -C "$dir/src" -xf -
    echo "$dir"
}

# Runs the shell command $2 in the root $1, in a mount namespace of its own (so its mounts go
# with it), with nothing in the environment but PATH and HOME; the output goes to standard
# output, each line as it comes.
in_root() {
    unshare --mount --propagation private bash -c '
        set -e
        # The root a mount of its own, as on a machine: what runs in it may make namespaces.
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root /bin/bash -c "cd /src && $2" 2>&1' in_root "$1" "$2"
}

# The services enabled in the root $1: systemd's links and the init scripts' start links.
enabled() {
    (cd "$1" && find etc/systemd/system -type l 2>/dev/null; ls -d etc/rc?.d/S* 2>/dev/null) |
        sort || true
}

# Processes whose root is $1: a service started in it, or anything else left behind.
left_running() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline")"
    done
    return 0
}

# Reads the output of a run, shows it, keeps it in $1 and says how long the longest silence
# was and what came after it ($2 seconds at most, else it fails), up to a line that matches
# $until, if one is given.
timed() {
    local log=$1 limit=$2 start now last longest=0 after='' gap line counting=1
    start=${EPOCHREALTIME/./}
    last=$start
    while IFS= read -r line; do
        now=${EPOCHREALTIME/./}
        gap=$((now - last))
        if ((counting && gap > longest)); then longest=$gap; after=$line; fi
        [ -z "$until" ] || [[ ! $line =~ $until ]] || counting=0
        last=$now
        printf '%s\n' "$line" | tee -a "$log"
    done
    now=${EPOCHREALTIME/./}
    if ((counting && now - last > longest)); then longest=$((now - last)); after="(the end)"; fi
    printf 'check-setup: %d.%d s in all; longest silence %d.%d s, before: %s\n' \
        $(((now - start) / 1000000)) $(((now - start) / 100000 % 10)) \
        $((longest / 1000000)) $((longest / 100000 % 10)) "$after"
    ((longest <= limit * 1000000))
}

failed=0
fail() { echo "check-setup: FAILED: $*"; failed=1; }

check_run() {
    local dir=$1 command=$2 name=$3 before after running status
    before=$(enabled "$dir")
    echo "check-setup: $name: $command"
    set +e
    in_root "$dir" "$command" | timed "$dir.log" 10
    status=("${PIPESTATUS[@]}")
    set -e
    if [ "${status[0]}" -ne 0 ]; then
        fail "$name: $command ended with status ${status[0]}"
    elif [ "${status[1]}" -ne 0 ]; then
        fail "$name: silent for more than 10 s"
    fi
    after=$(enabled "$dir")
    if [ "$before" != "$after" ]; then
        fail "$name: services enabled or disabled by the set-up:"
        diff <(echo "$before") <(echo "$after") | sed -n 's/^[<>] /  /p'
    fi
    running=$(left_running "$dir")
    [ -z "$running" ] || { fail "$name: left running in the root:"; echo "$running"; }
    echo "check-setup: $name: packages installed: $(chroot "$dir" dpkg-query -W -f='${db:Status-Status}\n' | grep -cx installed)"
}

bare=$(new_root bare)
check_run "$bare" "$command" "bare root"

# A machine where the user has Mosquitto, enabled (as Debian's package leaves it): the set-up
# leaves it so. Installed with a refusal of its own, so that it does not start here.
user=$(new_root mosquitto)
printf '#!/bin/sh\nexit 101\n' >"$user/usr/sbin/policy-rc.d"
chmod 755 "$user/usr/sbin/policy-rc.d"
in_root "$user" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends mosquitto >/dev/null" >/dev/null
rm "$user/usr/sbin/policy-rc.d"
had=$(enabled "$user" | grep mosquitto || true)
[ -n "$had" ] || fail "Mosquitto's package did not enable it: nothing to keep"
until=""
check_run "$user" "tools/setup.sh test" "root with Mosquitto enabled"
[ "$(enabled "$user" | grep mosquitto || true)" = "$had" ] ||
    fail "the user's Mosquitto is no longer enabled"
[ ! -e "$user/usr/sbin/policy-rc.d" ] || fail "the set-up left its policy-rc.d behind"

[ "$failed" -eq 0 ] && echo "check-setup: passed"
exit "$failed"
