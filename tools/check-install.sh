#!/usr/bin/env bash
# Checks what a user of the installed project gets: installs a build, moves the installed tree
# elsewhere (it must work from there), makes the Debian package, checks it with lintian,
# unpacks it with dpkg-deb -x and verifies its systemd unit (tests/install/unit_test.sh), and
# builds the examples against both trees, once with CMake and once with pkg-config, then runs
# them on the simulated panel, with a program that uses only the driver's and the drawing
# library's own functions and one that uses only the C++ layer with global names of its own
# that the layers beneath have too (tests/outside/project), and the Python module where it was
# built, with the dashboard example. Neither the examples nor those programs set a C++
# standard: the package's targets carry theirs. hello's frame must match
# examples/hello/expected-frame.bin byte for byte; EPD_GOLDEN_UPDATE=1 writes it afresh instead
# (look at the picture before committing it).
#   tools/check-install.sh            static libraries, as a plain build makes them
#   tools/check-install.sh --shared   shared libraries (BUILD_SHARED_LIBS=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

step() { echo "check-install: $*"; }

shared=OFF
[ "${1:-}" = "--shared" ] && shared=ON
cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DEPD_BACKEND=sim \
      -DBUILD_SHARED_LIBS=$shared -DEPD_BUILD_TESTS=OFF -DEPD_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null

step "install, then move the tree"
cmake --install "$work/build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"

step "Debian package"
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/epaper29_*_*.deb)
echo "  $(basename "$deb")"
dpkg-deb --field "$deb" Depends | sed 's/^/  Depends: /'
if command -v lintian >/dev/null; then
    # Errors fail the check; warnings are shown.
    lintian --fail-on error "$deb"
else
    echo "  lintian is not installed: the package is not linted" >&2
fi
dpkg-deb -x "$deb" "$work/deb"
step "the Debian package's systemd unit"
"$top/tests/install/unit_test.sh" --tree "$work/deb" "$work/build" /usr | sed 's/^/  /'

# Builds and runs the examples against the tree at $1, calling the run $2.
examples() {
    local prefix=$1 name=$2 out=$work/examples-$2
    step "examples against the $name tree, by CMake"
    cmake -S "$top/examples" -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$out/cmake" -j"$jobs" >/dev/null
    run_examples "$out/cmake" "$out/cmake-run"
    # A program with only the driver's and the drawing library's own functions, and one with
    # only the C++ layer and global names of its own (delay, SPI_handle) that those have too.
    cmake -S "$top/tests/outside/project" -B "$out/outside" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$out/outside" >/dev/null
    (cd "$out/outside" && EPD_SIM_DIR=pictures EPD_SIM_REFRESH_MS=1 ./outside >/dev/null 2>&1)
    (cd "$out/outside" && EPD_SIM_DIR=own-names EPD_SIM_REFRESH_MS=1 ./own_names \
        >/dev/null 2>own-names.err) || { cat "$out/outside/own-names.err"; exit 1; }

    step "examples against the $name tree, by pkg-config"
    mkdir -p "$out/pc"
    local flags
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs epaper29)
    for ex in hello picture clock; do
        # shellcheck disable=SC2086  # the flags are words
        g++ -std=c++20 -O1 "$top/examples/$ex/$ex.cpp" $flags -Wl,-rpath,"$prefix/lib" \
            -o "$out/pc/$ex" &
    done
    # shellcheck disable=SC2086
    g++ -std=c++20 -O1 "$top/tests/outside/project/own_names.cpp" $flags \
        -Wl,-rpath,"$prefix/lib" -o "$out/pc/own_names" &
    wait
    run_examples "$out/pc" "$out/pc-run"
    (cd "$out/pc" && EPD_SIM_DIR=own-names EPD_SIM_REFRESH_MS=1 ./own_names \
        >/dev/null 2>own-names.err) || { cat "$out/pc/own-names.err"; exit 1; }
}

