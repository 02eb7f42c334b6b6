# Sourced by tools/check-debian13.sh and tools/check-arm64.sh: a Debian system made by
# debootstrap, kept under $EPD_CI_CACHE (/var/cache/epaper29-ci) between runs, and commands run
# in a throwaway copy of it. Needs root, debootstrap and a kernel with overlayfs.
#
# Each run sees the kept system through an overlay whose upper layer is deleted afterwards, in a
# mount and PID namespace of its own: its mounts (the overlay, /proc, /dev) and every process it
# started (a broker, a browser, a server a failing test left) end with it, even when the run is
# killed; the trap removes the upper layer. The kept system is made again when what went into
# it changes: its folder is $cache/NAME/KEY, the key a hash of the recipe and the lists.

cache=${EPD_CI_CACHE:-/var/cache/epaper29-ci}
mirror=${EPD_DEBIAN_MIRROR:-http://deb.debian.org/debian}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A run's upper layer is run.PID: what a killed run left is removed by the next one.
mkdir -p "$cache"
for left in "$cache"/run.*; do
    [ -e "$left" ] || continue
    kill -0 "${left##*.}" 2>/dev/null || rm -rf "$left"
done
trap 'rm -rf "$cache/run.$$"' EXIT

# A key for what makes a kept system: the text given (the recipe) and the files named.
recipe_key() {
    local text=$1
    shift
    { printf '%s\n' "$text"; (cd "$top" && cat "$@"); } | sha256sum | cut -c1-16
}

# Runs a shell script in the system at `root`, with the project's clone copied to
# /root/epaper29: its .git and its work tree's tracked and new files as they are, without the
# files git ignores (build folders).
#   in_root ROOT keep|overlay [arm64] SCRIPT
# keep: changes stay in ROOT (making a kept system); overlay: they are dropped. arm64: arm64
# programs run under the system's qemu-aarch64, registered with binfmt_misc in a user namespace
# of the run's own (the machine's binfmt_misc is left as it was), root in it mapped to ours.
in_root() {
    local root=$1 mode=$2 userns=() arm64=no
    shift 2
    if [ "$1" = arm64 ]; then
        userns=(--user --map-root-user)
        arm64=yes
        shift
    fi
    local script=$1 scratch="$cache/run.$$"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    local status=0
    unshare "${userns[@]}" --mount --pid --fork --kill-child --propagation private \
        bash -euo pipefail -c '
        root=$1 mode=$2 scratch=$3 top=$4 script=$5 arm64=$6
        if [ "$mode" = overlay ]; then
            mkdir -p "$scratch/upper" "$scratch/work" "$scratch/merged"
            mount -t overlay overlay \
                -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/merged"
            root=$scratch/merged
        fi
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
        mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
        cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
        mkdir -p "$root/root/epaper29"
        (cd "$top" && { git ls-files -z --cached --others --exclude-standard; printf ".git\0"; } |
            tar --null --ignore-failed-read -T - -cf - 2>/dev/null) |
            tar -C "$root/root/epaper29" -xf -
        printf "%s\n" "$script" >"$root/root/epaper29.run"
        if [ "$arm64" = yes ]; then
            # The ELF header of a 64-bit little-endian arm64 program; F: the emulator is
            # opened now, from outside the system.
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
            printf "%s" ":epd-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$root/usr/bin/qemu-aarch64:F" \
                >/proc/sys/fs/binfmt_misc/register
        fi
        exec chroot "$root" /usr/bin/env -i \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            bash -euo pipefail -c "cd /root/epaper29 && . /root/epaper29.run"
    ' in_root "$root" "$mode" "$scratch" "$top" "$script" "$arm64" || status=$?
    rm -rf "$scratch"
    return $status
}

# Makes the kept system `name` of Debian `suite` (in $cache/NAME/KEY) if it is not there, running
# the shell script `prepare` in it, and drops that name's older ones; sets `root` to its folder.
# Its lock is then held, shared, until the calling script ends: a run that needs another system
# waits for the runs still using the old one before it deletes it.
kept_root() {
    local name=$1 suite=$2 key=$3 prepare=$4
    local dir="$cache/$name"
    local new="$dir/new" log="$dir/log"
    root="$dir/$key"
    mkdir -p "$dir"
    local lock
    exec {lock}>"$dir/lock"
    flock -s "$lock"
    [ -e "$root/.made" ] || flock "$lock"
    if [ ! -e "$root/.made" ]; then
        echo "Making the $name system (debootstrap $suite, then its packages) in $root" >&2
        rm -rf "$new"
        if ! debootstrap --variant=minbase "$suite" "$new" "$mirror" >"$log" 2>&1; then
            echo "debootstrap $suite failed; the end of its log ($log):" >&2
            tail -n 20 "$log" >&2
            rm -rf "$new"
            return 1
        fi
        printf '%s\n' "deb $mirror $suite main" "deb $mirror $suite-updates main" \
            "deb http://deb.debian.org/debian-security $suite-security main" \
            >"$new/etc/apt/sources.list"
        if ! in_root "$new" keep "$prepare" >>"$log" 2>&1; then
            echo "preparing the $name system failed; the end of its log ($log):" >&2
            tail -n 30 "$log" >&2
            rm -rf "$new"
            return 1
        fi
        rm -rf "$new/root/epaper29" "$new/root/epaper29.run"
        touch "$new/.made"
        find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name new -exec rm -rf {} +
        mv "$new" "$root"
    fi
    flock -s "$lock"
}
