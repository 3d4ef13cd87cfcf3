"""python -m nemlo plot: draw a `nemlo stream` CSV file, or a live stream from a sensor;
python -m nemlo ports: the serial ports and USB bridges, as `nemlo ports` lists them.

    python -m nemlo plot values.csv -o plot.png
    python -m nemlo plot --port /dev/ttyUSB0 --baud 115200 --seconds 10 -o plot.png
    python -m nemlo plot --port /dev/ttyUSB0 --seconds 60 --silence 10 -o slow.png
    python -m nemlo ports [--json]
    python -m nemlo --version

Exit status: 0 success, 1 failure (sensor, file, or matplotlib missing), 2 bad usage.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Dict, Optional, Sequence, Tuple

from . import plot as plotting
from .errors import NemloError

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
# As the command-line tool says an output that failed.
EXIT_OUTPUT_FAILED = 7


def _size(text: str) -> Tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match or int(match.group(1)) < 16 or int(match.group(2)) < 16:
        raise argparse.ArgumentTypeError(f"want WIDTHxHEIGHT in pixels, 16 or more each: {text!r}")
    return int(match.group(1)), int(match.group(2))


def _pixels(text: str) -> int:
    if not text.isdigit() or int(text) < 16:
        raise argparse.ArgumentTypeError(f"want a number of pixels, 16 or more: {text!r}")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m nemlo", description="Nemlo sensors from Python")
    # Answered before the commands are parsed (see main()); listed here for --help.
    parser.add_argument("-V", "--version", action="store_true", help="the package's and the library's versions")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser(
        "plot",
        help="plot a `nemlo stream` CSV file, or stream live from a sensor",
        description="Plot values against index or host time: from a CSV file that `nemlo stream` wrote, "
        "or live from a sensor (--port or --usb with --seconds). Without -o the plot is shown in a window.",
    )
    p.add_argument("csv", nargs="?", help="CSV file (index,value, optionally a time column and a header); - for stdin")
    p.add_argument("-o", "--output", help="write the picture here (PNG, SVG, PDF by the extension)")
    p.add_argument("-W", "--width", type=_pixels, default=None, help="width in pixels (default 800)")
    p.add_argument("-H", "--height", type=_pixels, default=None, help="height in pixels (default 480)")
    p.add_argument("--size", type=_size, help="WIDTHxHEIGHT in pixels, instead of -W and -H")
    p.add_argument("--dpi", type=int, default=100, help="dots per inch for text and lines (default 100)")
    p.add_argument("--title", help="title above the plot")
    live = p.add_argument_group("live")
    source = live.add_mutually_exclusive_group()
    source.add_argument("--port", help="stream from the sensor on this serial port")
    source.add_argument("--usb", metavar="DESCRIPTION", help="stream from the sensor on this FTDI bridge")
    live.add_argument("--seconds", type=float, help="how long to stream (required with --port or --usb)")
    live.add_argument(
        "--silence",
        type=float,
        default=None,
        help="seconds to wait for the next result before giving up (default 3, as nemlo stream)",
    )
    live.add_argument("--baud", type=int, default=9600, help="line speed (default 9600)")
    live.add_argument("--address", type=int, default=1, help="sensor address, 0-255 (default 1)")
    live.add_argument("--library", help="path of the Nemlo C library (default: NEMLO_LIBRARY, then the usual places)")
    ports = commands.add_parser(
        "ports",
        help="list serial ports, and USB bridges by the description open_usb() takes",
        description="One line per port: provider NAME, then port PATH [BY-ID...], "
        "then usb DESCRIPTION SERIAL ID PORT (tab-separated, - when unknown); --json for one object a line.",
    )
    ports.add_argument("--json", action="store_true", help="one JSON object a line")
    ports.add_argument("--library", help="path of the Nemlo C library (default: NEMLO_LIBRARY, then the usual places)")
    return parser


def _ports(args: argparse.Namespace) -> int:
    from .ports import SerialPortInfo, list_ports, provider

    def text(value: Optional[str]) -> str:
        return value if value else "-"

    def js(value: Dict[str, object]) -> str:
        # One envelope a line, as the command-line tool writes it.
        return json.dumps({"ok": True, "command": "ports", **value}, ensure_ascii=False, separators=(",", ":"))

    def entry(kind: str, name: str, by_id: Sequence[str] = (), serial: Optional[str] = None,
              id: Optional[str] = None, port: Optional[str] = None) -> str:
        # One shape for every line, told apart by its type, as the tool's.
        return js({"type": kind, "name": name, "by_id": list(by_id), "serial": serial, "id": id, "port": port})

    found = list_ports(library=args.library)
    backend = provider(library=args.library)
    lines = [entry("provider", backend) if args.json else f"provider\t{backend}"]
    for item in found:
        if isinstance(item, SerialPortInfo):
            if args.json:
                lines.append(entry("port", item.path, item.by_id, port=item.path))
            else:
                lines.append("\t".join(["port", item.path, *item.by_id]))
        elif args.json:
            lines.append(entry("usb", item.description, serial=item.serial, id=item.id, port=item.port))
        else:
            lines.append("\t".join(["usb", text(item.description), text(item.serial), text(item.id), text(item.port)]))
    try:
        if sys.stdout is None:  # started with standard output closed
            raise OSError("standard output is closed")
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except (OSError, ValueError):
        # A full disk, a closed pipe or descriptor: said once, and what is
        # still buffered goes nowhere instead of failing again at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
        except OSError:
            pass
        print("python -m nemlo ports: cannot write to stdout", file=sys.stderr)
        return EXIT_OUTPUT_FAILED
    return EXIT_OK


def _usage(parser: argparse.ArgumentParser, message: str) -> int:
    parser.print_usage(sys.stderr)
    print(f"python -m nemlo plot: {message}", file=sys.stderr)
    return EXIT_USAGE


def _plot(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    live = args.port is not None or args.usb is not None
    if live == (args.csv is not None):
        return _usage(parser, "give either a CSV file or --port/--usb with --seconds")
    if live and (args.seconds is None or not 0 < args.seconds <= 24 * 3600):
        return _usage(parser, "--seconds must be more than 0 (and at most a day) with --port or --usb")
    if not live and (args.seconds is not None or args.silence is not None):
        return _usage(parser, "--seconds and --silence go with --port or --usb")
    if args.silence is not None and not 0 < args.silence <= 24 * 3600:
        return _usage(parser, "--silence must be more than 0 seconds (and at most a day)")
    if args.size and (args.width or args.height):
        return _usage(parser, "--size replaces -W and -H; give one or the other")
    if not 1 <= args.dpi <= 1000:
        return _usage(parser, "--dpi must be 1 to 1000")
    width, height = args.size or (args.width or 800, args.height or 480)
    window = args.output is None
    if window and not plotting.has_display():
        return _usage(parser, "no display to show a window on: give -o FILE")

    try:
        import matplotlib

        if not window:
            matplotlib.use("Agg")
    except ImportError:
        print(f"python -m nemlo plot: {plotting.MATPLOTLIB_MISSING}", file=sys.stderr)
        return EXIT_FAILED

    if live:
        series = _stream(args, width, height, window)
    else:
        try:
            if args.csv == "-":
                series = plotting.read_csv(sys.stdin, "<stdin>")
            else:
                with open(args.csv, newline="", encoding="utf-8") as file:
                    series = plotting.read_csv(file, args.csv)
        except OSError as e:
            print(f"python -m nemlo plot: cannot read {args.csv}: {e.strerror or e}", file=sys.stderr)
            return EXIT_FAILED
        except (plotting.CsvError, UnicodeDecodeError) as e:
            print(f"python -m nemlo plot: {e}", file=sys.stderr)
            return EXIT_FAILED

    if args.output is not None:
        figure = plotting.draw(series, width=width, height=height, dpi=args.dpi, title=args.title)
        try:
            plotting.save(figure, args.output, len(series))
        except (OSError, ValueError) as e:
            print(f"python -m nemlo plot: cannot write {args.output}: {e}", file=sys.stderr)
            return EXIT_FAILED
        print(f"{args.output}: {len(series)} points", file=sys.stderr)
    elif not live:
        import matplotlib.pyplot as plt

        figure = plt.figure(figsize=(width / args.dpi, height / args.dpi), dpi=args.dpi)
        axes = figure.add_subplot()
        axes.plot(series.x, series.values, linewidth=1)
        axes.set_xlabel(series.x_label)
        axes.set_ylabel("value")
        if args.title:
            axes.set_title(args.title)
        plt.show()
    return EXIT_OK


def _stream(args: argparse.Namespace, width: int, height: int, window: bool) -> plotting.Series:
    import nemlo

    opener = nemlo.open_serial if args.port is not None else nemlo.open_usb
    with opener(args.port if args.port is not None else args.usb, args.baud, library=args.library) as conn:
        live_window = plotting.LiveWindow(width, height, args.dpi, args.title) if window else None
        silence = nemlo.DEFAULT_SILENCE if args.silence is None else args.silence
        with conn.stream(address=args.address, timestamps=True, silence=silence) as results:
            series = plotting.stream_into(
                results, args.seconds, live_window.update if live_window is not None else None
            )
    if live_window is not None:
        live_window.update(series, force=True)
        live_window.keep_open()
    return series


def _library_file(library: object) -> Optional[str]:
    """The file the loaded library was mapped from (a loader name resolved), where the system tells."""
    import ctypes

    path = getattr(library, "path", None)
    if sys.platform != "win32":

        class DlInfo(ctypes.Structure):
            _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                        ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

        try:
            dladdr = ctypes.CDLL(None).dladdr
            dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
            info = DlInfo()
            function = getattr(library, "dll").Nemlo_HelloCmd
            if dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) and info.fname:
                path = os.fsdecode(info.fname)
        except (AttributeError, OSError):
            pass
    return os.path.realpath(path) if path and os.path.exists(path) else path


def _version() -> str:
    from . import __version__
    from ._library import load_library
    from .errors import LibraryNotFound

    try:
        library = load_library()
    except LibraryNotFound:
        return f"python -m nemlo {__version__} (library not found: set NEMLO_LIBRARY)"
    path = _library_file(library)
    # The library's file carries its version: libnemlo.so.1.2.0.1.
    match = re.search(r"\.so\.(\d+(?:\.\d+){3})$|\.(\d+(?:\.\d+){3})\.dylib$", path or "")
    version = next((g for g in match.groups() if g), None) if match else None
    where = f"library {version}" if version else "library of unknown version"
    return f"python -m nemlo {__version__} ({where}, {path})"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] in (["--version"], ["-V"]):
        print(_version())
        return EXIT_OK
    args = parser.parse_args(arguments)
    try:
        if args.command == "plot":
            return _plot(args, parser)
        if args.command == "ports":
            return _ports(args)
    except (ValueError, TypeError) as e:
        print(f"python -m nemlo {args.command}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except NemloError as e:
        print(f"python -m nemlo {args.command}: {e}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        return 130
    return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
