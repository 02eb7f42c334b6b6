# epaper29.Frame against the C++ layer's frame, call for call, and what the panel shows of it.
import copy

import numpy
import pytest
from PIL import Image, ImageDraw

import epaper29
from epaper29 import Colour, Frame, Mirror, Rotation

ROTATIONS = {
    "portrait": Rotation.PORTRAIT,
    "landscape-flipped": Rotation.LANDSCAPE_FLIPPED,
    "portrait-flipped": Rotation.PORTRAIT_FLIPPED,
    "landscape": Rotation.LANDSCAPE,
}
INKS = {"black": Colour.BLACK, "white": Colour.WHITE, "yellow": Colour.YELLOW, "red": Colour.RED}


# Each case: the calls in Python, and the same for the C++ layer (see frame_script.cpp).
CASES = {
    "shapes with their defaults": (
        lambda f: (f.point(3, 4, Colour.RED), f.point(0, 0, Colour.BLACK),
                   f.line(0, 100, 150, 20, Colour.RED),
                   f.rectangle(5, 120, 100, 200, Colour.BLACK),
                   f.circle(80, 260, 40, Colour.YELLOW)),
        """point 3 4 red
           point 0 0 black
           line 0 100 150 20 red 1
           rectangle 5 120 100 200 black empty 1
           circle 80 260 40 yellow empty 1"""),
    "shapes with every argument": (
        lambda f: (f.line(10, 70, 160, 90, Colour.RED, 3),
                   f.line(x0=10, y0=50, x1=160, y1=50, colour=Colour.BLACK, width=2),
                   f.rectangle(120, 180, 20, 100, Colour.RED, filled=True, width=2),
                   f.rectangle(20, 100, 120, 180, Colour.BLACK, False, 3),
                   f.circle(84, 250, 50, Colour.BLACK, True, 1),
                   f.circle(84, 330, 30, Colour.YELLOW, filled=False, width=4),
                   f.circle(10, 10, 0, Colour.RED)),
        """line 10 70 160 90 red 3
           line 10 50 160 50 black 2
           rectangle 120 180 20 100 red filled 2
           rectangle 20 100 120 180 black empty 3
           circle 84 250 50 black filled 1
           circle 84 330 30 yellow empty 4
           circle 10 10 0 red empty 1"""),
    "past every edge": (
        lambda f: (f.circle(-10, -10, 40, Colour.RED, True),
                   f.line(-50, 20, 60, -5, Colour.BLACK, 2),
                   f.rectangle(100, 300, 400, 500, Colour.YELLOW, filled=True)),
        """circle -10 -10 40 red filled 1
           line -50 20 60 -5 black 2
           rectangle 100 300 400 500 yellow filled 1"""),
    "bitmap text, numbers and the time": (
        lambda f: (f.clear(Colour.YELLOW), f.text(4, 4, "Hello, panel", epaper29.Font16, Colour.RED),
                   f.text(4, 30, "no paper", epaper29.Font12, Colour.BLACK, paper=None),
                   f.text(150, 60, "wraps at the edge", epaper29.Font24, Colour.BLACK, Colour.WHITE),
                   f.number(4, 120, -1234, epaper29.Font20, Colour.RED),
                   f.time(4, 150, 9, 5, 120, epaper29.Font8, Colour.BLACK, None)),
        """clear yellow
           text 4 4 Font16 red white Hello, panel
           text 4 30 Font12 black none no paper
           text 150 60 Font24 black white wraps at the edge
           number 4 120 Font20 red white -1234
           time 4 150 9 5 120 Font8 black none"""),
    "outline text": (
        lambda f: (f.text(4, 10, "Grüße, 23 °C", epaper29.Font("DejaVu Sans", 20), Colour.BLACK),
                   f.text(4, 60, "Αθήνα", epaper29.Font("DejaVu Sans", 28), Colour.RED, None)),
        """outline 4 10 20 black white Grüße, 23 °C
           outline 4 60 28 red none Αθήνα"""),
}


