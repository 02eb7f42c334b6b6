# The package as pip installs it, in venvs with and without the system's packages, and as a
# wheel; its types against the module. The compiled part is the test build's own (one CMake
# build, reused), so these take seconds: what they check is the packaging around it.
import os
import pathlib
import subprocess
import sys
import textwrap
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
VERSION = next(line.split("VERSION")[1].split()[0]
               for line in (SOURCE / "CMakeLists.txt").read_text().splitlines()
               if line.startswith("project(epaper29"))


def run(args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def build_env():
    # Offline: pip takes nothing from an index. Building and installing never load the module,
    # so the sanitizers' runtimes (LD_PRELOAD, in a sanitized build) are left out there.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(EPAPER29_CMAKE_BUILD_DIR=os.environ["EPD_TEST_BUILD_DIR"], PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def use_installed(python, folder):
    """Runs a program with the installed package from a folder that holds a folder named
    epaper29 (as a clone of the project is), on a simulated board of the test's own."""
    (folder / "epaper29" / "python").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(EPD_SIM_DIR=str(folder / "pictures"), EPD_SIM_RUN_DIR=str(folder / "run"),
               EPD_SIM_REFRESH_MS="1")
    return run([python, "-c", textwrap.dedent("""
        import importlib.metadata, sys
        import epaper29
        print(epaper29.__file__)
        print(importlib.metadata.version("epaper29"))
        print("numpy" in sys.modules, "PIL" in sys.modules)
        frame = epaper29.Frame(epaper29.Rotation.LANDSCAPE)
        frame.text(4, 4, "installed", epaper29.Font24, epaper29.Colour.RED)
        try:
            import numpy
            frame = epaper29.Frame.from_image(numpy.asarray(frame.to_image()), dither="none")
        except ImportError:
            pass
        with epaper29.Panel() as panel:
            panel.show(frame)
        """)], env=env, cwd=folder)


def assert_installed_in(run_, venv):
    where, version, imported, *_ = run_.stdout.splitlines()
    assert pathlib.Path(where).parent.parent.parent.parent == venv / "lib"
    assert version == VERSION
    # Importing the package needs neither numpy nor Pillow.
    assert imported == "False False"
    assert "1 refresh, no protocol breaches" in run_.stderr


def test_a_wheel_holds_the_package_and_installs_into_a_bare_venv(tmp_path):
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp_path / "dist",
         SOURCE], env=build_env(), cwd=tmp_path)
    (wheel,) = (tmp_path / "dist").glob("epaper29-*.whl")
    assert wheel.name.startswith(f"epaper29-{VERSION}-cp3")
    names = zipfile.ZipFile(wheel).namelist()
    for name in ("epaper29/__init__.py", "epaper29/__init__.pyi", "epaper29/py.typed",
                 f"epaper29-{VERSION}.dist-info/METADATA", f"epaper29-{VERSION}.dist-info/RECORD"):
        assert name in names
    assert any(n.startswith("epaper29/_epaper29.") and n.endswith(".so") for n in names)

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", venv])
    run([venv / "bin" / "pip", "install", wheel], env=build_env())
    assert_installed_in(use_installed(venv / "bin" / "python", tmp_path / "elsewhere"), venv)


def test_pip_installs_the_source_into_a_venv_over_the_systems_packages(tmp_path):
    # What the source's Python side holds, each file with its size and time: no checkout or git
    # needed (a copy of the tree, a release's tarball).
    def source_status():
        files = [SOURCE / "pyproject.toml", *sorted((SOURCE / "python").rglob("*"))]
        return [(str(f), f.stat().st_size, f.stat().st_mtime_ns) for f in files]

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    before = source_status()
    run([venv / "bin" / "pip", "install", "--no-build-isolation", SOURCE], env=build_env(),
        cwd=tmp_path)
    # Built in folders of its own: nothing written into the source tree.
    assert source_status() == before
    assert_installed_in(use_installed(venv / "bin" / "python", tmp_path / "elsewhere"), venv)


def test_the_stubs_are_the_modules_and_type_a_program(tmp_path):
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "epaper29"], env=env,
                              cwd=tmp_path, capture_output=True, text=True)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent("""
        import copy
        import epaper29
        from epaper29 import Colour, Frame, Rotation

        inks: list[Colour] = list(Colour)
        frame = Frame(Rotation.LANDSCAPE)
        frame.circle(10, 10, 5, Colour.RED, filled=True)
        again: Frame = copy.deepcopy(frame)
        stored: bytes = again.stored()
        with epaper29.Panel() as panel, epaper29.canvas(panel) as draw:
            draw.line((0, 0, 10, 10))
        try:
            panel.show(Frame.from_stored(stored, Rotation.PORTRAIT), stay_awake=True)
        except epaper29.LinesInUse as e:
            print(e.holder)
        panel.show(frame, dithr="none")
        """))
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                              program.name], env=env, cwd=tmp_path, capture_output=True,
                             text=True)
    # The misspelt keyword, and nothing else.
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("program.py:17:"), checked.stdout
    assert 'Unexpected keyword argument "dithr" for "show"' in errors[0]
