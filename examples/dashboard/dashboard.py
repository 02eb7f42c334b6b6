#!/usr/bin/env python3
"""A small dashboard for the panel, drawn with Pillow: the date, the time, and how busy this
machine is (its load and its disk), in the panel's four inks.

    python3 dashboard.py                  # on the panel (or the simulated one)
    python3 dashboard.py --save out.png   # only the drawing, for a look first

Ctrl-C, SIGTERM or SIGHUP at any point leaves the panel asleep, and the program ends by
that signal.
"""
import argparse
import datetime
import os
import shutil
import signal
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFont

import epaper29

# Pure inks: the converter maps each to the panel's own, and with dither="none" every pixel
# drawn in one stays that ink.
WHITE, BLACK, RED, YELLOW = (255, 255, 255), (0, 0, 0), (255, 0, 0), (255, 255, 0)
WIDTH, HEIGHT = 384, 168  # the panel turned a quarter, as epaper29 lays a landscape picture


def font(size, bold=False):
    # epaper29.Font finds installed fonts through fontconfig; Pillow wants the file.
    name = "DejaVu Sans:bold" if bold else "DejaVu Sans"
    return ImageFont.truetype(epaper29.Font(name, size).file, size)


def bar(draw, x, y, width, fraction, ink):
    draw.rectangle((x, y, x + width, y + 14), outline=BLACK, width=2)
    draw.rectangle((x + 3, y + 3, x + 3 + round((width - 6) * min(fraction, 1.0)), y + 11),
                   fill=ink)


def dashboard(now):
    image = Image.new("RGB", (WIDTH, HEIGHT), WHITE)
    draw = ImageDraw.Draw(image)
    draw.fontmode = "1"  # no grey edges: the panel has none

    draw.rectangle((0, 0, WIDTH - 1, 36), fill=RED)
    draw.text((10, 5), now.strftime("%A %-d %B"), font=font(22, bold=True), fill=WHITE)
    draw.text((10, 44), now.strftime("%H:%M"), font=font(64, bold=True), fill=BLACK)

    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    disk = shutil.disk_usage("/")
    small = font(16)
    draw.text((220, 50), f"load {load:.0%}", font=small, fill=BLACK)
    bar(draw, 220, 72, 150, load, RED if load > 0.8 else YELLOW)
    draw.text((220, 98), f"disk {disk.used / disk.total:.0%} used", font=small, fill=BLACK)
    bar(draw, 220, 120, 150, disk.used / disk.total, YELLOW)
    draw.line((0, HEIGHT - 12, WIDTH, HEIGHT - 12), fill=BLACK, width=1)
    draw.text((10, HEIGHT - 11), f"updated {now:%H:%M:%S}", font=font(10), fill=BLACK)
    return image


class Stopped(Exception):
    """SIGTERM or SIGHUP, raised where the program is, as Ctrl-C raises KeyboardInterrupt, so
    that the panel is left asleep on the way out."""


def stop(signum, frame):
    raise Stopped(signum)


def save(image, path):
    # Written whole or not at all: beside the target first, then renamed over it.
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile(dir=folder, suffix=".png", delete=False) as out:
        try:
            image.save(out, "PNG")
        except BaseException:
            os.unlink(out.name)
            raise
    os.replace(out.name, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--save", metavar="FILE.png", help="save the drawing, leave the panel")
    parser.add_argument("--version", action="version", version=f"dashboard {epaper29.__version__}")
    args = parser.parse_args()
    image = dashboard(datetime.datetime.now())
    if args.save:
        try:
            save(image, args.save)
        except OSError as e:
            print(f"dashboard: {args.save}: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    try:
        with epaper29.Panel() as panel:
            panel.show(image, orientation="landscape", dither="none")
    except epaper29.Error as e:
        print(f"dashboard: {e}\nhint: {e.cause}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    try:
        sys.exit(main())
    except (KeyboardInterrupt, Stopped) as e:
        # The panel is asleep by now; end as the signal would have ended the program.
        signum = e.args[0] if isinstance(e, Stopped) else signal.SIGINT
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
