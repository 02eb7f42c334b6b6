# epaper29.convert against epd-convert, and the pictures and options it refuses.
import os
import subprocess

import pytest
from PIL import Image

import epaper29


def scene(mode, size=(120, 90)):
    """A small picture with every hue, some greys and, where the mode has it, transparency."""
    image = Image.new("RGB", size)
    image.putdata([(x * 255 // size[0], y * 255 // size[1], (x + y) * 3 % 256)
                   for y in range(size[1]) for x in range(size[0])])
    if mode == "RGBA":
        image.putalpha(Image.linear_gradient("L").resize(size))
    elif mode == "P":
        image = image.quantize(16)
        image.info["transparency"] = 3
    elif mode != "RGB":
        image = image.convert(mode)
    return image


def epd_convert_of(program, picture, folder, args=()):
    output = folder / "out.bin"
    subprocess.run([program, str(picture), str(output), *args], check=True, capture_output=True)
    return output.read_bytes()


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "P", "L", "1"])
def test_a_pillow_image_in_any_mode_converts_as_epd_convert_converts_it_saved_as_png(
        mode, epd_convert, tmp_path):
    image = scene(mode)
    image.save(tmp_path / "picture.png")
    # Error diffusion carries a difference of one level in any pixel on to others.
    expected = epd_convert_of(epd_convert, tmp_path / "picture.png", tmp_path,
                              ["--dither", "floyd-steinberg"])
    assert epaper29.convert(image, dither="floyd-steinberg") == expected


