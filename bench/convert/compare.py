#!/usr/bin/env python3
"""Compares epd-convert with ImageMagick on the same pictures and the same four inks.

    bench/convert/compare.py [--build DIR] [--runs N] [--photos DIR] [--count N] [--keep DIR]

Two sets of pictures, each given to both tools at four times the panel's size, so that both
must shrink it:
- drawn scenes (sample-picture), whose reference is the scene drawn directly at the panel's
  size (16 x 16 samples a pixel);
- photographs from Debian's mate-backgrounds (/usr/share/backgrounds/mate/nature), fitted to
  the panel by cropping, in linear light; their reference is the same fitted at the panel's
  size.
For each it runs

    epd-convert IN OUT.bin --preview OURS.png                      (the default, search)
    epd-convert IN OUT.bin --preview FS.png --dither floyd-steinberg
    convert IN -colorspace RGB -resize 168x384! -dither FloydSteinberg \
        -remap inks-linear.png -colorspace sRGB PNG24:IM.png          (linear light)
    convert IN -resize 168x384! -dither FloydSteinberg -remap inks.png PNG24:IM-SRGB.png

and prints each one's perceptual error: the mean CIEDE2000 between the result and the
reference, both blurred by a Gaussian of sigma 1 pixel in linear light first, as the eye
blurs a dither pattern at reading distance; and the wall time (the median of N runs) of the
default conversion and of ImageMagick in linear light, run side by side.

It does so for each way the tones meet the inks' (--tone): absolute, against the picture
itself; and fit, the default, against the picture as fit maps it (CIE L* from 0-100 onto the
black ink's to the white ink's, a* and b* kept), ImageMagick being given that mapped picture,
so that each halftone is measured against what it was asked to draw.

Beside them it prints the floor: the least error any halftone with these inks could leave,
found by gamut_floor (built beside this script's benchmarks). A blurred result pixel is a mix
of the inks, so it lies in their convex hull in linear RGB; no result comes closer to the
blurred reference pixel than the nearest point of that hull. The summary gives the best
possible improvement over ImageMagick (1 - floor/IM lin) beside the one achieved.

Then what the error does not weigh and the eye does, for each method and ImageMagick: the
share of red and yellow pixels on flat greys and on two of the photos made black and white
(none belongs there), and how much of each bar of a dashboard, in pure RGB and in the inks'
own colours, comes out in other inks (none should), with each --tone. --eye-only prints just
these. Then the tones a ramp keeps: for a 16-step ramp from black to white (384 x 168, so
landscape on the panel), the share of black and the mean light (CIE L*, of the inks' colours)
of each step, with each method and --tone; and the share of black on 1-pixel lines of grey
200 and 128 on white.

Only python3's standard library and the tools themselves. ImageMagick is Debian's imagemagick;
/usr/bin/convert is used by its full path, since another `convert` may come first on PATH.
"""

import argparse
import math
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAGICK = "/usr/bin/convert"
WIDTH, HEIGHT = 168, 384
SCALE = 4  # test pictures are this many times the panel's size


# --- PNG, just enough of it -------------------------------------------------------------------

