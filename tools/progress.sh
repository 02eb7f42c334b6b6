# Sourced by tools/setup.sh and the README's two commands: a long step's output as it comes,
# and, where the step has said nothing for 8 s, a line that it is still under way, so that no
# stretch is silent for 10 s (a download, a large package's set-up, a long compile or test).
#   command | progress building           every line of the command's output
#   command | progress installing FILTER   only what the function FILTER makes of each line: it
#                                          is given the line and sets `shown` ("" for nothing)
# The command's status stays the pipeline's (set -o pipefail).

progress() {
    local what=$1 filter=${2:-} start=$SECONDS said=$SECONDS line='' part status wait
    while :; do
        wait=$((8 - (SECONDS - said)))
        ((wait >= 1)) || wait=1
        status=0
        IFS= read -r -t "$wait" part || status=$?
        # A timed-out read keeps what it had of a line; the rest comes with the next.
        line+=$part
        if ((status <= 128)); then
            [ "$status" -eq 0 ] || [ -n "$line" ] || break
            shown=$line
            if [ -n "$filter" ]; then
                shown=''
                "$filter" "$line"
            fi
            if [ -n "$shown" ]; then
                printf '%s\n' "$shown"
                said=$SECONDS
            fi
            line=''
            [ "$status" -eq 0 ] || break
        fi
        # Lines that the filter leaves out count as silence too.
        if ((SECONDS - said >= 8)); then
            printf '  still %s (%d s)\n' "$what" $((SECONDS - start))
            said=$SECONDS
        fi
    done
}

# Of CMake's configuring, the line that says which backend it took (a filter for progress).
backend_line() { case "$1" in *"EPD backend"*) shown=$1 ;; esac; }
# Of the build, make's line for a file compiled, without the folder CMake keeps its objects in:
# "[ 46%] Building CXX object tests/gui/readme_example.cpp" (a filter for progress; within 80
# columns for any file of the tree).
build_line() {
    local re='^(\[ *[0-9]+%\] Building [A-Z]+ object )(.*/)?CMakeFiles/[^/]+\.dir/(.*)\.o$'
    if [[ $1 =~ $re ]]; then
        shown=${BASH_REMATCH[1]}${BASH_REMATCH[2]}${BASH_REMATCH[3]}
    else
        shown=$1
    fi
}
