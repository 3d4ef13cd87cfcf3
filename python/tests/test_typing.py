"""The package under mypy --strict, and the types a caller's code meets."""

from __future__ import annotations

import textwrap

from mypy import api

from conftest import HERE, PACKAGE_SOURCE

CONFIG = str(HERE.parent / "pyproject.toml")


def mypy(*args: str) -> tuple:
    out, err, status = api.run(["--config-file", CONFIG, "--no-incremental", "--cache-dir", "/dev/null", *args])
    return status, out + err


def test_the_package_is_clean_under_strict():
    status, report = mypy(str(PACKAGE_SOURCE / "nemlo"))
    assert status == 0, report


CALLER = textwrap.dedent(
    """
    import nemlo
    import numpy as np

    def use(conn: nemlo.Connection, flag: bool) -> None:
        reveal_type(conn.stream(timestamps=flag))
        reveal_type(conn.stream(timestamps=True))
        reveal_type(conn.sensor(1).stream())
        conn.write_parameters(0, [1, 2])
        conn.write_parameters(0, bytearray(2))
        conn.write_parameters(0, "text")  # line 10: refused
        conn.sensor(1).raw(b"\\x01\\x86", 4)
        nemlo.list_ports()
        # numpy's numbers where the package takes numbers
        conn.sensor(np.int64(1)).stream(count=np.int32(3), silence=np.float32(2.5))
        conn.read_parameters(np.uint8(0), np.int16(2), address=np.int64(3))
    """
)


def test_a_callers_code_type_checks_as_it_runs(tmp_path, monkeypatch):
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    monkeypatch.setenv("MYPYPATH", str(PACKAGE_SOURCE))
    status, report = mypy(str(caller))
    lines = [line.split(": ", 1)[1] for line in report.splitlines() if line.startswith(str(caller))]
    assert status == 1
    assert lines[0] == 'note: Revealed type is "Union[nemlo.connection.Stream[builtins.int], ' \
        'nemlo.connection.Stream[Tuple[builtins.float, builtins.int, builtins.float, fallback=nemlo.connection.Timestamped]]]"'
    assert "Stream[Tuple[builtins.float, builtins.int, builtins.float, fallback=nemlo.connection.Timestamped]]" in lines[1]
    assert lines[2] == 'note: Revealed type is "nemlo.connection.Stream[builtins.int]"'
    errors = [line for line in report.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith(f"{caller}:11:") and "str" in errors[0]
