# What the module's tests share: the programs they compare with (named in the environment by
# CTest) and a Python program of their own run on a fresh simulated board.
import os
import subprocess
import sys
import textwrap

import pytest


def tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.fail(f"{name} is not set: run the tests through CTest")
    return path


@pytest.fixture
def epd_convert():
    return tool("EPD_CONVERT")


@pytest.fixture
def frame_script(tmp_path):
    """The C++ layer's frame for a script of drawing calls."""
    program = tool("EPD_FRAME_SCRIPT")

    def draw(script):
        output = tmp_path / "frame.bin"
        subprocess.run([program, str(output)], input=textwrap.dedent(script).encode(),
                       capture_output=True, check=True)
        return output.read_bytes()

    return draw


class Board:
    """A fresh simulated board for a Python program: its pictures, line claims and report
    stay in a folder of the test's own."""

    def __init__(self, folder):
        self.folder = folder
        self.pictures = folder / "pictures"

    def run(self, code, _environment=None, **env):
        """Runs `code` after the module's import, in `_environment` (the tests' own by
        default) with `env` added."""
        prelude = "import epaper29\nfrom epaper29 import Colour, Frame, Panel\n"
        return self.run_program(["-c", prelude + textwrap.dedent(code)], _environment, **env)

    def run_program(self, args, _environment=None, **env):
        settings = dict(os.environ if _environment is None else _environment,
                        EPD_SIM_DIR=str(self.pictures),
                        EPD_SIM_RUN_DIR=str(self.folder / "run"), EPD_SIM_REFRESH_MS="1",
                        EPD_BUSY_TIMEOUT_MS="2000")
        settings.update(env)
        return subprocess.run([sys.executable, *args],
                              env=settings, capture_output=True, text=True, cwd=self.folder,
                              timeout=120)

    def frames(self):
        """The frames the panel received, in order, as the simulated board saves them: stored
        pictures (0 white, 1 yellow, 2 red, 3 black)."""
        return [p.read_bytes() for p in sorted(self.pictures.glob("frame-*.bin"))]


@pytest.fixture
def board(tmp_path):
    return Board(tmp_path)
