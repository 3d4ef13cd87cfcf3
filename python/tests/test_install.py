"""pip installs the package offline into a virtual environment; a copy of the library inside it is found."""

from __future__ import annotations

import shutil
import subprocess
import venv
from pathlib import Path

from conftest import HERE, LIBRARY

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