def png_read(path):
    """Returns (width, height, [(r, g, b), ...]) of an 8-bit RGB, RGBA, grey or palette PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    pos, idat, plte = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            plte = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or interlace != 0:
        raise ValueError(path + ": only 8-bit, non-interlaced PNGs")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    stride = w * channels
    prev = bytearray(stride)
    pixels = []
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        prev = line
        for x in range(w):
            px = line[x * channels:(x + 1) * channels]
            if ctype == 3:
                pixels.append(plte[px[0]])
            elif ctype in (0, 4):
                pixels.append((px[0], px[0], px[0]))
            else:
                pixels.append(tuple(px[:3]))
    return w, h, pixels


def png_write(path, w, h, pixels):
    raw = b"".join(b"\x00" + bytes(v for p in pixels[y * w:(y + 1) * w] for v in p)
                   for y in range(h))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# --- colour -----------------------------------------------------------------------------------

LINEAR = [(v / 255 / 12.92) if v / 255 <= 0.04045 else ((v / 255 + 0.055) / 1.055) ** 2.4
          for v in range(256)]


def to_linear(pixels):
    return [[LINEAR[p[c]] for p in pixels] for c in range(3)]


def blur(channel, w, h, sigma=1.0):
    radius = int(math.ceil(3 * sigma))
    k = [math.exp(-(i * i) / (2 * sigma * sigma)) for i in range(-radius, radius + 1)]
    total = sum(k)
    k = [v / total for v in k]
    tmp = [0.0] * (w * h)
    for y in range(h):
        row = channel[y * w:(y + 1) * w]
        for x in range(w):
            s = 0.0
            for i, kv in enumerate(k):
                xx = min(max(x + i - radius, 0), w - 1)
                s += row[xx] * kv
            tmp[y * w + x] = s
    out = [0.0] * (w * h)
    for y in range(h):
        for x in range(w):
            s = 0.0
            for i, kv in enumerate(k):
                yy = min(max(y + i - radius, 0), h - 1)
                s += tmp[yy * w + x] * kv
            out[y * w + x] = s
    return out


def lab(r, g, b):
    """CIELAB (D65) of linear sRGB."""
    x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047
    y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b
    z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883

    def f(t):
        return t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116

    fx, fy, fz = f(x), f(y), f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def lab_to_linear(l, a, b):
    fy = (l + 16) / 116
    fx, fz = fy + a / 500, fy - b / 200

    def f_inv(f):
        return f ** 3 if f > 6 / 29 else (116 * f - 16) * 27 / 24389

    x, y, z = f_inv(fx) * 0.95047, f_inv(fy), f_inv(fz) * 1.08883
    return (3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
            -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z)


def to_srgb8(v):
    v = min(max(v, 0.0), 1.0)
    s = v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return int(round(s * 255))


def fit_map(src, out, ink_list):
    """The picture as --tone fit maps it: L* from 0-100 onto the black ink's to the white
    ink's, a* and b* kept; an 8-bit RGB PNG."""
    low = lab(*(LINEAR[v] for v in ink_list[0]))[0]
    scale = (lab(*(LINEAR[v] for v in ink_list[1]))[0] - low) / 100
    subprocess.run([MAGICK, src, "PNG24:" + out], check=True)  # a JPEG too, as 8-bit RGB
    w, h, pixels = png_read(out)
    memo = {}
    mapped = []
    for p in pixels:
        q = memo.get(p)
        if q is None:
            l, a, b = lab(LINEAR[p[0]], LINEAR[p[1]], LINEAR[p[2]])
            q = memo[p] = tuple(to_srgb8(c) for c in lab_to_linear(low + scale * l, a, b))
        mapped.append(q)
    png_write(out, w, h, mapped)


