# The dashboard example runs as its README says, on the simulated panel.
import pathlib
import signal

import pytest
from PIL import Image

EXAMPLE = pathlib.Path(__file__).parents[2] / "examples" / "dashboard" / "dashboard.py"


def test_the_dashboard_goes_up_in_three_inks_and_the_panel_sleeps(board):
    run = board.run_program([str(EXAMPLE)])
    assert run.returncode == 0, run.stderr
    assert "1 refresh, no protocol breaches" in run.stderr
    (shown,) = board.frames()
    codes = {b >> s & 3 for b in shown for s in (0, 2, 4, 6)}
    assert codes == {0, 1, 2, 3}  # black, white, yellow and red


def test_the_dashboard_can_be_saved_without_the_panel(board, tmp_path):
    run = board.run_program([str(EXAMPLE), "--save", str(tmp_path / "d.png")])
    assert run.returncode == 0, run.stderr
    assert Image.open(tmp_path / "d.png").size == (384, 168)
    assert board.frames() == []


@pytest.mark.parametrize("name", ["INT", "TERM", "HUP"])
def test_the_dashboard_stopped_by_a_signal_ends_by_that_signal(name, board):
    run = board.run_program([str(EXAMPLE)], EPD_SIM_SIGNAL=f"{name}@refresh",
                            EPD_SIM_REFRESH_MS="300")
    assert run.returncode == -getattr(signal, f"SIG{name}"), run.stderr
