"""pip installs the package offline into a virtual environment; a copy of the library inside it is found."""

from __future__ import annotations

import os
import shutil
import subprocess
import venv
import zipfile
from pathlib import Path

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



def test_the_wheel_carries_the_library_and_just_works(tmp_path, simulator):
    dist = tmp_path / "dist"
    built = subprocess.run(
        [str(REPO / "scripts" / "wheel.sh"), str(dist)],
        env={**os.environ, "NEMLO_BUILD_DIR": str(BUILD)},
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert built.returncode == 0, built.stderr
    wheels = list(dist.glob("*.whl"))
    assert [w.name for w in wheels] == [f"nemlo-{nemlo.__version__}-py3-none-linux_x86_64.whl"]
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
        tags = wheel.read(f"nemlo-{nemlo.__version__}.dist-info/WHEEL").decode()
        assert wheel.read("nemlo/_lib/libnemlo.so.1") == LIBRARY.read_bytes()
    assert "Root-Is-Purelib: false" in tags and "Tag: py3-none-linux_x86_64" in tags
    assert "nemlo/py.typed" in names and not any("__pycache__" in n or "tests/" in n for n in names)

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
