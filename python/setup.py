"""Wheel tagging: a wheel that carries the C library in nemlo/_lib is built for one platform.

Everything else about the package is in pyproject.toml. scripts/wheel.sh
puts the library in place and builds the wheel; without a library inside,
the package stays pure Python and finds the system's copy.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Tuple

from setuptools import Distribution, setup

HERE = Path(__file__).resolve().parent
LIBRARY_DIR = HERE / "src" / "nemlo" / "_lib"


def _carries_library() -> bool:
    return LIBRARY_DIR.is_dir() and any(p.name != ".gitignore" for p in LIBRARY_DIR.iterdir())


class _Distribution(Distribution):
    def has_ext_modules(self) -> bool:
        # A native library inside makes the wheel a platform one, installed to platlib.
        return _carries_library() or bool(super().has_ext_modules())


commands = {}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # pragma: no cover - no wheel package: only source installs
    pass
else:

    class PlatformWheel(bdist_wheel):  # type: ignore[misc]
        """py3-none-PLATFORM when the library is inside: ctypes needs no particular Python ABI."""

        def get_tag(self) -> Tuple[str, str, str]:
            python, abi, platform = super().get_tag()
            if _carries_library():
                # scripts/wheel.sh names the platform from the glibc the
                # library needs (manylinux_2_N_ARCH).
                return "py3", "none", os.environ.get("NEMLO_WHEEL_PLATFORM", platform)
            return python, abi, platform

    commands["bdist_wheel"] = PlatformWheel

setup(distclass=_Distribution, cmdclass=commands)
