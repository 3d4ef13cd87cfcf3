"""The README's examples run as they stand, against the simulated sensor in place of /dev/ttyUSB0."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest

from conftest import HERE, child_env

README = HERE.parent / "README.md"
EXAMPLES = [block for block in re.findall(r"```python\n(.*?)```", README.read_text(), re.S) if "/dev/ttyUSB0" in block]


def test_the_readme_has_its_examples():
    text = "\n".join(EXAMPLES)
    assert len(EXAMPLES) == 4 and "np.fromiter" in text and "pd.DataFrame" in text and "nemlo.aio" in text


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda e: e.split("\n", 2)[1] if e.startswith("import") else e[:20])
def test_an_example_runs(example, simulator):
    if "import pandas" in example:
        pytest.importorskip("pandas")
    sim = simulator("--baud", "115200", "--stream-interval-ms", "1")
    ran = subprocess.run([sys.executable, "-c", example.replace("/dev/ttyUSB0", sim.port)], capture_output=True,
                         text=True, env=child_env(), timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip()
    # Every stream it started was stopped.
    sim.wait_for(lambda f: b"\x01\x87" in f and f.count(b"\x01\x87") == f.count(b"\x01\x88"))