# Runs the examples built in $1 (a folder per example, or all in one) in the folder $2.
run_examples() {
    local bin=$1 dir=$2 exe
    mkdir -p "$dir"
    exe() { if [ -x "$bin/$1/$1" ]; then echo "$bin/$1/$1"; else echo "$bin/$1"; fi; }
    (
        cd "$dir"
        export EPD_SIM_REFRESH_MS=1
        EPD_SIM_DIR=hello "$(exe hello)" >/dev/null 2>hello.err || { cat hello.err; exit 1; }
        grep -q "1 refresh, no protocol breaches" hello.err || { cat hello.err; exit 1; }
        golden=$top/examples/hello/expected-frame.bin
        if [ "${EPD_GOLDEN_UPDATE:-}" = 1 ]; then
            cp hello/frame-01.bin "$golden"
        elif [ ! -f "$golden" ]; then
            echo "missing golden frame $golden" >&2
            exit 1
        elif ! cmp -s hello/frame-01.bin "$golden"; then
            echo "hello's frame differs from $golden" >&2
            exit 1
        fi

        EPD_SIM_DIR=picture "$(exe picture)" "$top/docs/demo-picture.png" --fit crop \
            >/dev/null 2>picture.err || { cat picture.err; exit 1; }
        [ -f picture/frame-01.png ] || { echo "picture showed nothing" >&2; exit 1; }
        status=0
        "$(exe picture)" /nonexistent.png >/dev/null 2>&1 || status=$?
        [ "$status" = 2 ] || { echo "picture of a missing file: status $status" >&2; exit 1; }

        EPD_SIM_DIR=clock "$(exe clock)" --count 1 >/dev/null 2>clock.err ||
            { cat clock.err; exit 1; }
        [ -f clock/frame-01.png ] || { echo "clock showed nothing" >&2; exit 1; }
        # Stopped while it waits for the next minute: it stops at once, the panel asleep, and
        # dies of the signal. SIGTERM: a job started in the background here has SIGINT ignored,
        # and keeps it so.
        EPD_SIM_DIR=clock-int "$(exe clock)" >/dev/null 2>clock-int.err &
        pid=$!
        for _ in $(seq 100); do
            [ -f clock-int/frame-01.png ] && break
            sleep 0.1
        done
        kill -TERM "$pid"
        status=0
        wait "$pid" || status=$?
        [ "$status" = 143 ] || { cat clock-int.err; echo "clock after SIGTERM: $status" >&2; exit 1; }
        grep -q "no protocol breaches" clock-int.err || { cat clock-int.err; exit 1; }
    )
}

# The Python module, where it was built: it imports from the tree at $1 (called $2), alone,
# and the dashboard example shows on the simulated panel with it.
python_module() {
    local prefix=$1 name=$2 dir=$work/python-$2 module python
    [ -n "$(ls "$work"/build/python/package/epaper29/_epaper29.*.so 2>/dev/null)" ] || return 0
    step "the Python module from the $name tree"
    python=$(command -v /usr/bin/python3 || command -v python3)
    mkdir -p "$dir"
    module=$(cd "$dir" && PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -c \
        'import epaper29; print(epaper29.__file__)')
    [ "$(dirname "$module")" = "$prefix/lib/python3/dist-packages/epaper29" ] ||
        { echo "epaper29 imported from $module, not the $name tree" >&2; exit 1; }
    (cd "$dir" && PYTHONPATH="$prefix/lib/python3/dist-packages" EPD_SIM_DIR=pictures \
        EPD_SIM_REFRESH_MS=1 "$python" "$top/examples/dashboard/dashboard.py" >/dev/null 2>err) ||
        { cat "$dir/err"; exit 1; }
    grep -q "1 refresh, no protocol breaches" "$dir/err" || { cat "$dir/err"; exit 1; }
}

step "the package's version check"
mkdir -p "$work/version"
for want in 0.2:found 0.3:refused 0.1:refused 1.0:refused; do
    printf '%s\n' "cmake_minimum_required(VERSION 3.25)" "project(version_check LANGUAGES CXX)" \
        "find_package(epaper29 ${want%:*} CONFIG REQUIRED)" >"$work/version/CMakeLists.txt"
    got=found
    cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$work/moved" \
          >/dev/null 2>&1 || got=refused
    rm -rf "$work/version/build"
    [ "$got" = "${want#*:}" ] || { echo "find_package(epaper29 ${want%:*}): $got" >&2; exit 1; }
done