# Each keyword option set and epd-convert's options for the same.
OPTIONS = {
    "defaults": ({}, []),
    "portrait crop": ({"orientation": "portrait", "fit": "crop"}, ["--portrait", "--fit", "crop"]),
    "landscape floyd-steinberg pure": (
        {"orientation": "landscape", "dither": "floyd-steinberg", "palette": "pure"},
        ["--landscape", "--dither", "floyd-steinberg", "--palette", "pure"]),
    "atkinson, None as the default": ({"dither": "atkinson", "fit": None}, ["--dither", "atkinson"]),
    "tone": ({"exposure": 1.5, "contrast": 0.8, "saturation": 0},
             ["--exposure", "1.5", "--contrast", "0.8", "--saturation", "0"]),
    "tone absolute, auto tone": ({"tone": "absolute", "auto_tone": True},
                                 ["--tone", "absolute", "--auto-tone"]),
    "auto tone off": ({"auto_tone": False}, []),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_the_keyword_options_are_epd_converts(options, epd_convert, tmp_path):
    image = scene("RGB")
    image.save(tmp_path / "picture.png")
    keywords, args = options
    stored = epaper29.convert(image, **keywords)
    assert isinstance(stored, bytes) and len(stored) == 16128
    assert stored == epd_convert_of(epd_convert, tmp_path / "picture.png", tmp_path, args)


# A value for each of the converter's options that differs from its default, as epd-convert and
# as a keyword; the orientations each on the picture whose own way is the other.
TABLE_SAMPLES = {
    "--landscape": ([], "orientation", "landscape", (80, 120)),
    "--portrait": ([], "orientation", "portrait", (120, 80)),
    "--fit": (["crop"], "fit", "crop", (120, 80)),
    "--dither": (["atkinson"], "dither", "atkinson", (120, 80)),
    "--palette": (["pure"], "palette", "pure", (120, 80)),
    "--exposure": (["1.6"], "exposure", 1.6, (120, 80)),
    "--contrast": (["1.4"], "contrast", 1.4, (120, 80)),
    "--saturation": (["0.3"], "saturation", 0.3, (120, 80)),
    "--tone": (["absolute"], "tone", "absolute", (120, 80)),
    "--auto-tone": ([], "auto_tone", True, (120, 80)),
}


@pytest.mark.parametrize("row", epaper29._epaper29._conversion_options, ids=lambda row: row[0])
def test_every_option_of_the_converters_table_is_a_keyword_converting_as_epd_convert(
        row, epd_convert, tmp_path):
    option, _ = row
    assert option in TABLE_SAMPLES, "the table has an option this test has no value for"
    args, keyword, value, size = TABLE_SAMPLES[option]
    scene("RGB", size).save(tmp_path / "picture.png")
    expected = epd_convert_of(epd_convert, tmp_path / "picture.png", tmp_path, [option, *args])
    assert expected != epd_convert_of(epd_convert, tmp_path / "picture.png", tmp_path)
    assert epaper29.convert(tmp_path / "picture.png", **{keyword: value}) == expected


def test_a_path_and_the_bytes_of_a_file_convert_as_epd_convert_does(epd_convert, tmp_path):
    jpeg = tmp_path / "picture.jpg"
    scene("RGB", (300, 500)).save(jpeg, quality=90)
    expected = epd_convert_of(epd_convert, jpeg, tmp_path, ["--dither", "atkinson"])
    data = jpeg.read_bytes()
    for picture in (jpeg, str(jpeg), data, bytearray(data), memoryview(data)):
        assert epaper29.convert(picture, dither="atkinson") == expected, type(picture).__name__


BAD_PICTURES = {
    "no bytes": b"",
    "not a picture": b"GIF89a" + bytes(100),
    "a PNG cut short": None,  # made below from a real one
    "a missing file": "/nonexistent/picture.png",
    "a folder": ".",
    "a path with a NUL": "picture\0.png",
    "bytes in pieces": memoryview(b"\x89PNG\r\n\x1a\n" * 8)[::2],
    "an image with no pixels": Image.new("RGB", (0, 0)),
}


@pytest.mark.parametrize("name", BAD_PICTURES)
def test_a_picture_that_cannot_be_used_raises_bad_input(name, tmp_path):
    picture = BAD_PICTURES[name]
    if picture is None:
        scene("RGB").save(tmp_path / "whole.png")
        picture = (tmp_path / "whole.png").read_bytes()[:300]
    with pytest.raises(epaper29.BadInput):
        epaper29.convert(picture)


BAD_OPTIONS = {
    "an unknown value": ({"fit": "stretch"}, "fit stretch: use crop or pad"),
    "a number for a choice": ({"dither": 3}, "dither 3: use"),
    "a flag's True": ({"palette": True}, "palette=True"),
    "a number as text": ({"exposure": "2"}, "exposure='2': give a number"),
    "a flag's True for a number": ({"contrast": True}, "contrast=True: give a number"),
    "an unknown orientation": ({"orientation": "sideways"}, "orientation sideways"),
    "a NUL in a value": ({"fit": "crop\0"}, "NUL"),
    "an unknown tone": ({"tone": "relative"}, "tone relative: use fit or absolute"),
    "text for a flag": ({"auto_tone": "yes"}, "auto_tone='yes'"),
}


@pytest.mark.parametrize("options, message", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_an_option_that_cannot_be_used_raises_bad_input_naming_it(options, message):
    with pytest.raises(epaper29.BadInput, match=message.replace("(", r"\(")):
        epaper29.convert(scene("RGB"), **options)


@pytest.mark.parametrize("picture", [42, None, ["picture.png"]], ids=["int", "None", "list"])
def test_what_is_no_picture_at_all_raises_type_error(picture):
    with pytest.raises(TypeError):
        epaper29.convert(picture)


def test_a_misspelt_keyword_is_a_type_error_as_in_any_python_call():
    with pytest.raises(TypeError, match="dithr"):
        epaper29.convert(scene("RGB"), dithr="none")


numpy = pytest.importorskip("numpy")


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_an_array_of_pixels_converts_as_the_same_pillow_image(mode):
    image = scene(mode)
    array = numpy.asarray(image)
    assert array.shape == (90, 120, len(mode)) and array.dtype == numpy.uint8
    assert epaper29.convert(array) == epaper29.convert(image)


def test_an_array_in_any_strides_is_taken_as_it_stands():
    array = numpy.asarray(scene("RGB"))
    turned = array.transpose(1, 0, 2)[::-1]  # a view, not a copy: strides of its own
    assert not turned.flags.c_contiguous
    expected = epaper29.convert(numpy.ascontiguousarray(turned), dither="none")
    assert epaper29.convert(turned, dither="none") == expected


BAD_ARRAYS = {
    "grey, two dimensions": numpy.zeros((90, 120), numpy.uint8),
    "two channels": numpy.zeros((90, 120, 2), numpy.uint8),
    "floats": numpy.zeros((90, 120, 3), numpy.float32),
    "16 bits": numpy.zeros((90, 120, 3), numpy.uint16),
    "no pixels": numpy.zeros((0, 120, 3), numpy.uint8),
}


@pytest.mark.parametrize("array", BAD_ARRAYS.values(), ids=BAD_ARRAYS.keys())
def test_an_array_that_is_no_picture_raises_bad_input(array):
    with pytest.raises(epaper29.BadInput):
        epaper29.convert(array)


@pytest.mark.parametrize("kind, error", [("missing", FileNotFoundError),
                                         ("a folder", IsADirectoryError),
                                         ("unreadable", PermissionError)])
def test_a_file_that_cannot_be_read_raises_the_oserror_naming_it(kind, error, tmp_path):
    path = tmp_path / "photo.jpg"
    if kind == "a folder":
        path.mkdir()
    elif kind == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads any file")
        path.write_bytes(b"")
        path.chmod(0)
    with pytest.raises(error) as raised:
        epaper29.convert(path)
    assert isinstance(raised.value, epaper29.BadInput)
    assert raised.value.filename == str(path)
    assert str(path) in str(raised.value)
