"""Plots of measurements: a `nemlo stream` CSV file, or a live stream.

matplotlib is imported only here, and only when a plot is drawn, so the rest
of the package works without it.
"""

from __future__ import annotations

import csv
import math
import os
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime
from typing import TYPE_CHECKING, Any, Callable, Iterable, List, Optional, Sequence

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.figure import Figure

__all__ = ["Series", "CsvError", "read_csv", "draw", "save", "MATPLOTLIB_MISSING", "POINTS_KEY"]

#: The PNG text key that carries the number of points plotted.
POINTS_KEY = "nemlo:points"

MATPLOTLIB_MISSING = (
    "the plot command needs matplotlib: install Debian's python3-matplotlib "
    "(sudo apt-get install python3-matplotlib) or run: python3 -m pip install matplotlib"
)

_TIME_NAMES = {"time", "timestamp", "host_time", "t", "seconds", "time_s", "elapsed", "elapsed_s", "unix_time"}


class CsvError(ValueError):
    """A line of the CSV file that is not a result."""


@dataclass
class Series:
    """Values against index or host time (seconds from the first result)."""

    x: List[float] = field(default_factory=list)
    values: List[float] = field(default_factory=list)
    x_label: str = "index"

    def __len__(self) -> int:
        return len(self.values)


def _number(text: str) -> Optional[float]:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _time(text: str) -> Optional[float]:
    value = _number(text)
    if value is not None:
        return value
    try:
        return datetime.fromisoformat(text.strip().replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def _columns(header: Optional[Sequence[str]], width: int) -> "tuple[int, Optional[int], int]":
    """(index column, time column or None, value column)."""
    if header is not None:
        names = [name.strip().lower() for name in header]
        value = names.index("value") if "value" in names else width - 1
        index = names.index("index") if "index" in names else 0
        times = [i for i, n in enumerate(names) if i != value and (n in _TIME_NAMES or "time" in n)]
        return index, (times[0] if times else None), value
    if width == 1:
        return 0, None, 0
    # index,value or index,time,value
    return 0, (1 if width >= 3 else None), width - 1


def read_csv(lines: Iterable[str], name: str = "<csv>") -> Series:
    """Reads `nemlo stream` output: "index,value" lines, optionally with a host-time column and a header."""
    series = Series()
    header: Optional[List[str]] = None
    layout = None
    first_time: Optional[float] = None
    for number, row in enumerate(csv.reader(lines), start=1):
        cells = [cell.strip() for cell in row]
        if not cells or all(not c for c in cells) or cells[0].startswith("#"):
            continue
        if layout is None and header is None and any(_number(c) is None and _time(c) is None for c in cells):
            header = cells
            continue
        if layout is None:
            layout = _columns(header, len(cells))
        index_col, time_col, value_col = layout
        if max(index_col, value_col, time_col or 0) >= len(cells):
            raise CsvError(f"{name}:{number}: expected {len(header or cells)} columns, got {len(cells)}")
        value = _number(cells[value_col])
        if value is None:
            raise CsvError(f"{name}:{number}: not a value: {cells[value_col]!r}")
        if time_col is not None:
            moment = _time(cells[time_col])
            if moment is None:
                raise CsvError(f"{name}:{number}: not a time: {cells[time_col]!r}")
            if first_time is None:
                first_time = moment
            series.x.append(moment - first_time)
            series.x_label = "host time (s)"
        else:
            index = _number(cells[index_col]) if value_col != index_col else float(len(series))
            if index is None:
                raise CsvError(f"{name}:{number}: not an index: {cells[index_col]!r}")
            series.x.append(index)
        series.values.append(value)
    return series


def draw(series: Series, *, width: int = 800, height: int = 480, dpi: int = 100, title: Optional[str] = None) -> "Figure":
    """A figure of ``width`` x ``height`` pixels with the series as one line (no display needed)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot(series.x, series.values, linewidth=1)
    axes.set_xlabel(series.x_label)
    axes.set_ylabel("value")
    axes.grid(True, alpha=0.3)
    if title:
        axes.set_title(title)
    figure.tight_layout()
    return figure


def save(figure: "Figure", path: str, points: int) -> None:
    """Writes the figure at its own size; PNG files carry the number of points under POINTS_KEY."""
    metadata = {POINTS_KEY: str(points)} if path.lower().endswith(".png") else None
    figure.savefig(path, dpi=figure.dpi, metadata=metadata)


def has_display() -> bool:
    """Whether a window can be shown."""
    if sys.platform in ("win32", "darwin"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class LiveWindow:
    """A pyplot window redrawn as results come in."""

    def __init__(self, width: int, height: int, dpi: int, title: Optional[str]) -> None:
        import matplotlib.pyplot as plt

        self._plt = plt
        plt.ion()
        self.figure = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi)
        self.axes = self.figure.add_subplot()
        (self.line,) = self.axes.plot([], [], linewidth=1)
        self.axes.set_xlabel("host time (s)")
        self.axes.set_ylabel("value")
        if title:
            self.axes.set_title(title)
        self._last = 0.0

    def update(self, series: Series, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self._last < 0.1:
            return
        self._last = now
        self.line.set_data(series.x, series.values)
        self.axes.relim()
        self.axes.autoscale_view()
        self._plt.pause(0.001)

    def keep_open(self) -> None:
        self._plt.ioff()
        self._plt.show()


def stream_into(
    values: Iterable[Any], seconds: float, on_result: Optional[Callable[[Series], None]] = None
) -> Series:
    """Collects Timestamped results for ``seconds`` into a series against their arrival times."""
    series = Series(x_label="host time (s)")
    # Arrival times are on the monotonic clock.
    start = time.monotonic()
    for result in values:
        series.x.append(result.time - start)
        series.values.append(float(result.value))
        if on_result is not None:
            on_result(series)
        if result.time - start >= seconds:
            break
    return series