@pytest.mark.parametrize("rotation", ["portrait", "landscape"])
@pytest.mark.parametrize("case", CASES, ids=CASES.keys())
def test_a_frame_is_what_the_cxx_layer_draws(case, rotation, frame_script):
    draw, script = CASES[case]
    frame = Frame(ROTATIONS[rotation])
    draw(frame)
    assert frame.bytes() == frame_script(f"frame {rotation} white\n{script}")


@pytest.mark.parametrize("mirror", ["left-right", "top-bottom", "both"])
def test_mirroring_and_paper_are_the_cxx_layers(mirror, frame_script):
    frame = Frame(Rotation.LANDSCAPE_FLIPPED, paper=Colour.RED)
    frame.set_mirror(getattr(Mirror, mirror.upper().replace("-", "_")))
    frame.text(10, 10, "mirrored", epaper29.Font24, Colour.WHITE)
    assert frame.mirror == getattr(Mirror, mirror.upper().replace("-", "_"))
    expected = frame_script(f"""frame landscape-flipped red
                                mirror {mirror}
                                text 10 10 Font24 white white mirrored""")
    assert frame.bytes() == expected
    # What the panel shows of it is mirrored, in every form.
    shown = Frame.from_stored(frame.stored(), Rotation.LANDSCAPE_FLIPPED)
    assert numpy.array_equal(numpy.asarray(frame), numpy.asarray(shown))
    assert frame.to_image().tobytes() == shown.to_image().tobytes()


@pytest.mark.parametrize("rotation", ROTATIONS.values(), ids=ROTATIONS.keys())
def test_to_image_shows_each_pixel_where_it_was_drawn_in_the_inks_colours(rotation):
    frame = Frame(rotation)
    frame.point(3, 5, Colour.RED)
    frame.point(frame.width - 1, frame.height - 1, Colour.BLACK)
    image = frame.to_image()
    assert image.mode == "RGB" and image.size == (frame.width, frame.height)
    white, red, black = image.getpixel((0, 0)), image.getpixel((3, 5)), image.getpixel(
        (frame.width - 1, frame.height - 1))
    assert len({white, red, black}) == 3 and red[0] > red[1] + 100 and sum(black) < 100
    assert sorted(image.getcolors()) == [(1, black), (1, red), (frame.width * frame.height - 2,
                                                                white)]


def test_to_image_converts_back_to_the_frame(tmp_path):
    """What the panel shows, converted without dithering, is the frame itself."""
    frame = Frame(Rotation.PORTRAIT)
    for i, ink in enumerate([Colour.BLACK, Colour.YELLOW, Colour.RED]):
        frame.rectangle(10 + 50 * i, 10, 49 + 50 * i, 369, ink, filled=True)
    stored = epaper29.convert(frame.to_image(), dither="none")
    # The stored picture's codes (0 white, 1 yellow, 2 red, 3 black) in the panel's.
    panel_code = [1, 2, 3, 0]
    shown = bytes(sum(panel_code[b >> s & 3] << s for s in (6, 4, 2, 0)) for b in stored)
    assert shown == frame.bytes()


BAD_CALLS = {
    "a position past 32767": (lambda f: f.point(32768, 0, Colour.RED), epaper29.BadInput),
    "a position below -32767": (lambda f: f.line(0, -40000, 5, 5, Colour.RED), epaper29.BadInput),
    "a width of 0": (lambda f: f.line(0, 0, 5, 5, Colour.RED, width=0), epaper29.BadInput),
    "a negative width": (lambda f: f.rectangle(0, 0, 5, 5, Colour.RED, width=-1),
                         epaper29.BadInput),
    "a negative radius": (lambda f: f.circle(5, 5, -3, Colour.RED), epaper29.BadInput),
    "a number past 32 bits": (lambda f: f.number(0, 0, 2**40, epaper29.Font8, Colour.RED),
                              TypeError),
    "a position too large for any integer": (lambda f: f.point(10**30, 0, Colour.RED),
                                             epaper29.BadInput),
    "a read outside the frame": (lambda f: f.at(168, 0), epaper29.BadInput),
    "an ink by number": (lambda f: f.clear(3), TypeError),
    "an ink the panel has not": (lambda f: f.clear("blue"), epaper29.BadInput),
    "a position as text": (lambda f: f.point("1", 0, Colour.RED), TypeError),
    "a position that is no number": (lambda f: f.point(float("nan"), 0, Colour.RED),
                                     epaper29.BadInput),
    "no font": (lambda f: f.text(0, 0, "x", None, Colour.RED), TypeError),
    "a font that is not installed": (lambda f: epaper29.Font("No Such Font Family", 20),
                                     epaper29.BadInput),
    "a font size of 0": (lambda f: epaper29.Font("DejaVu Sans", 0), epaper29.BadInput),
    "a font file that is no font": (lambda f: epaper29.Font(__file__, 20), epaper29.BadInput),
    "a font name with a NUL": (lambda f: epaper29.Font("DejaVu\0Sans", 20), epaper29.BadInput),
}