def de2000(l1, a1, b1, l2, a2, b2):
    c1, c2 = math.hypot(a1, b1), math.hypot(a2, b2)
    cm = (c1 + c2) / 2
    g = 0.5 * (1 - math.sqrt(cm ** 7 / (cm ** 7 + 25 ** 7)))
    a1p, a2p = a1 * (1 + g), a2 * (1 + g)
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360
    h2p = math.degrees(math.atan2(b2, a2p)) % 360
    dl, dc = l2 - l1, c2p - c1p
    if c1p * c2p == 0:
        dh = 0
    elif abs(h2p - h1p) <= 180:
        dh = h2p - h1p
    elif h2p - h1p > 180:
        dh = h2p - h1p - 360
    else:
        dh = h2p - h1p + 360
    dhh = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dh / 2))
    lm, cmp_ = (l1 + l2) / 2, (c1p + c2p) / 2
    if c1p * c2p == 0:
        hm = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        hm = (h1p + h2p) / 2
    elif h1p + h2p < 360:
        hm = (h1p + h2p + 360) / 2
    else:
        hm = (h1p + h2p - 360) / 2
    t = (1 - 0.17 * math.cos(math.radians(hm - 30)) + 0.24 * math.cos(math.radians(2 * hm)) +
         0.32 * math.cos(math.radians(3 * hm + 6)) - 0.20 * math.cos(math.radians(4 * hm - 63)))
    sl = 1 + 0.015 * (lm - 50) ** 2 / math.sqrt(20 + (lm - 50) ** 2)
    sc = 1 + 0.045 * cmp_
    sh = 1 + 0.015 * cmp_ * t
    rt = (-2 * math.sqrt(cmp_ ** 7 / (cmp_ ** 7 + 25 ** 7)) *
          math.sin(math.radians(60 * math.exp(-(((hm - 275) / 25) ** 2)))))
    return math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dhh / sh) ** 2 +
                     rt * (dc / sc) * (dhh / sh))


def blurred_lab(path):
    w, h, pixels = png_read(path)
    if (w, h) != (WIDTH, HEIGHT):
        raise ValueError("%s is %d x %d, not %d x %d" % (path, w, h, WIDTH, HEIGHT))
    r, g, b = (blur(c, w, h) for c in to_linear(pixels))
    return [lab(*p) for p in zip(r, g, b)]


def errors(result, reference):
    d76 = [math.dist(p, q) for p, q in zip(result, reference)]
    d00 = [de2000(*p, *q) for p, q in zip(result, reference)]
    return statistics.fmean(d76), statistics.fmean(d00)


# --- running ----------------------------------------------------------------------------------

