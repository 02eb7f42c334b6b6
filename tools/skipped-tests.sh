#!/usr/bin/env bash
# What the last ctest run in the build folder $1 did not test, one line per reason with the
# number of cases it kept from running: GoogleTest's skips (ctest's "Skipped"), the scripts'
# ("skipped: why"), and the cases pytest skipped inside a file that passed. Nothing when all ran.
#   tools/skipped-tests.sh build
set -euo pipefail
log=${1:?usage: tools/skipped-tests.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Testing: / { reason = ""; output = 0; grab = 0; next }
    /^Output:$/ { output = 1; next }
    /^<end of output>$/ { output = 0; next }
    output && grab {
        if ($0 ~ /^\[  SKIPPED \]/) grab = 0
        else reason = reason (reason == "" ? "" : " ") $0
        next
    }
    output && /: Skipped$/ { grab = 1; next }
    output && /^skipped: / { reason = substr($0, 10); next }
    output && /^SKIPPED \[[0-9]+\] / {
        n = substr($2, 2) + 0
        r = $0
        sub(/^SKIPPED \[[0-9]+\] [^ ]*: /, "", r)
        count[r] += n
        next
    }
    /^Skip regular expression found/ { count[reason == "" ? "(no reason given)" : reason]++ }
    END { for (r in count) printf "%d\t%s\n", count[r], r }
' "$log" | sort -t "$(printf '\t')" -k1,1nr -k2 | {
    first=1
    while IFS=$'\t' read -r n reason; do
        if [ "$first" = 1 ]; then
            echo "Not tested here, by reason (tests skipped):"
            first=0
        fi
        # Within 80 columns: the count, then the reason wrapped under itself.
        printf '%s\n' "$reason" | fold -s -w 72 | sed "s/ *$//; 1s/^/$(printf '%6d  ' "$n")/; 1!s/^/        /"
    done
}