@pytest.mark.parametrize("call, error", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_a_call_that_cannot_be_drawn_raises_and_draws_nothing(call, error):
    frame = Frame()
    with pytest.raises(error):
        call(frame)
    assert frame.bytes() == Frame().bytes()


@pytest.mark.parametrize("position", [1.4, 1.5, 2.5, 7.99, -0.6, numpy.float64(3.7)],
                         ids=str)
def test_a_real_position_lands_where_pillow_draws_it(position):
    image = Image.new("L", (168, 384), 0)
    ImageDraw.Draw(image).rectangle((position, position + 3, 20, 30), fill=255)
    frame = Frame()
    frame.rectangle(position, position + 3, 20, 30, "red", filled=True)
    drawn = numpy.argwhere(numpy.asarray(frame) == Colour.RED.value)
    top, left = drawn.min(axis=0)
    assert (left, top) == image.getbbox()[:2]


def test_an_ink_by_name_in_any_case_and_whole_numbers_of_any_kind_draw_as_the_colour():
    by_name = Frame(paper="yellow")
    by_name.line(numpy.int64(1), True, 30, 40, "Red", width=numpy.uint8(2))
    by_name.text(0, 50, "hi", epaper29.Font12, "BLACK", paper="white")
    exact = Frame(paper=Colour.YELLOW)
    exact.line(1, 1, 30, 40, Colour.RED, width=2)
    exact.text(0, 50, "hi", epaper29.Font12, Colour.BLACK, paper=Colour.WHITE)
    assert by_name == exact


def test_a_bitmap_font_draws_one_cell_for_each_character_of_utf8():
    degrees, marks = Frame(), Frame()
    degrees.text(0, 0, "23 °C, 5 €", epaper29.Font24, Colour.BLACK)
    marks.text(0, 0, "23 ?C, 5 ?", epaper29.Font24, Colour.BLACK)
    assert degrees == marks


def test_a_font_says_what_it_took_and_measures_text():
    font = epaper29.Font("DejaVu Sans", 24)
    assert font.family == "DejaVu Sans" and font.file.endswith(".ttf") and font.size == 24
    width, height, lines = font.measure("Hello")
    assert lines == 1 and 0 < height <= font.line_spacing + 2 and width > 3 * 24 // 2
    assert epaper29.Font(font.file, 24).measure("Hello") == (width, height, lines)
    assert font.measure("Hello\nHello") == (width, height + font.line_spacing, 2)
    assert font.measure("Hello Hello", wrap=width + 4)[2] == 2


@pytest.mark.parametrize("enum, names", [
    (Colour, ["BLACK", "WHITE", "YELLOW", "RED"]),
    (Rotation, ["PORTRAIT", "LANDSCAPE_FLIPPED", "PORTRAIT_FLIPPED", "LANDSCAPE"]),
    (Mirror, ["OFF", "LEFT_RIGHT", "TOP_BOTTOM", "BOTH"]),
    (epaper29.Align, ["LEFT", "CENTER", "RIGHT"]),
], ids=lambda e: getattr(e, "__name__", ""))
def test_an_enum_iterates_over_its_members_in_order(enum, names):
    assert [member.name for member in enum] == names and len(enum) == len(names)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_a_copied_frame_is_a_frame_of_its_own(copier):
    frame = Frame(Rotation.LANDSCAPE)
    frame.circle(100, 80, 30, Colour.RED, filled=True)
    twin = copier(frame)
    assert twin.bytes() == frame.bytes() and twin.rotation == Rotation.LANDSCAPE
    twin.clear(Colour.BLACK)
    assert frame.bytes() != twin.bytes() and numpy.asarray(frame).max() == Colour.RED.value


def drawing(rotation):
    """A frame with each ink at known places of its own coordinates."""
    frame = Frame(rotation)
    for x, y in [(0, 0), (1, 0), (0, 1)]:
        frame.point(x, y, Colour.RED)
    frame.point(frame.width - 1, frame.height - 1, Colour.YELLOW)
    frame.point(20, 1, Colour.BLACK)
    return frame


@pytest.mark.parametrize("rotation", ROTATIONS.values(), ids=ROTATIONS.keys())
def test_the_frame_as_an_array_the_stored_picture_and_an_image_come_back_the_same(rotation):
    frame = drawing(rotation)
    array = numpy.asarray(frame)
    assert array.shape == (frame.height, frame.width) and array.dtype == numpy.uint8
    assert array[0, 0] == array[0, 1] == array[1, 0] == Colour.RED.value
    assert array[-1, -1] == Colour.YELLOW.value and array[1, 20] == Colour.BLACK.value
    assert numpy.count_nonzero(array != Colour.WHITE.value) == 5

    stored = frame.stored()
    assert isinstance(stored, bytes) and len(stored) == 16128
    assert Frame.from_stored(stored, rotation).bytes() == frame.bytes()
    assert numpy.array_equal(numpy.asarray(Frame.from_stored(stored, rotation)), array)
    # The stored picture is the panel's own layout, whichever way the frame is turned.
    assert Frame.from_stored(stored, Rotation.PORTRAIT).bytes() == frame.bytes()

    for picture in (frame.to_image(), numpy.asarray(frame.to_image())):
        again = Frame.from_image(picture, rotation=rotation, dither="none")
        assert again.rotation == rotation and again.bytes() == frame.bytes()


def test_a_stored_picture_is_what_the_converter_makes_of_the_image():
    frame = drawing(Rotation.LANDSCAPE)
    assert frame.stored() == epaper29.convert(frame.to_image(), dither="none")


@pytest.mark.parametrize("size, rotation", [((384, 168), Rotation.LANDSCAPE),
                                             ((168, 384), Rotation.PORTRAIT),
                                             ((100, 100), Rotation.PORTRAIT)],
                         ids=["wide", "tall", "square"])
def test_from_image_turns_a_wide_picture_landscape_as_the_converter_does(size, rotation):
    image = Image.new("RGB", size, "white")
    image.paste((255, 0, 0), (0, 0, 12, 12))
    frame = Frame.from_image(image, dither="none")
    assert frame.rotation == rotation
    assert frame.stored() == epaper29.convert(image, dither="none")


BAD_FRAMES = {
    "a stored picture of the wrong size": (lambda: Frame.from_stored(bytes(100), Rotation.PORTRAIT),
                                           epaper29.BadInput),
    "a stored picture that is no bytes": (
        lambda: Frame.from_stored("x" * 16128, Rotation.PORTRAIT), TypeError),
    # The bytes do not say which way they were made: a landscape conversion read as portrait
    # would be a plainly wrong picture.
    "a stored picture without its rotation": (lambda: Frame.from_stored(bytes(16128)), TypeError),
    "a path for from_image": (lambda: Frame.from_image("picture.png"), TypeError),
    "an orientation against the rotation": (
        lambda: Frame.from_image(Image.new("RGB", (8, 8)), rotation=Rotation.PORTRAIT,
                                 orientation="landscape"), epaper29.BadInput),
    "a misspelt option": (lambda: Frame.from_image(Image.new("RGB", (8, 8)), dithr="none"),
                          TypeError),
}


@pytest.mark.parametrize("call, error", BAD_FRAMES.values(), ids=BAD_FRAMES.keys())
def test_a_frame_that_cannot_be_made_raises(call, error):
    with pytest.raises(error):
        call()
