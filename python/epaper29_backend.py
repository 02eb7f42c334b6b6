"""The package's build backend: setuptools, with the wheel zipped here.

setuptools (with setup.py's CMake step) builds the package and writes its metadata; its own
wheel command needs the `wheel` package, which a venv made by Debian's Python lacks, so that
`pip install --no-build-isolation .` would fail there. A wheel is a zip of the built files, their
metadata and a list of their hashes: this writes one from what setuptools built.
"""
import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools

build_sdist = _setuptools.build_sdist
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist


def get_requires_for_build_wheel(config_settings=None):
    return []


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _record_line(path, arcname):
    data = path.read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        lib = work / "lib"
        subprocess.run([sys.executable, "setup.py", "--quiet", "egg_info", "--egg-base", str(work),
                        "build", "--build-base", str(work / "build"), "--build-lib", str(lib)],
                       check=True)
        (egg_info,) = work.glob("*.egg-info")
        metadata = (egg_info / "PKG-INFO").read_text()
        fields = dict(line.split(": ", 1) for line in metadata.splitlines()
                      if ": " in line and not line.startswith(" "))
        name, version = fields["Name"], fields["Version"]
        dist_info = lib / f"{name}-{version}.dist-info"
        dist_info.mkdir()
        (dist_info / "METADATA").write_text(metadata)
        (dist_info / "WHEEL").write_text(
            f"Wheel-Version: 1.0\nGenerator: epaper29_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")
        licence = pathlib.Path("LICENSE")
        if licence.exists():
            shutil.copyfile(licence, dist_info / "LICENSE")
        wheel = pathlib.Path(wheel_directory) / f"{name}-{version}-{_tag()}.whl"
        files = sorted(p for p in lib.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
        record = f"{dist_info.name}/RECORD"
        partial = wheel.with_suffix(".partial")
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
            lines = []
            for path in files:
                arcname = path.relative_to(lib).as_posix()
                archive.write(path, arcname)
                lines.append(_record_line(path, arcname))
            lines.append(f"{record},,")
            archive.writestr(record, "\n".join(lines) + "\n")
        os.replace(partial, wheel)
        return wheel.name
