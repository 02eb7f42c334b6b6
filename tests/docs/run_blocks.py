# Runs the code blocks of README.md and docs/*.md as they stand in the text: each program,
# command and configuration, in a scratch folder of its own on the simulated board, with what
# the text says to fill in (a photo, a port) from the table below; where the text says what a
# block prints, that is checked. Every block has a row here, run or said why not: a block the
# table does not know fails the test, so that a new one is run or reasoned about.
#   run_blocks.py SOURCE_DIR BUILD_DIR
# The environment names the compiler and the libraries (tests/docs/CMakeLists.txt).
import concurrent.futures
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE, BUILD = (pathlib.Path(p) for p in sys.argv[1:3])

# Lines of a shell block that build the tree, which the tests run on once built: dropped.
BUILDS = re.compile(r"^(cmake -S \. -B build|cmake --build build)[^&]*(&& |$)")

# How each block is taken: by its file and the start of its first line.
#   "output": a block of what something prints, or a synopsis: nothing to run.
#   "skip": why it does not run here (what runs it instead).
#   "cpp": compiled with the installed layout's headers and the libraries, and run; a fragment
#          (no main) is put in a main with "before" and "after" around it.
#   "python": run with the module; "before" fills in what the text leaves to the reader.
#   "sh": run by bash, BUILDS lines dropped, "replace" applied.
#   "file": written where "as" says, for the blocks after it.
#   "expect": text its output must hold; "status": the exit status, 0 by default.
BLOCKS = {
    ("README.md", "./run-demo.sh"): {"skip": "builds the tree afresh; CI runs both scripts"},
    ("README.md", "epd-sim: 5 refreshes"): {"output": True},
    ("README.md", "2.9inch epaper demo"): {"output": True},
    ("README.md", "cmake -S . -B build && cmake --build build --target epd-convert"): {
        "sh": True},
    ("README.md", "cmake --build build --target epd-text"): {"sh": True},
    ("README.md", "cmake -S . -B build -DEPD_BUILD_TESTS=OFF"): {
        "skip": "an install and a build against it: tools/check-install.sh runs the same"},
    ("README.md", "#include <cstdint>"): {"cpp": True, "expect_frames": 1},
    ("README.md", "#include <epaper29/epaper29.hpp>"): {"cpp": True, "expect_frames": 1},
    ("README.md", "from epaper29 import Colour, Font"): {"python": True, "expect_frames": 1},
    ("README.md", "curl -F file=@photo.jpg"): {"sh": True, "serve": True},
    ("README.md", "cmake --build build --target epd-doctor"): {
        "sh": True, "expect": "every check passed"},
    ("README.md", "ok    board: Raspberry Pi 5"): {"output": True},
    ("docs/benchmarks.md", "cmake --build build -j"): {
        "skip": "the benchmarks take minutes; CI builds them and bench/ has their checks"},
    ("docs/developing.md", "cmake -S . -B build -DEPD_BUILD_TESTS=ON"): {
        "skip": "builds the tree and runs every test: this test is among them"},
    ("docs/developing.md", "CC=clang CXX=clang++"): {"skip": "fuzzing: CI's .ci/run runs it"},
    ("docs/library.md", "export PKG_CONFIG_PATH"): {
        "skip": "against an install: tools/check-install.sh builds hello so"},
    ("docs/library.md", "#include <cstdio>\n\n#include <epaper29/2in9_epd.h>"): {
        "cpp": True, "expect_err": "panel note: Init gpio for lgpio"},
    ("docs/library.md", "add_executable(hello hello.cpp)"): {
        "skip": "an edit of the tree's own app/CMakeLists.txt"},
    ("docs/library.md", "cmake -S . -B build && cmake --build build --target hello"): {
        "skip": "builds the program the block before adds to the tree"},
    ("docs/library.md", "#include <cstdio>\n#include <memory>"): {
        "cpp": True, "include": "#include <epaper29/epd_panel.h>",
        "before": "static uint8_t buffer[EPD_FRAME_BYTES];\n"
                  "Image_Init(buffer, EPD_WIDTH, EPD_HEIGHT, ROTATE_270, EPD_WHITE);",
        "also": {"replace": {'"DejaVu Sans"': '"No Such Typeface"'}, "status": 1,
                 "expect_err": "No Such Typeface"}},
    ("docs/library.md", "#include <epaper29/epaper29.hpp>"): {"cpp": True, "expect_frames": 1},
    ("docs/library.md", "frame.rectangle(0, 0, frame.width() - 1"): {
        "cpp": True, "include": "#include <epaper29/epaper29.hpp>",
        "before": "epaper29::Frame frame(epaper29::Rotation::Landscape);",
        # The drawing is kept: the border's corner, and the line, where they were drawn.
        "after": "if (frame.at(0, 0) != epaper29::Colour::Black ||\n"
                 "    frame.at(200, 150) != epaper29::Colour::Red || fitted.size <= 0) {\n"
                 "    return 1;\n}"},
    ("docs/mqtt.md", "epd-serve --mqtt mqtt://broker.lan [--mqtt"): {"output": True},
    ("docs/mqtt.md", "mosquitto_pub -h broker.lan -t epaper29/hall/picture"): {
        "skip": "a broker on the network; tests/serve/mqtt_test.cpp sends these messages"},
    ("docs/mqtt.md", "sudo install -d"): {
        "skip": "sudo and systemd on the service's machine"},
    ("docs/mqtt.md", "listener 1883"): {"skip": "the broker's own configuration, on its host"},
    ("docs/mqtt.md", "# /etc/mosquitto/acl"): {"skip": "the broker's own configuration"},
    ("docs/mqtt.md", "epd-serve --state-dir /var/lib/epd-serve --mqtt"): {
        "skip": "a broker on the network; tests/serve/mqtt_test.cpp runs epd-serve so"},
    ("docs/mqtt.md", "mosquitto_pub -h broker.lan -u homeassistant"): {
        "skip": "a broker on the network and its users"},
    ("docs/mqtt.md", "automation:\n  - alias: \"Door bell"): {
        "skip": "Home Assistant's own configuration; tests/serve/mqtt_test.cpp sends a "
                "picture_url so"},
    ("docs/on-a-pi.md", "EPD_SetIoMode(EpdIoMode::Demo);"): {
        "cpp": True, "include": "#include <epaper29/2in9_epd.h>"},
    ("docs/pictures.md", '{"black": "#1C1C1E"'): {"file": "my-panel.json"},
    ("docs/pictures.md", "epd-convert --palette my-panel.json"): {"sh": True},
    ("docs/python.md", "import epaper29\nfrom epaper29 import Colour, Frame, Panel"): {
        "python": True, "expect_frames": 2},
    ("docs/python.md", "import epaper29\n\nwith epaper29.Panel() as panel, epaper29.canvas"): {
        "python": True, "expect_frames": 1},
    ("docs/python.md", "python3 -m venv ~/panel-venv"): {
        "skip": "pip into venvs: tests/python/test_package.py installs the package so"},
    ("docs/python.md", "frame = Frame.from_image(pillow_image_or_array"): {
        "python": True,
        "before": "import copy\nimport numpy\nfrom PIL import Image\n"
                  "from epaper29 import Frame, Rotation\n"
                  "pillow_image_or_array = Image.open('photo.jpg')\n"
                  "data = Frame(Rotation.LANDSCAPE).stored()\n"},
    ("docs/python.md", "import epaper29\n\ntry:"): {"python": True, "expect_frames": 1},
    ("docs/serve.md", "epd-serve [--listen ADDR:PORT]"): {"output": True},
    ("docs/serve.md", "# /etc/epd-serve/serve.toml"): {"config": "serve.toml"},
    ("docs/serve.md", '{"quiet": "22:00-07:00", "hold": 60,'): {"config": "serve.json"},
    ("docs/serve.md", 'quiet = "23:00-06:00"'): {"config": "serve.toml"},
    ("docs/serve.md", '{"state": "waiting", "min_interval": 180.0,'): {"output": True},
    ("docs/serve.md", '{"text": "Back at 3\\nthe kettle is on"'): {"request": "/api/text"},
    ("docs/serve.md", "sudo install -d"): {
        "skip": "sudo and systemd on the service's machine"},
    ("docs/serve.md", "# systemctl edit epd-serve"): {
        "skip": "a systemd drop-in, for systemctl edit on the service's machine"},
    ("docs/serve.md", "sudo install -m 0644 serve.toml"): {
        "skip": "sudo and systemd on the panel's machine; tests/install/unit_test.sh verifies "
                "the units"},
    ("docs/serve.md", "# systemctl edit epd-serve-once.timer"): {
        "skip": "a systemd drop-in, for systemctl edit on the panel's machine"},
    ("docs/simulated-board.md", "EPD_SIM_FAULT=busy-stuck"): {
        "sh": True, "expect": "exit 1\n", "expect_also": "exit 130\n"},
    ("docs/simulated-board.md", "cmake -S . -B build -DEPD_BACKEND=lgpio"): {
        "skip": "a build against the real lgpio: tools/check-lgpio-build.sh"},
    ("docs/stopping.md", "epd-demo: SIGINT: waiting"): {"output": True},
    ("docs/stopping.md", "epd-demo: stopped by SIGINT"): {"output": True},
    ("docs/stopping.md", 'for f in *.png; do epd-show "$f"; done'): {
        "sh": True, "pngs": 2, "expect_frames": 2},
    ("docs/text.md", 'build/tools/epd-text/epd-text "Grüße, 23 °C"'): {
        "sh": True, "expect_frames": 2},
    ("docs/text.md", "#include <epaper29/epaper29.hpp>"): {"cpp": True},
}


