#!/usr/bin/env bash
# The service's systemd unit as `cmake --install` puts it under a prefix (/usr as the Debian
# package has it, /usr/local as a plain install): it runs epd-serve from that prefix, and
# systemd-analyze verify passes it in its place, the installed tree laid over the prefix in a
# mount namespace of the test's own. Then the generator's groups, and the stop's bound.
#   unit_test.sh CMAKE BUILD_DIR PREFIX
#   unit_test.sh --tree ROOT BUILD_DIR PREFIX   a tree installed already under ROOT (the
#                                               Debian package unpacked: tools/check-install.sh)
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 0; }
fail() { echo "FAILED: $*" >&2; exit 1; }

if [ "$1" = --tree ]; then
    build=$3 prefix=$4
    tree=$2$prefix
else
    build=$2 prefix=$3
    DESTDIR=$work/root "$1" --install "$build" --prefix "$prefix" >/dev/null
    tree=$work/root$prefix
fi
unit=$tree/lib/systemd/system/epd-serve.service
[ -f "$unit" ] || fail "no unit at $unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$prefix/bin/epd-serve --state-dir /var/lib/epd-serve" ] ||
    fail "ExecStart=$exec_start"
[ -x "$tree/bin/epd-serve" ] || fail "no $prefix/bin/epd-serve installed"
! grep -n '@' "$unit" | grep -v '^[0-9]*:#' || fail "a placeholder left in the unit"
# The one-shot unit and its timer, beside it.
once=$tree/lib/systemd/system/epd-serve-once.service
timer=$tree/lib/systemd/system/epd-serve-once.timer
[ -f "$once" ] && [ -f "$timer" ] || fail "no epd-serve-once.service and .timer beside it"
once_start=$(sed -n 's/^ExecStart=//p' "$once")
[ "$once_start" = "$prefix/bin/epd-serve --once --state-dir /var/lib/epd-serve --config /etc/epd-serve/serve.toml" ] ||
    fail "epd-serve-once: ExecStart=$once_start"
! grep -n '@' "$once" | grep -v '^[0-9]*:#' || fail "a placeholder left in the one-shot unit"

# The generator: the groups that exist, and no drop-in where none does.
generator=$tree/lib/systemd/system-generators/epd-serve-generator
[ -x "$generator" ] || fail "no generator at $generator"
for case in "gpio spi:gpio spi" "spi:spi" ":"; do
    groups=${case%%:*} want=${case#*:}
    : >"$work/group"
    for g in root $groups users; do echo "$g:x:$RANDOM:" >>"$work/group"; done
    rm -rf "$work/gen"
    mkdir "$work/gen"
    EPD_SERVE_GROUP_FILE=$work/group "$generator" "$work/gen" "$work/gen" "$work/gen"
    for name in epd-serve epd-serve-once; do
        got=$(sed -n 's/^SupplementaryGroups=//p' "$work/gen/$name.service.d/groups.conf" 2>/dev/null || true)
        [ "$got" = "$want" ] || fail "$name, groups ${groups:-none}: SupplementaryGroups=$got"
    done
done

# Stopping: the unit waits at least as long as epd-serve says it may take.
timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
# A run folder of its own: the board's default one is shared with every other test running.
mkdir "$work/state" "$work/run"
(cd "$work" && exec env -u EPD_BUSY_TIMEOUT_MS EPD_SIM_DIR="$work/sim" EPD_SIM_RUN_DIR="$work/run" \
    EPD_SIM_REFRESH_MS=1 \
    "$build/tools/epd-serve/epd-serve" --listen 127.0.0.1:0 --state-dir "$work/state" \
    2>"$work/serve.err") &
pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/serve.err" && break
    sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || { cat "$work/serve.err"; fail "epd-serve ended before it was stopped"; }
wait "$pid" || true
bound=$(sed -n 's/.*(at most \([0-9]*\) s).*/\1/p' "$work/serve.err")
[ -n "$bound" ] || { cat "$work/serve.err"; fail "no stop line"; }
((timeout > bound)) || fail "TimeoutStopSec=$timeout, but epd-serve may take $bound s to stop"

command -v systemd-analyze >/dev/null || skip "no systemd-analyze (Debian's systemd)"
ns=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
"${ns[@]}" true 2>/dev/null || skip "no mount namespace to lay the installed tree over $prefix in"
status=0
out=$("${ns[@]}" sh -c 'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" 2>/dev/null || exit 77
    cd "$2/lib/systemd/system" &&
    systemd-analyze verify epd-serve.service epd-serve-once.service epd-serve-once.timer' \
    sh "$tree" "$prefix" 2>&1) ||
    status=$?
[ "$status" -ne 77 ] || skip "no overlay mount to lay the installed tree over $prefix with"
[ "$status" -eq 0 ] || { echo "$out"; fail "systemd-analyze verify"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify said something"; }
echo "$prefix: ExecStart=$exec_start, the one-shot unit and its timer, verified; stops within ${bound} s of TimeoutStopSec=$timeout"
