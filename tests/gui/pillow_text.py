#!/usr/bin/python3
"""Draws one line of text as Pillow with raqm lays it out, as rows of '#' and '.'.

    pillow_text.py FONT_FILE SIZE WIDTH HEIGHT X BASELINE TEXT

The text's baseline starts at (X, BASELINE) of a WIDTH x HEIGHT picture. Glyphs are anti-aliased
with FreeType's default hinting, as raqm takes its advances with, and a pixel of half coverage
or more is ink. Exits 77 when Pillow or its raqm layout is missing, so that the test that runs
it can skip.
"""

import sys

try:
    from PIL import Image, ImageDraw, ImageFont, features
except ImportError:
    sys.exit(77)


def main():
    if not features.check("raqm"):
        sys.exit(77)
    font_file, size, width, height, x, baseline, text = sys.argv[1:8]
    font = ImageFont.truetype(font_file, int(size), layout_engine=ImageFont.Layout.RAQM)
    im = Image.new("L", (int(width), int(height)), 0)
    ImageDraw.Draw(im).text((int(x), int(baseline)), text, font=font, fill=255, anchor="ls")
    for y in range(im.height):
        print("".join("#" if im.getpixel((x, y)) >= 128 else "." for x in range(im.width)))


if __name__ == "__main__":
    main()
