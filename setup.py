# The compiled part of the Python package, built by the project's own CMake build: the
# package's metadata is in pyproject.toml, its version is the project's (CMakeLists.txt).
#
# EPAPER29_CMAKE_BUILD_DIR names a configured build tree to build the module in (the tests
# use their own, already built); otherwise a Release tree of its own under setuptools' build
# folder, with the tests and benchmarks left out. CMAKE_BUILD_PARALLEL_LEVEL sets the jobs.
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*epaper29\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit("setup.py: no project(epaper29 VERSION ...) in CMakeLists.txt")
    return found.group(1)


def run_saying_progress(command):
    """Runs the command, its lines passed on as they come, and a line that it is still under
    way where it said nothing for 8 s (one large file compiling): `pip install -v` shows them,
    so that no stretch is silent for 10 s."""
    start = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True) as process:
        said = [start]

        def say_still_building():
            while process.poll() is None:
                time.sleep(1)
                if time.monotonic() - said[0] >= 8:
                    print(f"  still building ({time.monotonic() - start:.0f} s)", flush=True)
                    said[0] = time.monotonic()

        threading.Thread(target=say_still_building, daemon=True).start()
        for line in process.stdout:
            print(line, end="", flush=True)
            said[0] = time.monotonic()
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        given = os.environ.get("EPAPER29_CMAKE_BUILD_DIR")
        tree = pathlib.Path(given) if given else pathlib.Path(self.build_temp).resolve() / "cmake"
        if not (tree / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tree),
                            "-DCMAKE_BUILD_TYPE=Release", "-DEPD_BUILD_TESTS=OFF",
                            "-DEPD_BUILD_BENCH=OFF", "-DEPD_PYTHON=ON",
                            f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        run_saying_progress(["cmake", "--build", str(tree), "--target", "epaper29_python",
                             "--parallel", jobs])
        built = sorted((tree / "python" / "package" / "epaper29").glob("_epaper29.*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: the build made no Python module in {tree} (CMake's output "
                     "says what is missing: pybind11-dev and python3-dev)")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=project_version(),
      ext_modules=[Extension("epaper29._epaper29", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
