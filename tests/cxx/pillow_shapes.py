#!/usr/bin/python3
"""Writes pillow-shapes.txt: each shape of the table below drawn with Pillow's ImageDraw on a
384 x 168 image (a landscape frame), with the pixels it covers. The C++ frame test draws the
same calls and must cover the same pixels.

Run it after changing the table: tests/cxx/pillow_shapes.py > tests/cxx/pillow-shapes.txt

Left out, where Pillow 9.4 (Debian 12's) draws what no caller would want and the frame draws
the plain shape: the outline of a one-pixel rectangle (Pillow adds the pixel below it), a filled
circle of radius 0 (Pillow draws nothing; its outline is the one pixel), outlines wider than a
pixel of circles and lines wider than a pixel (Pillow's own polygons).

A line is the call as the test takes it, " = ", then the covered pixels row by row as spans
"y:x0-x1" (or "-" for none).
"""
from PIL import Image, ImageDraw

WIDTH, HEIGHT = 384, 168

# point x y | line x0 y0 x1 y1 | rectangle x0 y0 x1 y1 outline|filled width
# | circle x y radius outline|filled
SHAPES = """
point 0 0
point 383 167
point 10 20
point -1 5
point 384 5
line 10 10 20 10
line 10 10 10 20
line 10 10 20 20
line 0 0 3 1
line 3 0 0 2
line 20 20 10 13
line 10 13 20 20
line 5 5 5 5
line -10 -5 30 12
line 370 160 400 180
line 100 -20 120 200
line 0 167 383 0
line -50 -50 -10 -10
rectangle 10 10 20 20 outline 1
rectangle 10 10 20 20 filled 1
rectangle 300 100 400 200 filled 1
rectangle 300 100 400 200 outline 1
rectangle -5 -5 5 5 outline 1
rectangle 10 10 40 30 outline 3
rectangle 10 10 14 30 outline 3
rectangle 50 50 60 50 filled 1
rectangle 0 0 383 167 outline 2
rectangle -20 -20 -5 -5 filled 1
circle 50 50 10 outline
circle 50 50 10 filled
circle 0 0 20 filled
circle 380 84 12 outline
circle 200 84 1 outline
circle 200 84 1 filled
circle 200 84 5 filled
circle 200 84 37 outline
circle 100 -5 10 filled
circle 200 84 0 outline
"""


def draw(call):
    image = Image.new("1", (WIDTH, HEIGHT), 0)
    d = ImageDraw.Draw(image)
    name, *args = call.split()
    if name == "point":
        d.point((int(args[0]), int(args[1])), fill=1)
    elif name == "line":
        d.line(tuple(int(a) for a in args), fill=1, width=1)
    elif name == "rectangle":
        box = tuple(int(a) for a in args[:4])
        if args[4] == "filled":
            d.rectangle(box, fill=1)
        else:
            d.rectangle(box, outline=1, width=int(args[5]))
    elif name == "circle":
        x, y, r = (int(a) for a in args[:3])
        box = (x - r, y - r, x + r, y + r)
        if args[3] == "filled":
            d.ellipse(box, fill=1)
        else:
            d.ellipse(box, outline=1)
    return image


def spans(image):
    out = []
    for y in range(HEIGHT):
        x = 0
        while x < WIDTH:
            if image.getpixel((x, y)):
                start = x
                while x < WIDTH and image.getpixel((x, y)):
                    x += 1
                out.append(f"{y}:{start}-{x - 1}")
            else:
                x += 1
    return " ".join(out) or "-"


for line in SHAPES.strip().splitlines():
    print(f"{line} = {spans(draw(line))}")