def timed(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def inks():
    """The panel's inks from epd/panel/panel_inks.h, in file order (black, white, yellow, red)."""
    text = open(os.path.join(ROOT, "epd", "panel", "panel_inks.h")).read()
    found = re.findall(r"\{0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2})\}", text)
    return [tuple(int(v, 16) for v in t) for t in found]


COLUMNS = """Columns, for each picture (lower is better in every one):
  ours s, IM s   wall time of epd-convert (default) and of ImageMagick in linear light
  ours/IM        the two times' ratio
  ours, FS       mean CIEDE2000 after a one-pixel blur: epd-convert's default (search), and
                 its Floyd-Steinberg
  IM lin, IM sRGB  the same for ImageMagick's Floyd-Steinberg in linear light, and in sRGB
                 as it is commonly run
  floor          the least any halftone with these inks could leave: the mean distance from
                 the blurred reference to the nearest mix of the inks
  vs IM lin      ours against ImageMagick in linear light (negative: ours is lower)"""


def magick_linear(src, palette_linear, out):
    return [MAGICK, src, "-colorspace", "RGB", "-resize", "%dx%d!" % (WIDTH, HEIGHT), "-dither",
            "FloydSteinberg", "-remap", palette_linear, "-colorspace", "sRGB", "PNG24:" + out]


def fitted(photo, out, scale):
    """The photo cropped to the panel's shape at `scale` times its size, in linear light."""
    size = "%dx%d" % (WIDTH * scale, HEIGHT * scale)
    subprocess.run([MAGICK, photo, "-colorspace", "RGB", "-resize", size + "^", "-gravity",
                    "center", "-extent", size, "-colorspace", "sRGB", "PNG24:" + out], check=True)


def floor_tool_agrees(floor):
    """Whether gamut_floor's CIEDE2000 is this script's, on pairs from Sharma, Wu and Dalal's
    test data and some of this project's own colours."""
    pairs = [(50, 2.6772, -79.7751, 50, 0, -82.7485), (50, 2.5, 0, 50, 0, -2.5),
             (22.7233, 20.0904, -46.694, 23.0331, 14.973, -42.5619),
             (90.8027, -2.0831, 1.441, 91.1528, -1.6435, 0.0447),
             (81.85, -2.30, -16.97, 81.0, 0.647, 4.113)]  # hues half a turn apart
    for pair in pairs:
        out = subprocess.run([floor, "--de2000", *map(str, pair)], check=True,
                             capture_output=True, text=True).stdout
        if abs(float(out) - de2000(*pair)) > 1e-9:
            return False
    return True


def compare_one(label, src, ref, work, tools, runs, tone):
    """One picture with --tone `tone`: under fit, ImageMagick is given the picture as fit maps
    it, and the reference is mapped so too."""
    convert, palette, palette_linear, floor, ink_hex, ink_list = tools
    stem = os.path.join(work, "%s-%s" % (label.replace(".", "-"), tone))
    ours, fs, im, im_srgb = (stem + tail for tail in ("-ours.png", "-fs.png", "-im.png",
                                                      "-im-srgb.png"))
    im_src = src
    if tone == "fit":
        im_src, mapped_ref = stem + "-mapped.png", stem + "-mapped-ref.png"
        fit_map(src, im_src, ink_list)
        fit_map(ref, mapped_ref, ink_list)
        ref = mapped_ref
    out = os.path.join(work, "out.bin")
    t_ours = timed([convert, src, out, "--preview", ours, "--tone", tone], runs)
    t_im = timed(magick_linear(im_src, palette_linear, im), runs)
    subprocess.run([convert, src, out, "--preview", fs, "--dither", "floyd-steinberg", "--tone",
                    tone], check=True)
    subprocess.run([MAGICK, im_src, "-resize", "%dx%d!" % (WIDTH, HEIGHT), "-dither",
                    "FloydSteinberg", "-remap", palette, "PNG24:" + im_srgb], check=True)
    reference = blurred_lab(ref)
    e = [errors(blurred_lab(path), reference)[1] for path in (ours, fs, im, im_srgb)]
    # The same error by gamut_floor's own blur and colour formulas: its floor is on this scale.
    again = float(subprocess.run([floor, ref, "--against", ours], check=True,
                                 capture_output=True, text=True).stdout)
    if abs(again - e[0]) > 1e-6:
        sys.exit("compare.py: gamut_floor measures %s as %.6f, not %.6f" % (label, again, e[0]))
    e.append(float(subprocess.run([floor, ref, *ink_hex], check=True, capture_output=True,
                                  text=True).stdout))
    print("%-18s %7.3f %7.3f %7.2f   %6.2f %6.2f %7.2f %8.2f %6.2f   %+6.1f%%" %
          (label, t_ours, t_im, t_ours / t_im, *e, 100 * (e[0] / e[2] - 1)), flush=True)
    return t_ours, t_im, e


# --- what the eye is surest of -----------------------------------------------------------------

METHODS = ["search", "floyd-steinberg", "atkinson", "none"]
TONES = ["absolute", "fit"]
GREYS = [100, 150, 200, 230, 245]


def shares(path, ink_list, box=None):
    """The share of each ink in a result (or the part of it in box = x0, y0, x1, y1), each
    pixel taken as the ink nearest its colour: ImageMagick's round trip through linear light
    moves the inks' colours by a step or so."""
    w, h, pixels = png_read(path)
    x0, y0, x1, y1 = box or (0, 0, w, h)
    out = {}
    for y in range(y0, y1):
        for x in range(x0, x1):
            p = pixels[y * w + x]
            ink = min(ink_list, key=lambda c: sum((a - b) ** 2 for a, b in zip(c, p)))
            out[ink] = out.get(ink, 0) + 1
    total = (x1 - x0) * (y1 - y0)
    return {p: n / total for p, n in out.items()}


def dashboard(ink_list):
    """Bars in pure RGB and in the inks' own colours on white, as (picture, [(box, colour)])."""
    bars = [(255, 0, 0), (255, 255, 0), (0, 0, 0), ink_list[3], ink_list[2], ink_list[0]]
    pixels = [(255, 255, 255)] * (WIDTH * HEIGHT)
    boxes = []
    for i, colour in enumerate(bars):
        x0, y0, x1, y1 = 10, 12 + 60 * i, WIDTH - 10, 52 + 60 * i
        for y in range(y0, y1):
            for x in range(x0, x1):
                pixels[y * WIDTH + x] = colour
        boxes.append(((x0, y0, x1, y1), colour))
    return pixels, boxes


def eye_checks(work, convert, palette_linear, ink_list, photos, tone):
    """Prints, for each method, the share of red and yellow on flat greys and black-and-white
    photos, and how much of each solid bar of a dashboard comes out in other inks."""
    def run(method, src, out):
        if method == "IM lin":
            subprocess.run(magick_linear(src, palette_linear, out), check=True)
        else:
            subprocess.run([convert, src, os.path.join(work, "eye.bin"), "--preview", out,
                            "--dither", method, "--tone", tone], check=True)

    methods = METHODS + ["IM lin"]
    inks_rgb = [tuple(c) for c in ink_list]  # black, white, yellow, red
    colours = {inks_rgb[2], inks_rgb[3]}
    pictures = []
    for g in GREYS:
        path = os.path.join(work, "grey-%d.png" % g)
        png_write(path, WIDTH, HEIGHT, [(g, g, g)] * (WIDTH * HEIGHT))
        pictures.append(("grey %d" % g, path))
    for photo in photos:
        path = os.path.join(work, "bw-%s.png" % os.path.splitext(os.path.basename(photo))[0])
        size = "%dx%d" % (WIDTH * SCALE, HEIGHT * SCALE)
        subprocess.run([MAGICK, photo, "-resize", size + "^", "-gravity", "center", "-extent",
                        size, "-colorspace", "Gray", "-type", "TrueColor", "PNG24:" + path],
                       check=True)
        pictures.append(("b&w " + os.path.basename(photo), path))
    print()
    print("--tone %s" % tone)
    print("Red and yellow, % of the pixels, on greys and black-and-white photos (0 is right):")
    print("%-22s" % "picture" + "".join("%17s" % m for m in methods))
    for label, src in pictures:
        row = []
        for method in methods:
            out = os.path.join(work, "eye.png")
            run(method, src, out)
            row.append(100 * sum(v for p, v in shares(out, inks_rgb).items() if p in colours))
        print("%-22s" % label[:22] + "".join("%17.2f" % v for v in row), flush=True)

    pixels, boxes = dashboard(ink_list)
    src = os.path.join(work, "dashboard.png")
    png_write(src, WIDTH, HEIGHT, pixels)
    # The ink each bar must come out in: black, white, yellow, red, in picture order.
    want = {(255, 0, 0): 3, (255, 255, 0): 2, (0, 0, 0): 0, inks_rgb[3]: 3, inks_rgb[2]: 2,
            inks_rgb[0]: 0}
    print()
    print("Solid bars: % of each bar in other inks (0 is solid)")
    print("%-22s" % "bar" + "".join("%17s" % m for m in methods))
    results = {}
    for method in methods:
        out = os.path.join(work, "dash-%s.png" % method.replace(" ", "-"))
        run(method, src, out)
        results[method] = out
    for box, colour in boxes:
        ink = inks_rgb[want[colour]]
        row = [100 * (1 - shares(results[m], inks_rgb, box).get(ink, 0)) for m in methods]
        print("%-22s" % ("#%02X%02X%02X" % colour) + "".join("%17.2f" % v for v in row))


def ramp_table(work, convert, ink_list):
    """Prints the share of black and the mean light of each step of a 16-step ramp, and the
    share of black on thin grey lines, for each --tone and method."""
    w, h = HEIGHT, WIDTH  # wide, so landscape on the panel: each step 24 pixels by 168
    steps = 16
    ramp = os.path.join(work, "ramp.png")
    png_write(ramp, w, h, [(255 * (x * steps // w) // (steps - 1),) * 3
                           for y in range(h) for x in range(w)])
    # Lines of grey 200 and 128, 1 pixel wide, across and down, on white (portrait).
    line_px = [(255, 255, 255)] * (WIDTH * HEIGHT)
    line_at = {200: [], 128: []}
    for grey, y0 in ((200, 40), (128, 200)):
        for x in range(10, WIDTH - 10):
            for y in (y0, y0 + 40):
                line_px[y * WIDTH + x] = (grey,) * 3
                line_at[grey].append((x, y))
        for y in range(y0 + 60, y0 + 150):
            for x in (20, 60):
                line_px[y * WIDTH + x] = (grey,) * 3
                line_at[grey].append((x, y))
    lines = os.path.join(work, "lines.png")
    png_write(lines, WIDTH, HEIGHT, line_px)
    black = tuple(ink_list[0])
    print()
    print("A 16-step ramp, black to white: % black, and the mean light (CIE L*) of each step;")
    print("1-pixel lines of grey 200 and 128 on white: % black")
    print("%-34s" % "" + "".join("%6d" % (255 * i // (steps - 1)) for i in range(steps)) +
          "  min step  line 200  line 128")
    for tone in TONES:
        for method in METHODS:
            preview = os.path.join(work, "ramp-out.png")
            subprocess.run([convert, ramp, os.path.join(work, "ramp.bin"), "--preview", preview,
                            "--dither", method, "--tone", tone], check=True)
            pw, ph, pixels = png_read(preview)  # as the picture lies: 384 x 168
            share, light = [], []
            for i in range(steps):
                band = [pixels[y * pw + x] for y in range(ph)
                        for x in range(i * pw // steps, (i + 1) * pw // steps)]
                share.append(100 * sum(p == black for p in band) / len(band))
                y = statistics.fmean(0.2126729 * LINEAR[p[0]] + 0.7151522 * LINEAR[p[1]] +
                                     0.0721750 * LINEAR[p[2]] for p in band)
                light.append(lab(y, y, y)[0])
            subprocess.run([convert, lines, os.path.join(work, "lines.bin"), "--preview", preview,
                            "--dither", method, "--tone", tone, "--portrait"], check=True)
            lw, _, lpx = png_read(preview)
            on_line = [100 * sum(lpx[y * lw + x] == black for x, y in line_at[g]) /
                       len(line_at[g]) for g in (200, 128)]
            label = "%s, %s" % (tone, method)
            print("%-34s" % (label + " % black") + "".join("%6.1f" % v for v in share))
            print("%-34s" % (label + " L*") + "".join("%6.1f" % v for v in light) +
                  "  %8.2f  %8.1f  %8.1f" % (min(b - a for a, b in zip(light, light[1:])),
                                             *on_line), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--photos", default="/usr/share/backgrounds/mate/nature")
    parser.add_argument("--count", type=int, default=8, help="photos to take (0: none)")
    parser.add_argument("--keep", help="keep the pictures in this folder")
    parser.add_argument("--eye-only", action="store_true",
                        help="only the shares of red and yellow on greys and the solid bars, "
                        "and the ramp")
    args = parser.parse_args()

    tools = os.path.join(args.build, "tools")
    sample = os.path.join(tools, "sample-picture", "sample-picture")
    convert = os.path.join(tools, "epd-convert", "epd-convert")
    floor = os.path.join(args.build, "bench", "convert", "gamut_floor")
    for path in (sample, convert, floor, MAGICK):
        if not os.access(path, os.X_OK):
            sys.exit("compare.py: %s is missing (build the project; apt-get install imagemagick)"
                     % path)
    photos = []
    if args.count > 0:
        if not os.path.isdir(args.photos):
            sys.exit("compare.py: no photos in %s (apt-get install mate-backgrounds, or give "
                     "--photos DIR)" % args.photos)
        photos = sorted(f for f in os.listdir(args.photos)
                        if f.lower().endswith((".jpg", ".jpeg", ".png")))[:args.count]

    work = args.keep or tempfile.mkdtemp(prefix="epd-compare-")
    os.makedirs(work, exist_ok=True)
    palette = os.path.join(work, "inks.png")
    palette_linear = os.path.join(work, "inks-linear.png")
    ink_list = inks()
    png_write(palette, len(ink_list), 1, ink_list)
    subprocess.run([MAGICK, palette, "-colorspace", "RGB", palette_linear], check=True)
    if not floor_tool_agrees(floor):
        sys.exit("compare.py: gamut_floor's CIEDE2000 is not this script's")
    setup = (convert, palette, palette_linear, floor, ["%02X%02X%02X" % c for c in ink_list],
             ink_list)

    bw = [os.path.join(args.photos, name) for name in photos[:2]]
    if args.eye_only:
        for tone in TONES:
            eye_checks(work, convert, palette_linear, ink_list, bw, tone)
        ramp_table(work, convert, ink_list)
        return
    print(COLUMNS)
    scenes = []
    for scene, ext in [("sunset", "png"), ("gradients", "png"), ("meadow", "png"),
                       ("meadow", "jpg")]:
        src = os.path.join(work, "%s.%s" % (scene, ext))
        ref = os.path.join(work, "%s-ref.png" % scene)
        subprocess.run([sample, scene, src, str(WIDTH * SCALE), str(HEIGHT * SCALE), "2"],
                       check=True)
        subprocess.run([sample, scene, ref, str(WIDTH), str(HEIGHT), "16"], check=True)
        scenes.append(("%s.%s" % (scene, ext), src, ref))
    shots = []
    for name in photos:
        stem = os.path.splitext(name)[0]
        src = os.path.join(work, "photo-%s.png" % stem)
        ref = os.path.join(work, "photo-%s-ref.png" % stem)
        fitted(os.path.join(args.photos, name), src, SCALE)
        fitted(os.path.join(args.photos, name), ref, 1)
        shots.append((name, src, ref))
    for tone in TONES:
        print()
        print("--tone %s: against the picture%s" %
              (tone, " as fit maps it, which ImageMagick is given" if tone == "fit" else ""))
        print("%-18s %7s %7s %7s   %6s %6s %7s %8s %6s   %7s" %
              ("picture", "ours s", "IM s", "ours/IM", "ours", "FS", "IM lin", "IM sRGB",
               "floor", "vs IM lin"), flush=True)
        for label, src, ref in scenes:
            compare_one(label, src, ref, work, setup, args.runs, tone)
        results = [compare_one(label, src, ref, work, setup, args.runs, tone)
                   for label, src, ref in shots]
        if results:
            t_ours = statistics.fmean(r[0] for r in results)
            t_im = statistics.fmean(r[1] for r in results)
            e = [statistics.fmean(r[2][i] for r in results) for i in range(5)]
            print("%-18s %7.3f %7.3f %7.2f   %6.2f %6.2f %7.2f %8.2f %6.2f   %+6.1f%%" %
                  ("photos, mean", t_ours, t_im, t_ours / t_im, *e, 100 * (e[0] / e[2] - 1)))
            print("On the photos, below ImageMagick in linear light: at best %.1f%% (1 - "
                  "floor/IM lin), achieved %.1f%% (1 - ours/IM lin)" %
                  (100 * (1 - e[4] / e[2]), 100 * (1 - e[0] / e[2])))
    for tone in TONES:
        eye_checks(work, convert, palette_linear, ink_list, bw, tone)
    ramp_table(work, convert, ink_list)
    if args.keep:
        print("pictures in", work)


if __name__ == "__main__":
    main()
