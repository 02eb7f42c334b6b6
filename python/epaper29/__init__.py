"""The 2.9-inch four-colour e-paper panel (168 x 384; black, white, yellow, red).

convert() makes a picture the panel's, Frame holds and draws one, Panel shows it, and
canvas() gives a Pillow ImageDraw whose drawing the panel shows. Pillow and numpy are used
where a program passes their images and arrays; neither is needed to import the module. The
board's and the driver's messages go to the logger "epaper29"; catch_signals() makes SIGTERM
and SIGHUP stop a panel operation safely, as Ctrl-C does.
"""
import contextlib as _contextlib
import logging as _logging

from ._epaper29 import (
    Align,
    BadInput,
    BitmapFont,
    Colour,
    Error,
    Font,
    Font8,
    Font12,
    Font16,
    Font20,
    Font24,
    Frame,
    IsAFolder,
    LinesInUse,
    Mirror,
    NoAccess,
    NoGpioChip,
    NoSpi,
    NoSuchFile,
    NotAnswering,
    NotPermitted,
    Panel,
    PanelClosed,
    PanelInUse,
    Rotation,
    Stopped,
    __version__,
    catch_signals,
    convert,
)

__all__ = [
    "Align", "BadInput", "BitmapFont", "Colour", "Error", "Font", "Font8", "Font12", "Font16",
    "Font20", "Font24", "Frame", "IsAFolder", "LinesInUse", "Mirror", "NoAccess", "NoGpioChip",
    "NoSpi", "NoSuchFile", "NotAnswering", "NotPermitted", "Panel", "PanelClosed",
    "PanelInUse", "Rotation", "Stopped", "canvas", "catch_signals", "convert",
]

# A library's logger has a handler that drops what reaches it, so that a program that sets up
# no logging of its own is not shown messages it may have handled (a LinesInUse it catches);
# one that does set it up sees them all (the logging HOWTO's rule for libraries).
_logging.getLogger("epaper29").addHandler(_logging.NullHandler())


# The calls whose defaults are colours or rotations, in Python: a compiled function's signature
# can name only plain values as defaults (inspect.signature and type checkers read these).
def _in_python(cls, function):
    name = function.__name__
    native = getattr(cls, name)
    static = isinstance(cls.__dict__[name], staticmethod)
    function.__doc__ = native.__doc__
    function.__qualname__ = f"{cls.__name__}.{name}"
    setattr(cls, name, staticmethod(function) if static else function)
    return native


def __init__(self, rotation=Rotation.PORTRAIT, paper=Colour.WHITE):
    _frame_init(self, rotation, paper)


def text(self, x, y, text, font, ink, paper=Colour.WHITE, wrap=0, align=Align.LEFT):
    if isinstance(font, BitmapFont) and wrap == 0 and align == Align.LEFT:
        _frame_text(self, x, y, text, font, ink, paper)
    else:
        _frame_text(self, x, y, text, font, ink, paper, wrap, align)


def number(self, x, y, number, font, ink, paper=Colour.WHITE):
    _frame_number(self, x, y, number, font, ink, paper)


def time(self, x, y, hour, minute, second, font, ink, paper=Colour.WHITE):
    _frame_time(self, x, y, hour, minute, second, font, ink, paper)


# A stored picture holds no word of which way it was made (epd-convert turns a wide picture
# to landscape by itself), so the rotation it is to be read in is the caller's to give.
def from_stored(data, rotation):
    return _frame_from_stored(data, rotation)


_frame_init = _in_python(Frame, __init__)
_frame_text = _in_python(Frame, text)
_frame_number = _in_python(Frame, number)
_frame_time = _in_python(Frame, time)
_frame_from_stored = _in_python(Frame, from_stored)
del __init__, text, number, time, from_stored


@_contextlib.contextmanager
def canvas(panel, rotation=Rotation.LANDSCAPE, *, stay_awake=False, dither="none",
           palette=None):
    """A Pillow ImageDraw at the panel's size turned `rotation` (LANDSCAPE: 384 x 168), on
    white; leaving the block without an exception shows what was drawn.

        with epaper29.Panel() as panel, epaper29.canvas(panel) as draw:
            draw.text((10, 10), "Hello", fill="black")
            draw.rectangle((0, 0, 383, 167), outline="red")

    Colours are Pillow's; the pure ones (black, white, red, yellow) are the inks as they stand
    with dither="none", the default here. dither and palette are convert()'s.
    """
    try:
        from PIL import Image, ImageDraw
    except ImportError as e:
        raise ImportError(f"epaper29.canvas() draws with Pillow, which is not installed "
                          f"({e}): sudo apt install python3-pil, or pip install Pillow in a "
                          f"venv") from e

    blank = Frame(rotation)
    image = Image.new("RGB", (blank.width, blank.height), "white")
    yield ImageDraw.Draw(image)
    frame = Frame.from_image(image, rotation=rotation, dither=dither, palette=palette)
    panel.show(frame, stay_awake=stay_awake)
