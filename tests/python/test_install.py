# The module as installed: under lib/python3/dist-packages of the prefix, importable from there
# alone, away from the build.
import os
import pathlib
import subprocess
import sys


def test_the_module_imports_from_the_installed_tree(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["EPD_TEST_CMAKE"], "--install", os.environ["EPD_TEST_BUILD_DIR"],
                    "--prefix", str(prefix)], check=True, capture_output=True)
    installed = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONPATH=str(installed), EPD_SIM_DIR="", EPD_SIM_REFRESH_MS="1",
               EPD_SIM_RUN_DIR=str(tmp_path / "run"))
    run = subprocess.run([sys.executable, "-c", """if True:
        import epaper29
        frame = epaper29.Frame(epaper29.Rotation.LANDSCAPE)
        frame.text(4, 4, "installed", epaper29.Font("DejaVu Sans", 20), epaper29.Colour.RED)
        with epaper29.Panel() as panel:
            panel.show(epaper29.Frame.from_image(frame.to_image()))
        print(epaper29.__file__)
        """], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert pathlib.Path(run.stdout.splitlines()[-1]).parent == installed / "epaper29"
    assert "1 refresh, no protocol breaches" in run.stderr
