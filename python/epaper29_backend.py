"""The Python package's one build route: pyproject.toml's backend, over the project's CMake.

A wheel is what the CMake install puts under lib/python3/dist-packages (the package epaper29,
its compiled part, stubs and metadata), installed for the wheel alone (`cmake --install
--component python`) and zipped with the wheel's own two files, WHEEL and RECORD. The Debian
package is that install too, so the three are made by one set of install rules. The metadata
(METADATA) is written at build time by `python3 epaper29_backend.py metadata VERSION FILE`
from pyproject.toml's [project] table, with the CMake project's version.

Nothing beyond Python's own library is needed, so that a venv without setuptools or wheel (as
Debian's Python makes them) builds it offline: `pip install --no-build-isolation .`.

EPAPER29_CMAKE_BUILD_DIR names a configured build tree to build the module in (the tests use
their own, already built); otherwise a Release tree of its own in build/python-wheel of the
source, with the tests and benchmarks left out. CMAKE_BUILD_PARALLEL_LEVEL sets the jobs.
"""
import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import threading
import time
import zipfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent

# What a source distribution carries: the whole CMake project, which its wheel is built from.
SDIST_FILES = ["CMakeLists.txt", "LICENSE", "README.md", "pyproject.toml", "run-tests.sh",
               "run-demo.sh"]
SDIST_FOLDERS = ["app", "bench", "card", "cli", "cmake", "convert", "cxx", "docs", "epd",
                 "examples", "fonts", "gui", "hal", "python", "sim", "tests", "tools"]


# ---- metadata -------------------------------------------------------------------------------

def metadata(version, source=SOURCE):
    """The core metadata of pyproject.toml's [project], at `version`."""
    try:
        import tomllib
    except ImportError:  # Python before 3.11
        import tomli as tomllib
    project = tomllib.loads((source / "pyproject.toml").read_text())["project"]
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}"]
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    text = "\n".join(lines) + "\n"
    if "readme" in project:
        text += "Description-Content-Type: text/markdown\n\n"
        text += (source / project["readme"]).read_text()
    return text


def write_atomically(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(data)
    os.replace(partial, path)


def fields(text):
    header = text.split("\n\n", 1)[0]
    return dict(line.split(": ", 1) for line in header.splitlines() if ": " in line)


# ---- the CMake build ------------------------------------------------------------------------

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


def install_package(prefix):
    """Builds the module and installs the package under `prefix` as the CMake install does:
    the folder that holds epaper29/ and its .dist-info."""
    given = os.environ.get("EPAPER29_CMAKE_BUILD_DIR")
    tree = pathlib.Path(given) if given else SOURCE / "build" / "python-wheel"
    if not (tree / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tree),
                        "-DCMAKE_BUILD_TYPE=Release", "-DEPD_BUILD_TESTS=OFF",
                        "-DEPD_BUILD_BENCH=OFF", "-DEPD_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
    run_saying_progress(["cmake", "--build", str(tree), "--target", "epaper29_python",
                         "--parallel", jobs])
    subprocess.run(["cmake", "--install", str(tree), "--component", "python", "--prefix",
                    str(prefix)], check=True, stdout=subprocess.DEVNULL)
    site = pathlib.Path(prefix) / "lib" / "python3" / "dist-packages"
    if not list(site.glob("epaper29/_epaper29.*.so")):
        sys.exit(f"epaper29_backend: the build made no Python module in {tree} (CMake's output "
                 "says what is missing: pybind11-dev and python3-dev)")
    return site


# ---- the hooks pip and build call -----------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory() as work:
        site = install_package(pathlib.Path(work) / "prefix")
        (dist_info,) = site.glob("*.dist-info")
        about = fields((dist_info / "METADATA").read_text())
        name, version = about["Name"], about["Version"]
        added = {f"{dist_info.name}/WHEEL": (
            f"Wheel-Version: 1.0\nGenerator: epaper29_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n").encode()}
        wheel = pathlib.Path(wheel_directory) / f"{name}-{version}-{_tag()}.whl"
        record = f"{dist_info.name}/RECORD"
        partial = wheel.with_suffix(".partial")
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
            lines = []
            for path in sorted(p for p in site.rglob("*") if p.is_file()):
                arcname = path.relative_to(site).as_posix()
                data = path.read_bytes()
                archive.writestr(arcname, data)
                lines.append(_record_line(arcname, data))
            for arcname, data in added.items():
                archive.writestr(arcname, data)
                lines.append(_record_line(arcname, data))
            lines.append(f"{record},,")
            archive.writestr(record, "\n".join(lines) + "\n")
        os.replace(partial, wheel)
        return wheel.name


def project_version(source=SOURCE):
    text = (source / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*epaper29\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit("epaper29_backend: no project(epaper29 VERSION ...) in CMakeLists.txt")
    return found.group(1)


def build_sdist(sdist_directory, config_settings=None):
    info = metadata(project_version())
    base = f"{fields(info)['Name']}-{fields(info)['Version']}"
    sdist = pathlib.Path(sdist_directory) / f"{base}.tar.gz"
    partial = sdist.with_name(sdist.name + ".partial")

    def keep(member):
        parts = pathlib.PurePath(member.name).parts
        return None if "__pycache__" in parts or member.name.endswith((".pyc", ".pyo")) else member

    with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name in SDIST_FILES + SDIST_FOLDERS:
            if (SOURCE / name).exists():
                archive.add(SOURCE / name, f"{base}/{name}", filter=keep)
        data = info.encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(data)
        entry.mtime = int(time.time())
        archive.addfile(entry, io.BytesIO(data))
    os.replace(partial, sdist)
    return sdist.name


# ---- the CMake build's step -----------------------------------------------------------------

if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "metadata":
        sys.exit("usage: epaper29_backend.py metadata VERSION FILE")
    write_atomically(pathlib.Path(sys.argv[3]), metadata(sys.argv[2]).encode())