def blocks():
    """(file, language, first line number, text) of every fenced block."""
    for doc in [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]:
        text = doc.read_text()
        for m in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
            yield (str(doc.relative_to(SOURCE)), m.group(1), text[:m.start()].count("\n") + 1,
                   m.group(2))


def rule_of(doc, body):
    found = [s for (d, start), s in BLOCKS.items() if d == doc and body.startswith(start)]
    # The longest start wins where one block's start begins another's.
    keys = sorted(((d, start) for (d, start) in BLOCKS if d == doc and body.startswith(start)),
                  key=lambda k: -len(k[1]))
    return BLOCKS[keys[0]] if found else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scratch:
    """A folder for one block: the build as build/, the examples, a photo and pictures, and
    the simulated board's folders."""

    def __init__(self, root, name):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix=name, dir=root))
        (self.path / "build").symlink_to(BUILD)
        (self.path / "examples").symlink_to(SOURCE / "examples")
        (self.path / "docs").mkdir()
        shutil.copy(SOURCE / "docs" / "photo-original.jpg", self.path / "photo.jpg")
        tools = [BUILD / "tools" / t for t in ("epd-convert", "epd-show", "epd-text",
                                               "epd-serve", "epd-doctor")]
        self.env = dict(os.environ, EPD_SIM_DIR=str(self.path / "epd-sim"),
                        EPD_SIM_RUN_DIR=str(self.path / "sim-run"), EPD_SIM_REFRESH_MS="1",
                        EPD_BUSY_TIMEOUT_MS="4000", HOME=str(self.path),
                        PATH=os.pathsep.join([*map(str, tools), os.environ["PATH"]]),
                        PYTHONPATH=str(BUILD / "python" / "package"),
                        PYTHONDONTWRITEBYTECODE="1")

    def frames(self):
        return sorted((self.path / "epd-sim").glob("frame-*.bin"))

    def run(self, args, **kw):
        return subprocess.run(args, cwd=self.path, env=self.env, capture_output=True, text=True,
                              timeout=300, **kw)