# Each shared library exports what its own installed headers declare and nothing of its
# insides: every symbol it gives names, part by part (namespace, class, member), what those
# headers (and the three every library shares) name, but for the template code of the standard
# library that it instantiates and the type information of another installed header's class
# that it throws (the converter's BadInput, from the text card); and every function a header
# marks EPAPER29_API is given by its library. The C++ layer gives namespace epaper29 alone.
exported_symbols() {
    local prefix=$1 lib
    step "the shared libraries' symbols against their installed headers"
    mkdir -p "$work/exported"
    for lib in "$prefix"/lib/libepaper29*.so; do
        nm -DC --defined-only "$lib" | awk '$2 ~ /^[TDBRVWGSu]$/' | cut -d' ' -f3- \
            >"$work/exported/$(basename "$lib" .so)"
    done
    python3 - "$work/exported" "$prefix/include/epaper29" <<'PY'
import os, re, sys

exported_dir, include = sys.argv[1:3]
shared = ["epaper29_export.h", "epd_colors.h", "epd_panel.h"]
headers_of = {
    "libepaper29-hal": ["kd_lgpio.h", "board_messages.h"],
    "libepaper29-epd": ["2in9_epd.h"],
    "libepaper29-fonts": ["fonts.h"],
    "libepaper29-gui": ["epd_gui.h"],
    "libepaper29-text": ["epd_text.h"],
    "libepaper29-text-card": ["text_card.h"],
    "libepaper29-convert": ["epd_convert.h"],
    "libepaper29": ["epaper29.hpp"],
    "libepaper29-sim": ["epd_sim.h", "panel_model.h", "sim/lgpio.h"],
}

def code_of(names):
    text = "\n".join(open(os.path.join(include, n)).read() for n in names)
    return re.sub(r"//[^\n]*|/\*.*?\*/|^#[^\n]*", "", text, flags=re.S | re.M)

def top_level(s, stop):
    """s up to the first of `stop` outside <> and (), or all of it."""
    depth = 0
    for i, c in enumerate(s):
        if depth == 0 and c in stop:
            return s[:i]
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
    return s

def parts(symbol):
    symbol = re.sub(r"^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to) ",
                    "", symbol)
    name = top_level(symbol, "(")
    # A template's return type comes first: the name is after the last top-level space.
    while True:
        head = top_level(name, " ")
        if head == name:
            break
        name = name[len(head) + 1:]
    name = re.sub(r"<.*>|\[abi:\w+\]", "", name)
    return [p.lstrip("~") for p in name.split("::")]

bad = []
counts = []
libraries = sorted(os.listdir(exported_dir))
missing_libraries = set(headers_of) - set(libraries)
if missing_libraries - {"libepaper29-sim"}:
    bad.append(f"not installed: {', '.join(sorted(missing_libraries))}")
for library in libraries:
    if library not in headers_of:
        bad.append(f"{library}: a library with no headers of its own in this check")
        continue
    exported = [l.strip() for l in open(os.path.join(exported_dir, library)) if l.strip()]
    code = code_of(headers_of[library])
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", code + code_of(shared)))
    all_words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*",
                               code_of([n for names in headers_of.values() for n in names
                                        if os.path.exists(os.path.join(include, n))])))
    own = 0
    for symbol in exported:
        p = parts(symbol)
        if p[0] in ("std", "__gnu_cxx"):
            continue
        own += 1
        if library == "libepaper29" and p[0] != "epaper29":
            bad.append(f"{library}: {symbol}: not of namespace epaper29")
            continue
        vague = re.match(r"(typeinfo name for|typeinfo for|vtable for) ", symbol)
        known = all_words if vague and library != "libepaper29" else words
        missing = [x for x in p if not (x in known or x.startswith("operator"))]
        if missing:
            bad.append(f"{library}: {symbol}: {', '.join(missing)} is in none of "
                       f"{', '.join(headers_of[library])}")
    given = {parts(s)[-1] for s in exported}
    for name in re.findall(
            r"EPAPER29_API\s+(?:\[\[[^\]]*\]\]\s*)?(?!extern\b)[^;{(]*?\b(\w+)\s*\(", code):
        if name not in given:
            bad.append(f"{library}: {name}: marked EPAPER29_API in its header, not given")
    counts.append(f"{library} {own}")
if bad:
    print("\n".join("  " + b for b in bad), file=sys.stderr)
    sys.exit(1)
print("  symbols of their headers (besides the standard library's templates): " +
      ", ".join(counts))
PY
}

examples "$work/moved" installed
examples "$work/deb/usr" "Debian package's"
python_module "$work/moved" installed
[ "$shared" = ON ] && exported_symbols "$work/moved"
python_module "$work/deb/usr" "Debian package's"

step "the installed commands"
for cmd in "$work"/moved/bin/*; do
    "$cmd" --help | grep -q "usage" || { echo "$cmd --help: no usage" >&2; exit 1; }
    version=$("$cmd" --version)
    [ "$version" = "$(basename "$cmd") $(sed -n 's/^Version: //p' \
        "$work/moved/lib/pkgconfig/epaper29.pc")" ] || { echo "$cmd --version: $version" >&2; exit 1; }
done
echo "install and package: OK"
