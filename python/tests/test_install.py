"""pip installs the package offline into a virtual environment; a copy of the library inside it is found."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import venv
import zipfile
from pathlib import Path

import pytest

import nemlo
from conftest import BUILD, HERE, LIBRARY, REPO

PYTHON_DIR = HERE.parent


def test_install_into_a_virtual_environment(tmp_path):
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    # The system's pip and setuptools, nothing from any index.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet", str(source)],
        check=True,
        capture_output=True,
        text=True,
        timeout=240,
    )
    where = subprocess.run(
        [str(python), "-c", "import nemlo, pathlib; print(pathlib.Path(nemlo.__file__).parent)"],
        check=True, capture_output=True, text=True, cwd=tmp_path,
    ).stdout.strip()
    package = Path(where)
    assert package.is_relative_to(env_dir)
    assert (package / "py.typed").is_file()

    probe = "import nemlo; print(nemlo.load_library().path)"
    env = {"PATH": "/usr/bin:/bin", "NEMLO_LIBRARY": str(LIBRARY)}
    assert subprocess.run([str(python), "-c", probe], env=env, capture_output=True, text=True,
                          cwd=tmp_path).stdout.strip() == str(LIBRARY)

    (package / "_lib").mkdir()
    shutil.copy2(LIBRARY, package / "_lib" / "libnemlo.so.1")
    found = subprocess.run([str(python), "-c", probe], env={"PATH": "/usr/bin:/bin"}, capture_output=True,
                           text=True, cwd=tmp_path)
    assert found.stdout.strip() == str(package / "_lib" / "libnemlo.so.1"), found.stderr



def _build_type(build: Path) -> str:
    cache = (build / "CMakeCache.txt").read_text()
    match = re.search(r"^CMAKE_BUILD_TYPE:[A-Z]*=(.*)$", cache, re.MULTILINE)
    return match.group(1) if match else ""


def test_the_wheel_refuses_a_library_built_without_optimisation(tmp_path):
    if _build_type(BUILD) in ("Release", "RelWithDebInfo", "MinSizeRel"):
        pytest.skip(f"{BUILD} is an optimised build")
    built = subprocess.run(
        [str(REPO / "scripts" / "wheel.sh"), str(tmp_path / "dist")],
        env={**os.environ, "NEMLO_BUILD_DIR": str(BUILD)},
        capture_output=True, text=True, timeout=240,
    )
    assert built.returncode != 0
    assert "a wheel carries an optimised library" in built.stderr
    assert not (tmp_path / "dist").exists() or not list((tmp_path / "dist").glob("*.whl"))


def test_the_wheel_carries_the_library_and_just_works(tmp_path, simulator):
    # Built from the release build of the library that wheel.sh makes itself.
    dist = tmp_path / "dist"
    env = {k: v for k, v in os.environ.items() if k not in ("NEMLO_BUILD_DIR", "SOURCE_DATE_EPOCH")}
    built = subprocess.run(
        [str(REPO / "scripts" / "wheel.sh"), str(dist)], env=env, capture_output=True, text=True, timeout=600,
    )
    assert built.returncode == 0, built.stderr
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    match = re.fullmatch(rf"nemlo-{re.escape(nemlo.__version__)}-py3-none-manylinux_2_(\d+)_x86_64\.whl",
                         wheels[0].name)
    assert match, wheels[0].name
    glibc_minor = int(match.group(1))
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
        tags = wheel.read(f"nemlo-{nemlo.__version__}.dist-info/WHEEL").decode()
        library = tmp_path / "libnemlo.so.1"
        library.write_bytes(wheel.read("nemlo/_lib/libnemlo.so.1"))
    assert "Root-Is-Purelib: false" in tags and f"Tag: py3-none-manylinux_2_{glibc_minor}_x86_64" in tags
    assert "nemlo/py.typed" in names and not any("__pycache__" in n or "tests/" in n for n in names)
    # Stripped, and the tag's glibc is the newest one it asks for.
    sections = subprocess.run(["readelf", "-S", "-W", str(library)], check=True, capture_output=True,
                              text=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    versions = subprocess.run(["objdump", "-T", str(library)], check=True, capture_output=True, text=True).stdout
    needed = {int(m) for m in re.findall(r"GLIBC_2\.(\d+)", versions)}
    assert max(needed) == glibc_minor

    # The same commit gives the same bytes, built again.
    again = tmp_path / "again"
    subprocess.run([str(REPO / "scripts" / "wheel.sh"), str(again)], env=env, check=True, capture_output=True,
                   timeout=600)
    assert (again / wheels[0].name).read_bytes() == wheels[0].read_bytes()

    # pip takes it for a system with that glibc and refuses it for one older.
    def fetch(platform: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            ["/usr/bin/python3", "-m", "pip", "download", "--no-index", "--find-links", str(dist), "--no-deps",
             "--only-binary=:all:", "--platform", platform, "--dest", str(tmp_path / platform), "nemlo"],
            capture_output=True, text=True, timeout=120,
        )
    taken = fetch(f"manylinux_2_{glibc_minor}_x86_64")
    assert taken.returncode == 0, taken.stderr
    refused = fetch(f"manylinux_2_{glibc_minor - 1}_x86_64")
    assert refused.returncode != 0 and "No matching distribution" in refused.stderr, refused.stderr

    # A fresh environment with its own pip, nothing from the system's site-packages or any index.
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--quiet", str(wheels[0])],
        check=True, capture_output=True, text=True, timeout=240,
    )
    sim = simulator("--value", "2468")
    probe = (
        "import sys, nemlo\n"
        "with nemlo.open_serial(sys.argv[1], 115200) as conn:\n"
        "    print(conn.library.path)\n"
        "    print(conn.measure())\n"
    )
    # Nothing set: no NEMLO_LIBRARY, no PYTHONPATH, no LD_LIBRARY_PATH.
    ran = subprocess.run([str(python), "-c", probe, sim.port], env={"PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert ran.returncode == 0, ran.stderr
    path, value = ran.stdout.split()
    assert Path(path).is_relative_to(env_dir) and Path(path).name == "libnemlo.so.1"
    assert value == "2468"


def test_the_licence_goes_in_the_wheel_and_the_sdist(tmp_path):
    assert (PYTHON_DIR / "LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "_lib"))
    subprocess.run(
        ["/usr/bin/python3", "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps", "--quiet",
         "--wheel-dir", str(tmp_path / "wheel"), str(source)],
        check=True, capture_output=True, text=True, timeout=240,
    )
    subprocess.run(["/usr/bin/python3", "setup.py", "-q", "sdist", "--dist-dir", str(tmp_path / "sdist")],
                   check=True, capture_output=True, text=True, timeout=240, cwd=source)
    licence = (REPO / "LICENSE").read_bytes()
    (wheel,) = (tmp_path / "wheel").glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read(f"nemlo-{nemlo.__version__}.dist-info/LICENSE") == licence
    import tarfile

    (sdist,) = (tmp_path / "sdist").glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        member = archive.extractfile(f"nemlo-{nemlo.__version__}/LICENSE")
        assert member is not None and member.read() == licence