def compile_and_run(scratch, body, rule):
    if "int main" in body:
        source = body
    else:
        lines = body.splitlines()
        includes = [l for l in lines if l.startswith("#include")]
        rest = [l for l in lines if not l.startswith("#include")]
        source = "\n".join([rule.get("include", ""), *includes, "", "int main() {",
                            rule.get("before", ""), *rest, rule.get("after", ""),
                            "return 0;", "}"]) + "\n"
    for old, new in rule.get("replace", {}).items():
        source = source.replace(old, new)
    (scratch.path / "block.cpp").write_text(source)
    built = scratch.run([os.environ["EPD_DOC_CXX"], "-std=c++20", *os.environ["EPD_DOC_FLAGS"].split(),
                         f"-I{BUILD / 'include'}", "block.cpp", "-o", "block",
                         "-Wl,--start-group", *os.environ["EPD_DOC_LIBS"].split(),
                         "-Wl,--end-group", *os.environ["EPD_DOC_SYSTEM_LIBS"].split()])
    if built.returncode != 0:
        return f"does not compile:\n{source}\n{built.stderr}"
    return scratch.run([str(scratch.path / "block")])


def serve(scratch, *args):
    """epd-serve on the simulated board at a free port of 127.0.0.1, and the port; or what it
    said when it ended instead."""
    port = free_port()
    process = subprocess.Popen(["epd-serve", "--listen", f"127.0.0.1:{port}", "--min-interval",
                                "0", "--state-dir", str(scratch.path / "state"), *args],
                               cwd=scratch.path, env=scratch.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    for _ in range(300):
        if process.poll() is not None:
            return f"epd-serve ended, status {process.returncode}: {process.stderr.read()}", None
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.1)
    stop(process)
    return "epd-serve did not listen", None


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for_frames(scratch, count):
    for _ in range(600):
        if len(scratch.frames()) >= count:
            return
        time.sleep(0.1)


