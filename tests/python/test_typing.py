# The stubs under mypy --strict: programs with the mistakes a type checker should catch are
# refused, and right ones pass. All are checked in one run of mypy, each a module of its own.
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """\
import epaper29
from epaper29 import Colour, Font16, Frame, Panel, Rotation
"""

# Each a mistake mypy must find.
WRONG = {
    "a number to show": "Panel().show(42)",
    "bytes to show": 'Panel().show(b"P6 1 1 255 ...")',
    "a dither misspelt": 'epaper29.convert("p.png", dither="floyd")',
    "a fit that is none": 'Panel().show("p.png", fit="fill")',
    "an orientation misspelt": 'Frame.from_image(Frame().to_image(), orientation="wide")',
    "a tone misspelt": 'epaper29.convert("p.png", tone="relative")',
    "a misspelt keyword": 'Panel().show(Frame(), dithr="none")',
    "an ink by number": "Frame().clear(3)",
    "an ink Pillow has but the panel not": 'Frame().point(0, 0, "blue")',
    "a position as text": 'Frame().point("1", 0, Colour.RED)',
    "a stored picture without its rotation": "Frame.from_stored(bytes(16128))",
    "an array that is no image": "Frame.from_image([1, 2, 3])",
    "a panel's size set": "Panel().width = 3",
}
# A method of Pillow's ImageDraw misspelt: caught where Pillow has types of its own.
WRONG_WITH_PILLOWS_TYPES = {
    "a canvas method misspelt": """\
        with Panel() as panel, epaper29.canvas(panel) as draw:
            draw.rectangel((0, 0, 10, 10), fill="red")
        """,
}

# Each a right program, which mypy must pass.
RIGHT = {
    "frames drawn and shown": """\
        import copy

        import numpy

        frame = Frame(Rotation.LANDSCAPE, paper="white")
        frame.rectangle(1.5, 2, numpy.float64(30.7), numpy.int64(40), "red", filled=True)
        frame.text(0, 0, "23 °C", Font16, Colour.BLACK, paper=None)
        again: Frame = copy.deepcopy(frame)
        stored: bytes = epaper29.convert(frame.to_image(), dither="floyd-steinberg",
                                         tone="absolute", auto_tone=True)
        pixels = numpy.asarray(frame)
        with Panel() as panel:
            width: int = panel.width
            size: tuple[int, int] = panel.size
            panel.show(Frame.from_stored(stored, Rotation.LANDSCAPE), stay_awake=True)
            panel.show("picture.jpg", fit="crop", orientation="portrait", palette="inks")
            panel.show(pixels.astype(numpy.uint8))
            panel.fill("yellow")
        """,
    "errors caught": """\
        try:
            Panel()
        except epaper29.LinesInUse as e:
            holder: str | None = e.holder
        except (epaper29.PanelInUse, epaper29.PanelClosed, epaper29.Error) as e:
            cause: str = e.cause
            number: int | None = e.errno
        """,
    "a canvas": """\
        with Panel() as panel, epaper29.canvas(panel, dither="none") as draw:
            draw.rectangle((0, 0, 10, 10), fill="red")
        """,
}


def check(folder, wrong, right):
    """Runs mypy --strict over each program, a module of its own, and says which of the wrong
    ones it let through and which of the right ones it refused, with its errors."""
    cases = {}
    for n, (name, body) in enumerate(list(wrong.items()) + list(right.items())):
        module = folder / f"case{n}.py"
        module.write_text(PRELUDE + textwrap.dedent(body) + "\n")
        cases[module.name] = (name, name in wrong)
    env = dict(os.environ, MYPY_CACHE_DIR=str(folder / "cache"))
    # Pillow without types of its own is Any to mypy, not an error in these programs.
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                              "--disable-error-code=import", *sorted(cases)], env=env,
                             cwd=folder, capture_output=True, text=True)
    errors = {}
    for line in checked.stdout.splitlines():
        if ": error:" in line:
            errors.setdefault(line.split(":")[0], []).append(line)
    assert set(errors) <= set(cases), checked.stdout + checked.stderr
    let_through = [name for f, (name, bad) in cases.items() if bad and f not in errors]
    refused = {name: errors[f] for f, (name, bad) in cases.items() if not bad and f in errors}
    return let_through, refused


def test_mypy_refuses_the_wrong_programs_and_passes_the_right_ones(tmp_path):
    assert check(tmp_path, WRONG, RIGHT) == ([], {})


def test_mypy_refuses_a_misspelt_canvas_method_where_pillow_has_types(tmp_path):
    import PIL
    if not (pathlib.Path(PIL.__file__).parent / "py.typed").exists():
        pytest.skip(f"Pillow {PIL.__version__} has no types: the canvas's methods are Any")
    assert check(tmp_path, WRONG_WITH_PILLOWS_TYPES, {}) == ([], {})
