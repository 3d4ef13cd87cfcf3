"""Finding the library: explicit path, NEMLO_LIBRARY, a copy in the package, the system's search."""

from __future__ import annotations

import subprocess
import sys

import pytest

import nemlo
from conftest import LIBRARY, PACKAGE_SOURCE, child_env


def test_explicit_path_and_cache():
    first = nemlo.load_library(LIBRARY)
    assert first is nemlo.load_library(str(LIBRARY))
    assert first.path == str(LIBRARY)


def test_explicit_path_that_fails_is_the_only_place_named(tmp_path):
    missing = tmp_path / "libnemlo.so.1"
    with pytest.raises(nemlo.LibraryNotFound) as caught:
        nemlo.load_library(missing)
    assert len(caught.value.tried) == 1 and str(missing) in caught.value.tried[0]


def test_a_library_that_is_not_nemlo_is_refused():
    with pytest.raises(nemlo.LibraryNotFound) as caught:
        nemlo.load_library("libc.so.6")
    assert "not the Nemlo library" in str(caught.value)


def run_child(code: str, **env_changes: str) -> subprocess.CompletedProcess:
    env = child_env()
    env.pop("NEMLO_LIBRARY")
    env.pop("LD_LIBRARY_PATH", None)
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_nothing_found_names_every_place():
    child = run_child("import nemlo; nemlo.load_library()")
    assert child.returncode != 0
    message = child.stderr.strip().splitlines()[-1]
    assert message.startswith("nemlo.errors.LibraryNotFound: load library: cannot load the Nemlo library")
    assert str(PACKAGE_SOURCE / "nemlo" / "_lib" / "libnemlo.so.1") + ": no such file" in message
    assert "libnemlo.so.1 through the system's library search" in message
    assert "NEMLO_LIBRARY" in message


def test_environment_variable_and_system_search():
    by_env = run_child("import nemlo; print(nemlo.load_library().path)", NEMLO_LIBRARY=str(LIBRARY))
    assert by_env.stdout.strip() == str(LIBRARY)
    by_loader = run_child("import nemlo; print(nemlo.load_library().path)", LD_LIBRARY_PATH=str(LIBRARY.parent))
    assert by_loader.stdout.strip() == "libnemlo.so.1", by_loader.stderr


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_names_the_package_and_the_loaded_library(flag):
    shown = subprocess.run([sys.executable, "-m", "nemlo", flag], capture_output=True, text=True,
                           env=child_env(), timeout=30)
    assert shown.returncode == 0, shown.stderr
    real = LIBRARY.resolve()
    version = real.name.split(".so.", 1)[1]
    assert shown.stdout == f"python -m nemlo {nemlo.__version__} (library {version}, {real})\n"
    assert version == nemlo.__version__