def check(run, rule, scratch):
    """What is wrong with the run, or None."""
    if isinstance(run, str):
        return run
    said = f"status {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}"
    if run.returncode != rule.get("status", 0):
        return f"exit status {run.returncode}, not {rule.get('status', 0)}\n{said}"
    for key in ("expect", "expect_also"):
        if key in rule and rule[key] not in run.stdout:
            return f"no {rule[key]!r} in its output\n{said}"
    if "expect_err" in rule and rule["expect_err"] not in run.stderr:
        return f"no {rule['expect_err']!r} on standard error\n{said}"
    # Each program on the simulated board says how many refreshes it made; a service, which
    # goes on, leaves its pictures.
    reports = re.findall(r"^epd-sim: (\d+) refresh", run.stderr, re.M)
    shown = sum(map(int, reports)) if reports else len(scratch.frames())
    if "expect_frames" in rule and shown != rule["expect_frames"]:
        return f"{shown} frames shown, not {rule['expect_frames']}\n{said}"
    return None


def run_block(root, name, body, rule, files):
    scratch = Scratch(root, re.sub(r"\W+", "-", name) + "-")
    for file_name, text in files.items():
        (scratch.path / file_name).write_text(text)
    if "cpp" in rule:
        problems = [check(compile_and_run(scratch, body, rule), rule, scratch)]
        if "also" in rule:
            again = Scratch(root, re.sub(r"\W+", "-", name) + "-also-")
            also = dict(rule, **rule["also"])
            problems.append(check(compile_and_run(again, body, also), also, again))
        return "\n".join(p for p in problems if p) or None
    if "python" in rule:
        program = rule.get("before", "") + body
        return check(scratch.run(["/usr/bin/python3", "-c", program]), rule, scratch)
    if "config" in rule:
        # What the configuration names is the operator's: a folder of photos here, and the
        # servers of its pages and pictures on the loopback, where nothing answers.
        text = body.replace("/srv/epd-photos", "photos")
        for host in ("http://homeassistant.local:8123", "http://calendar.local"):
            text = text.replace(host, "http://127.0.0.1:9")
        (scratch.path / rule["config"]).write_text(text)
        (scratch.path / "photos").mkdir()
        shutil.copy(scratch.path / "photo.jpg", scratch.path / "photos")
        # Taken when the service starts and listens; refused, it ends with one line.
        process, _ = serve(scratch, "--config", rule["config"])
        if isinstance(process, str):
            return process
        stop(process)
        return None
    if "request" in rule:
        process, port = serve(scratch)
        if isinstance(process, str):
            return process
        try:
            sent = scratch.run(["curl", "-sS", "--fail-with-body", "-H",
                                "Content-Type: application/json", "--data-binary", body,
                                f"http://127.0.0.1:{port}{rule['request']}"])
            wait_for_frames(scratch, 1)
            return check(sent, dict(rule, expect_frames=1), scratch)
        finally:
            stop(process)
    if "sh" in rule:
        lines = [BUILDS.sub("", l) for l in body.splitlines()]
        script = "set -e\n" + "\n".join(lines) + "\n"
        if "EPD_SIM_FAULT" in script or "echo \"exit" in script:
            script = script.replace("set -e\n", "")
        for n in range(rule.get("pngs", 0)):
            shutil.copy(SOURCE / "docs" / "demo-picture.png", scratch.path / f"picture-{n}.png")
        if rule.get("serve"):
            process, port = serve(scratch)
            if isinstance(process, str):
                return process
            try:
                script = script.replace("127.0.0.1:8029", f"127.0.0.1:{port}").replace(
                    "curl ", "curl -sS --fail-with-body ")
                sent = scratch.run(["bash", "-c", script])
                wait_for_frames(scratch, 2)
                return check(sent, dict(rule, expect_frames=2), scratch)
            finally:
                stop(process)
        return check(scratch.run(["bash", "-c", script]), rule, scratch)
    return f"no way to run {rule}"


def main():
    unknown, jobs, skipped = [], [], []
    files = {}
    for doc, language, line, body in blocks():
        rule = rule_of(doc, body)
        name = f"{doc}:{line}"
        if rule is None:
            unknown.append(f"{name} ({language or 'no language'}): {body.splitlines()[0]!r}")
        elif "file" in rule:
            files[rule["file"]] = body
        elif "skip" in rule:
            skipped.append(f"{name}: {rule['skip']}")
        elif "output" not in rule:
            jobs.append((name, body, rule))
    if unknown:
        print("blocks this test does not know (add a row to BLOCKS):", *unknown, sep="\n  ")
        return 1
    failed = []
    with tempfile.TemporaryDirectory() as root, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = {pool.submit(run_block, root, name, body, rule, dict(files)): name
                for name, body, rule in jobs}
        for future in concurrent.futures.as_completed(runs):
            problem = future.result()
            print(f"{'FAILED' if problem else 'ok'}  {runs[future]}")
            if problem:
                failed.append(f"{runs[future]}: {problem}")
    print(f"{len(jobs)} blocks run; not run here:", *skipped, sep="\n  ")
    for f in failed:
        print("\n" + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
