"""python -m nemlo plot: the picture's size and the number of points it plotted."""

from __future__ import annotations

import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from conftest import NEMLO_TOOL, child_env

pytest.importorskip("matplotlib")

from nemlo import plot  # noqa: E402


def png_info(path: Path) -> "tuple[int, int, dict]":
    """Width, height and text chunks of a PNG file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, texts, size = 8, {}, None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"tEXt":
            key, _, value = body.partition(b"\0")
            texts[key.decode()] = value.decode()
        elif kind == b"zTXt":
            key, _, rest = body.partition(b"\0")
            texts[key.decode()] = zlib.decompress(rest[1:]).decode()
        pos += 12 + length
    assert size is not None
    return size[0], size[1], texts


def run_plot(*args: str, env=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "nemlo", "plot", *args],
        env=env or child_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )


CSV_FORMS = {
    "header": "index,value\n0,10\n1,20\n2,15\n",
    "no header": "0,10\n1,20\n2,15\n",
    "time column": "index,time,value\n0,1700000000.000,10\n1,1700000000.250,20\n2,1700000000.500,15\n",
    "iso times": "index,timestamp,value\n0,2026-01-01T00:00:00,10\n1,2026-01-01T00:00:00.5,20\n"
    "2,2026-01-01T00:00:01Z,15\n",
    "blank lines": "index,value\n\n0,10\n1,20\n\n2,15\n",
}


@pytest.mark.parametrize("form", CSV_FORMS)
def test_csv_forms_read_as_three_points(form):
    series = plot.read_csv(CSV_FORMS[form].splitlines(keepends=True))
    assert series.values == [10, 20, 15]
    if "time" in form:
        assert series.x_label == "host time (s)" and series.x[0] == 0 and series.x[2] in (0.5, 1.0)
    else:
        assert series.x == [0, 1, 2]


def test_bad_csv_line_is_named():
    with pytest.raises(plot.CsvError, match="values.csv:3: not a value"):
        plot.read_csv(["index,value\n", "0,1\n", "1,x\n"], "values.csv")


def test_figure_holds_every_point():
    series = plot.read_csv([f"{i},{i * i}\n" for i in range(50)])
    figure = plot.draw(series, width=300, height=200)
    (line,) = figure.axes[0].lines
    assert len(line.get_xdata()) == 50 and list(line.get_ydata())[-1] == 49 * 49


@pytest.mark.parametrize("size_args,size", [(["-W", "640", "-H", "360"], (640, 360)), (["--size", "801x333"], (801, 333))])
def test_csv_to_png(size_args, size, tmp_path):
    csv = tmp_path / "values.csv"
    csv.write_text("index,value\n" + "".join(f"{i},{(i * 37) % 1000}\n" for i in range(123)))
    out = tmp_path / "plot.png"
    done = run_plot(str(csv), "-o", str(out), *size_args)
    assert done.returncode == 0, done.stderr
    width, height, texts = png_info(out)
    assert (width, height) == size
    assert texts[plot.POINTS_KEY] == "123"


def test_stream_csv_from_the_command_line_and_live(simulator, tmp_path):
    sim = simulator("--stream-interval-ms", "5")
    csv = tmp_path / "values.csv"
    subprocess.run([str(NEMLO_TOOL), sim.port, "stream", "--count", "40", "--output", str(csv)], check=True)
    sim.wait_for_frame(b"\x01\x88")  # before the live stream's first purge
    out = tmp_path / "file.png"
    assert run_plot(str(csv), "-o", str(out)).returncode == 0
    assert png_info(out)[:2] == (800, 480) and png_info(out)[2][plot.POINTS_KEY] == "40"

    live = tmp_path / "live.png"
    done = run_plot("--port", sim.port, "--baud", "115200", "--seconds", "0.5", "-o", str(live))
    assert done.returncode == 0, done.stderr
    points = int(png_info(live)[2][plot.POINTS_KEY])
    assert points > 10 and f"{points} points" in done.stderr
    assert sim.wait_for(lambda f: f.count(b"\x01\x88") == 2)[-1] == b"\x01\x88"


def test_live_plot_of_a_slow_sensor(simulator, tmp_path):
    sim = simulator("--stream-interval-ms", "700")
    live = tmp_path / "slow.png"
    done = run_plot("--port", sim.port, "--seconds", "1", "-o", str(live))
    assert done.returncode == 0, done.stderr
    assert int(png_info(live)[2][plot.POINTS_KEY]) >= 2
    sim.wait_for(lambda f: b"\x01\x88" in f)
    # Told to give up sooner than the sensor answers.
    failed = run_plot("--port", sim.port, "--seconds", "1", "--silence", "0.2", "-o", str(tmp_path / "x.png"))
    assert failed.returncode == 1 and "no stream result for 0.2 s" in failed.stderr


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["a.csv", "--port", "/dev/null", "--seconds", "1", "-o", "x.png"],
        ["--port", "/dev/null", "-o", "x.png"],
        ["a.csv", "--silence", "2", "-o", "x.png"],
        ["--port", "/dev/null", "--seconds", "1", "--silence", "0", "-o", "x.png"],
        ["a.csv", "--seconds", "1", "-o", "x.png"],
        ["a.csv", "-W", "10", "-o", "x.png"],
        ["a.csv", "--size", "100", "-o", "x.png"],
        ["a.csv", "--size", "100x100", "-W", "100", "-o", "x.png"],
    ],
)
def test_bad_usage_exits_2(args, tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "nemlo", "plot", *args], env=child_env(), capture_output=True, text=True, cwd=tmp_path
    )
    assert done.returncode == 2 and done.stderr


def test_no_window_without_a_display(tmp_path):
    env = child_env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    (tmp_path / "a.csv").write_text("0,1\n")
    done = subprocess.run([sys.executable, "-m", "nemlo", "plot", "a.csv"], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 2 and "-o FILE" in done.stderr


def test_without_matplotlib_says_how_to_get_it(tmp_path):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    env = child_env()
    env["PYTHONPATH"] = f"{blocker.parent}:{env['PYTHONPATH']}"
    (tmp_path / "a.csv").write_text("0,1\n")
    done = subprocess.run(
        [sys.executable, "-m", "nemlo", "plot", "a.csv", "-o", "a.png"], env=env, capture_output=True, text=True, cwd=tmp_path
    )
    assert done.returncode == 1
    assert "python3-matplotlib" in done.stderr and "pip install matplotlib" in done.stderr
    assert not (tmp_path / "a.png").exists()
