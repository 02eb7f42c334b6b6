#!/usr/bin/python3
"""Times the demo's scene drawn by the drawing library against Pillow drawing the same scene.

    bench/gui/compare_pillow.py [--build DIR] [--runs N]

Pillow (Debian's python3-pil, hence /usr/bin/python3) draws the scene as the demo does: a white
384 x 168 landscape image, the four points, two lines, two rectangles, two circles and the four
strings in the same five bitmap fonts (written out as BDF by scene_bench --bdf, each cell on a
white background), then turns it onto the panel and packs it into the 16,128-byte frame, four
pixels a byte. The library's figure is scene_bench's BM_Scene, run in the same invocation,
each of the N runs of it taken in turn with one of Pillow's. Both are the time per whole scene;
the ratio is Pillow's fastest over the library's fastest (and the same of the medians).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import BdfFontFile, Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BLACK, WHITE, YELLOW, RED = 0, 1, 2, 3  # panel colour codes, drawn as palette indices


def load_fonts(bench, folder):
    subprocess.run([bench, "--bdf", folder], check=True)
    fonts = {}
    for name in ("Font16", "Font20", "Font24"):
        with open(os.path.join(folder, name + ".bdf"), "rb") as fp:
            BdfFontFile.BdfFontFile(fp).save(os.path.join(folder, name))
        fonts[name] = ImageFont.load(os.path.join(folder, name + ".pil"))
    return fonts


def scene(fonts):
    im = Image.new("P", (384, 168), WHITE)
    d = ImageDraw.Draw(im)
    # Points of size 1 to 4, centred one pixel left of and above their positions.
    for x, y, ink, size in ((3, 1, BLACK, 1), (3, 15, YELLOW, 2), (5, 40, RED, 3),
                            (5, 55, BLACK, 4)):
        d.rectangle((x - size, y - size, x + size - 2, y + size - 2), fill=ink)
    d.line((14, 4, 54, 109), fill=BLACK)
    d.line((14, 49, 54, 9), fill=BLACK)
    d.rectangle((14, 4, 54, 44), outline=BLACK)
    d.rectangle((89, 4, 128, 43), fill=BLACK)
    d.ellipse((151, 6, 187, 42), outline=YELLOW)
    d.ellipse((207, 6, 243, 42), fill=RED)
    for x, y, text, font, ink in ((60, 50, "384x168", "Font16", YELLOW),
                                  (145, 50, "SPI interface", "Font16", RED),
                                  (80, 75, '2.9" E-Paper', "Font20", YELLOW),
                                  (80, 100, "KELDORAIN", "Font24", RED)):
        f = fonts[font]
        w, h = d.textbbox((0, 0), text, font=f)[2:]
        d.rectangle((x, y, x + w - 1, y + h - 1), fill=WHITE)
        d.text((x, y), text, font=f, fill=ink)
    # Landscape (x, y) lies on panel pixel (y, 383 - x): a quarter turn anticlockwise.
    return im.transpose(Image.Transpose.ROTATE_90).tobytes("raw", "P;2")


def time_pillow(fonts):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.2:
        scene(fonts)
        n += 1
    return (time.perf_counter() - start) / n


def time_library(bench):
    out = subprocess.run([bench, "--benchmark_filter=^BM_Scene$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    (b,) = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    assert b["time_unit"] == "us"
    return b["real_time"] * 1e-6


def differing_pixels(ours, theirs):
    n = 0
    for a, b in zip(ours, theirs):
        for shift in (6, 4, 2, 0):
            n += ((a >> shift) & 3) != ((b >> shift) & 3)
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "gui", "scene_bench")
    if not os.access(bench, os.X_OK):
        sys.exit("compare_pillow.py: no %s; build it with cmake --build %s --target scene_bench"
                 % (bench, args.build))
    with tempfile.TemporaryDirectory() as tmp:
        fonts = load_fonts(bench, tmp)
        frame = os.path.join(tmp, "frame.bin")
        subprocess.run([bench, "--frame", frame], check=True)
        ours = open(frame, "rb").read()
    theirs = scene(fonts)
    assert len(theirs) == len(ours) == 16128
    # Runs of each taken in turn, so that a busy spell of a shared machine falls on both; the
    # fastest run of each is the one least disturbed.
    lib, pil = [], []
    for _ in range(args.runs):
        lib.append(time_library(bench))
        pil.append(time_pillow(fonts))
    print("the demo's scene, drawn and packed into the panel's frame (fastest and median of %d"
          " interleaved runs of 0.2 s)" % args.runs)
    print("                    fastest   median")
    print("  drawing library  %8.1f %8.1f us" % (min(lib) * 1e6, statistics.median(lib) * 1e6))
    print("  Pillow %-9s %8.1f %8.1f us" % (Image.__version__, min(pil) * 1e6,
                                           statistics.median(pil) * 1e6))
    print("  Pillow / library %8.1f %8.1f x" % (min(pil) / min(lib),
                                              statistics.median(pil) / statistics.median(lib)))
    print("  the two frames differ in %d of 64,512 pixels (line and circle rasterisers)"
          % differing_pixels(ours, theirs))


if __name__ == "__main__":
    main()
