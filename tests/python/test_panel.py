# epaper29.Panel on the simulated board: what reaches the panel, the errors, and that the panel
# is left asleep with its lines released however a program's block ends, Ctrl-C included.
import errno
import os
import signal

import pytest

import epaper29
from epaper29 import Colour, Frame


def assert_left_safe(run):
    """The board's report: no protocol breach, and so no panel left powered on at exit."""
    assert "no protocol breaches" in run.stderr, run.stderr


def test_shows_a_frame_and_each_kind_of_picture_then_sleeps(board, tmp_path):
    frame = Frame(epaper29.Rotation.LANDSCAPE)
    frame.text(10, 10, "Python", epaper29.Font24, Colour.RED)
    frame.circle(300, 84, 50, Colour.YELLOW, True)
    (tmp_path / "frame.bin").write_bytes(frame.bytes())
    frame.to_image().save(tmp_path / "picture.png")
    stored = epaper29.convert(tmp_path / "picture.png")
    (tmp_path / "stored.bin").write_bytes(stored)
    run = board.run(f"""
        import pathlib
        from PIL import Image
        here = pathlib.Path({str(tmp_path)!r})
        frame = Frame(epaper29.Rotation.LANDSCAPE)
        frame.text(10, 10, "Python", epaper29.Font24, Colour.RED)
        frame.circle(300, 84, 50, Colour.YELLOW, True)
        with Panel() as panel:
            panel.show(frame)
            panel.show(Frame.from_stored((here / "stored.bin").read_bytes(),
                                         epaper29.Rotation.LANDSCAPE))
            panel.show(here / "stored.bin")
            panel.show(str(here / "picture.png"))
            panel.show(Image.open(here / "picture.png"), dither="none")
            asleep = panel.asleep
            panel.fill(Colour.YELLOW, stay_awake=True)
            awake = not panel.asleep
            panel.sleep()
            print(asleep, awake, panel.asleep)
        print(panel.closed)
        """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == ["True True True", "True"]
    none = epaper29.convert(tmp_path / "picture.png", dither="none")
    assert board.frames() == [frame.stored()] + [stored] * 3 + [
        none, bytes([0x55]) * 16128]
    assert_left_safe(run)


@pytest.mark.parametrize("ending", ["the end of the block", "an exception", "no with block"])
def test_the_panel_is_asleep_and_its_lines_released_however_it_ends(ending, board):
    body = {"the end of the block": "with Panel() as p:\n    p.fill(Colour.RED)",
            "an exception": "try:\n    with Panel() as p:\n        p.fill(Colour.RED)\n"
                            "        raise ValueError\nexcept ValueError:\n    pass",
            "no with block": "p = Panel()\np.fill(Colour.RED)\ndel p"}[ending]
    # A second panel opens only once the first has released the lines.
    run = board.run(body + "\nwith Panel() as again:\n    again.fill(Colour.WHITE)\n")
    assert run.returncode == 0, run.stderr
    assert "2 refreshes" in run.stderr
    assert_left_safe(run)


def test_a_panel_left_open_at_exit_is_left_safe(board):
    run = board.run("panel = Panel()\npanel.fill(Colour.BLACK)\n")
    assert run.returncode == 0, run.stderr
    assert_left_safe(run)


# Each fault: the simulated board's settings, the code, the class raised and the Python
# exception a program may catch it as, what str() says and what the cause says.
FAULTS = {
    "no GPIO chip": ({"EPD_SIM_FAULT": "no-gpiochip"}, "Panel()", "NoGpioChip", "epaper29.Error",
                     "no GPIO chip with the panel's lines: gpiochip0 open failed", "gpio group"),
    "no access": ({"EPD_SIM_FAULT": "no-access"}, "Panel()", "NoAccess", "PermissionError",
                  "the GPIO chip may not be opened: gpiochip0 open failed", "gpio group"),
    "no SPI": ({"EPD_SIM_FAULT": "no-spi"}, "Panel()", "NoSpi", "epaper29.Error",
               "SPI device 0.0 could not be opened: lgpio lib init failed!", "Enable SPI"),
    "lines held elsewhere": ({"EPD_SIM_FAULT": "lines-busy"}, "Panel()", "LinesInUse",
                             "epaper29.Error", "the panel's lines are in use by python3",
                             "another program"),
    "a panel that never answers": ({"EPD_SIM_FAULT": "busy-stuck", "EPD_BUSY_TIMEOUT_MS": "50"},
                                   "Panel().fill(Colour.RED)", "NotAnswering", "TimeoutError",
                                   "the panel did not answer: e-Paper busy wait timed out",
                                   "BUSY to GPIO 24"),
    "a panel that never answers in the time given": (
        {"EPD_SIM_FAULT": "busy-stuck"}, "Panel(busy_timeout=0.05).fill(Colour.RED)",
        "NotAnswering", "TimeoutError", "the panel did not answer: e-Paper busy wait timed out",
        "BUSY to GPIO 24"),
    "a second panel": ({}, "first = Panel(); Panel()", "PanelInUse", "RuntimeError",
                       "the panel is already open", "create one epaper29.Panel"),
    # Python's convention for an operation on a closed object, as a closed file raises.
    "a closed panel": ({}, "p = Panel(); p.close(); p.close(); p.show(Frame())", "PanelClosed",
                       "ValueError", "the panel is closed", "new epaper29.Panel"),
}


@pytest.mark.parametrize("env, code, kind, builtin, message, cause", FAULTS.values(),
                         ids=FAULTS.keys())
def test_a_failure_of_the_board_or_panel_raises_its_kind_of_error_with_its_cause(
        env, code, kind, builtin, message, cause, board):
    run = board.run(f"""
        try:
            {code}
        except {builtin} as e:
            assert isinstance(e, epaper29.Error)
            print(type(e).__name__)
            print(str(e))
            print(e.cause)
            print(getattr(e, "holder", "-"), e.errno)
        """, **env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-4:-2] == [kind, message]
    assert cause in run.stdout.splitlines()[-2]
    holder, error_number = run.stdout.splitlines()[-1].split()
    assert holder == ("python3" if kind == "LinesInUse" else "-")
    if kind == "NoAccess":
        assert error_number == str(errno.EACCES)
    assert "::" not in run.stdout
    assert_left_safe(run)


def test_a_failure_the_program_handles_is_not_printed_for_it_and_logging_still_sees_it(board):
    run = board.run("""
        import logging, sys
        try:
            Panel()
        except epaper29.LinesInUse:
            print("handled")
        logging.basicConfig(stream=sys.stdout, format="logged: %(message)s")
        try:
            Panel()
        except epaper29.LinesInUse:
            pass
        """, EPD_SIM_FAULT="lines-busy")
    assert run.returncode == 0, run.stderr
    assert "in use" not in run.stderr
    assert run.stdout.splitlines()[0] == "handled"
    assert any(line.startswith("logged: ") and "in use" in line
               for line in run.stdout.splitlines()), run.stdout


def test_the_panel_has_its_size_and_takes_an_ink_by_name(board):
    run = board.run("""
        with Panel() as panel:
            print(panel.width, panel.height, panel.size)
            panel.fill("red")
        """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[-2] == "168 384 (168, 384)"
    assert board.frames() == [Frame(paper=Colour.RED).stored()]


def test_a_canvas_without_pillow_says_how_to_get_it(board):
    run = board.run("""
        import sys
        sys.modules["PIL"] = None  # as in a venv without Pillow
        with Panel() as panel:
            try:
                with epaper29.canvas(panel) as draw:
                    pass
            except ImportError as e:
                print(e)
            try:
                Frame().to_image()
            except ImportError as e:
                print(e)
        """)
    assert run.returncode == 0, run.stderr
    canvas, to_image = run.stdout.splitlines()[-2:]
    assert "Pillow" in canvas and "apt install python3-pil" in canvas
    assert "Pillow" in to_image and "apt install python3-pil" in to_image


@pytest.mark.parametrize("options", [{"busy_line": -1}, {"spi_speed_hz": 2**40},
                                     {"busy_timeout": 0}, {"busy_timeout": float("nan")}],
                         ids=["a negative line", "a speed past 32 bits", "no time", "NaN"])
def test_wiring_that_cannot_be_is_bad_input_before_the_board_is_touched(options):
    with pytest.raises(epaper29.BadInput, match=next(iter(options))):
        epaper29.Panel(**options)


BAD_SHOWS = {
    "a stored picture of the wrong size": "p.show(Frame.from_stored(bytes(16127), epaper29.Rotation.PORTRAIT))",
    "options with a frame": "p.show(Frame(), fit='crop')",
    "options with a stored picture": "open('x.bin', 'wb').write(bytes(16128)); "
                                     "p.show('x.bin', dither='none')",
    "a picture that is not one": "open('x.png', 'wb').write(b'not a picture' * 2000); "
                                 "p.show('x.png')",
    "a .bin of the wrong size": "open('x.bin', 'wb').write(bytes(100)); p.show('x.bin')",
    "a missing .bin": "p.show('missing.bin')",
    "a number as text": "p.show(Frame().to_image(), exposure='2')",
}


@pytest.mark.parametrize("code", BAD_SHOWS.values(), ids=BAD_SHOWS.keys())
def test_a_picture_that_cannot_be_shown_raises_bad_input_before_the_panel_is_touched(
        code, board):
    run = board.run(f"""
        with Panel() as p:
            try:
                {code}
            except epaper29.BadInput as e:
                print("BadInput:", e)
            print(p.asleep)
        """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2].startswith("BadInput:")
    assert run.stdout.splitlines()[-1] == "True"
    assert "nothing shown" in run.stderr
    assert_left_safe(run)


@pytest.mark.parametrize("code", ["p.show(bytes(16128))", "p.show(Frame().bytes())",
                                  "p.show(Frame(), sharpen=True)"],
                         ids=["a stored picture's bytes", "a frame's bytes", "an unknown keyword"])
def test_bytes_or_a_misspelt_keyword_raise_type_error_before_the_panel_is_touched(code, board):
    # Bytes say nothing of their layout: a stored picture and a frame's panel codes are the
    # same size, and one shown as the other has the wrong colours.
    run = board.run(f"""
        with Panel() as p:
            try:
                {code}
            except TypeError as e:
                print("TypeError:", repr(str(e)))
        """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1].startswith("TypeError:")
    assert "nothing shown" in run.stderr


@pytest.mark.parametrize("phase", ["upload", "refresh"])
def test_ctrl_c_raises_keyboard_interrupt_once_the_panel_is_asleep(phase, board):
    run = board.run("""
        panel = Panel()
        try:
            panel.fill(Colour.RED)
        except KeyboardInterrupt:
            print("interrupted, asleep:", panel.asleep)
        """, EPD_SIM_SIGNAL=f"INT@{phase}")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "interrupted, asleep: True"
    assert_left_safe(run)


def test_ctrl_c_during_a_refresh_waits_it_out_and_a_caught_one_lets_the_panel_go_on(board):
    # The refresh lasts long enough for the signal to be seen while it runs: it is waited
    # out, the panel put to sleep, and once the program has caught KeyboardInterrupt the next
    # picture goes up as any other.
    run = board.run("""
        panel = Panel()
        try:
            panel.fill(Colour.RED)
        except KeyboardInterrupt:
            print("interrupted, asleep:", panel.asleep)
        panel.fill(Colour.BLACK)
        print("shown again, asleep:", panel.asleep)
        """, EPD_SIM_SIGNAL="INT@refresh", EPD_SIM_REFRESH_MS="500")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == ["interrupted, asleep: True", "shown again, asleep: True"]
    assert "2 refreshes," in run.stderr
    assert_left_safe(run)


def test_ctrl_c_uncaught_ends_the_program_by_the_signal_as_python_does(board):
    run = board.run("with Panel() as p:\n    p.show(Frame())\n", EPD_SIM_SIGNAL="INT@upload")
    assert run.returncode == -signal.SIGINT and "KeyboardInterrupt" in run.stderr


def test_a_signal_handler_that_uses_the_panel_while_it_works_gets_an_error(board):
    # The handler runs on the thread that waits for the panel: waiting for the panel there too
    # would never end.
    run = board.run("""
        import signal
        panel = Panel()
        signal.signal(signal.SIGTERM, lambda *_: panel.asleep)
        try:
            panel.fill(Colour.RED)
        except epaper29.Error as e:
            print(e, "/", panel.asleep)
        """, EPD_SIM_SIGNAL="TERM@refresh", EPD_SIM_REFRESH_MS="500")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "the panel is busy / True"
    assert_left_safe(run)


@pytest.mark.parametrize("rotation, size", [("LANDSCAPE", (384, 168)), ("PORTRAIT", (168, 384))])
def test_a_canvas_shows_its_drawing_on_leaving_and_nothing_after_an_exception(
        rotation, size, board):
    run = board.run(f"""
        from PIL import Image, ImageDraw

        def scene(draw):
            draw.rectangle((10, 10, 60, 40), fill="red", outline="black")
            draw.line((0, 0, 150, 160), fill="yellow", width=3)
            draw.text((20, 120), "canvas", fill="black")

        rotation = epaper29.Rotation.{rotation}
        with Panel() as panel:
            with epaper29.canvas(panel, rotation) as draw:
                print(draw.im.size)
                scene(draw)
            try:
                with epaper29.canvas(panel, rotation) as draw:
                    draw.rectangle((0, 0, 50, 50), fill="black")
                    raise ValueError
            except ValueError:
                pass
        image = Image.new("RGB", {size}, "white")
        scene(ImageDraw.Draw(image))
        print(Frame.from_image(image, rotation=rotation, dither="none").stored().hex())
        """)
    assert run.returncode == 0, run.stderr
    shown_size, expected = run.stdout.splitlines()[-2:]
    assert shown_size == str(size)
    assert board.frames() == [bytes.fromhex(expected)]
    assert_left_safe(run)


@pytest.mark.parametrize("unbuffered", [None, "1"], ids=["buffered", "PYTHONUNBUFFERED"])
def test_a_piped_scripts_stdout_holds_only_what_it_printed(unbuffered, board):
    # The board's and the driver's lines go to the logger "epaper29", a caught failure's too,
    # and nothing to standard output, whether Python's own output is buffered or not.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    run = board.run("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.levelname, record.getMessage()))
        logger = logging.getLogger("epaper29")
        logger.addHandler(Keep())
        logger.setLevel(logging.INFO)
        print("before")
        with Panel() as p:
            p.fill(Colour.RED)
        print("between")
        holder = Panel()
        try:
            Panel()
        except epaper29.Error:
            pass
        holder.close()
        print(records)
        """, _environment=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "before", "between",
        "[('INFO', 'open pi gpiochip'), ('INFO', 'Init gpio for lgpio'), "
        "('INFO', 'open pi gpiochip'), ('INFO', 'Init gpio for lgpio')]"]


def test_catch_signals_makes_sigterm_stop_safely_as_ctrl_c_does(board):
    # SIGTERM during a refresh: it is waited out, the panel put to sleep, KeyboardInterrupt
    # raised; the warning that says so comes at the signal, on standard error by default.
    run = board.run("""
        epaper29.catch_signals()
        panel = Panel()
        try:
            panel.fill(Colour.RED)
        except KeyboardInterrupt:
            print("interrupted, asleep:", panel.asleep)
        """, EPD_SIM_SIGNAL="TERM@refresh", EPD_SIM_REFRESH_MS="500")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["interrupted, asleep: True"]
    assert ("stopping: waiting for the panel to finish and go to sleep (at most 4 s); a second "
            "signal quits at once and may leave the panel powered") in run.stderr
    assert_left_safe(run)
