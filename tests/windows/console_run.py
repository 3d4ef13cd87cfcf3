#!/usr/bin/env python3
"""Runs a program on a terminal of its own, as a user at a terminal does.

    console_run.py --screen FILE [--raw FILE] [--timeout S]
                   [--when-lines PATH N --type HEX] -- PROGRAM [ARGUMENTS...]

The program starts in a new session whose controlling terminal is a fresh
pseudo-terminal (200 columns, 50 rows), so Wine gives a Windows console
program a console bound to it: its output is drawn by Wine's console host
with the terminal's escape sequences. --type writes bytes to the terminal as
keys typed (03 is Ctrl-C) once PATH holds N lines. What the program drew is
written to --screen as the terminal would show it (one line per row,
trailing blanks cut, UTF-8), the bytes as they came to --raw. Exits with the
program's status (128 + the signal that ended it), or 124 when it did not end
within the time-out; it is then killed with its whole process group.
"""

import argparse
import codecs
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

COLUMNS = 200
ROWS = 50


class Screen:
    """The few control sequences Wine's console host sends a terminal."""

    def __init__(self):
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.pending = ""
        self.decoder = codecs.getincrementaldecoder("utf-8")(errors="surrogateescape")

    def _put(self, ch):
        while len(self.rows) <= self.row:
            self.rows.append([])
        line = self.rows[self.row]
        while len(line) < self.col:
            line.append(" ")
        if self.col < len(line):
            line[self.col] = ch
        else:
            line.append(ch)
        self.col += 1

    def _csi(self, params, final):
        private = params.startswith("?")
        numbers = [int(p) if p.isdigit() else 0 for p in params.lstrip("?").split(";")] if params.lstrip("?") else []
        n = numbers[0] if numbers and numbers[0] > 0 else 1
        if private or final == "m":
            return  # cursor shown or hidden, colours
        if final == "C":
            self.col += n
        elif final == "D":
            self.col = max(0, self.col - n)
        elif final == "A":
            self.row = max(0, self.row - n)
        elif final == "B":
            self.row += n
        elif final == "H":
            # Rows count from the top of the screen, which is the last ROWS
            # rows drawn so far.
            top = max(0, len(self.rows) - ROWS)
            self.row = top + (numbers[0] - 1 if numbers and numbers[0] > 0 else 0)
            self.col = numbers[1] - 1 if len(numbers) > 1 and numbers[1] > 0 else 0
        elif final == "K":
            if self.row < len(self.rows) and (not numbers or numbers[0] == 0):
                del self.rows[self.row][self.col:]
        elif final == "J" and numbers and numbers[0] == 2:
            top = max(0, len(self.rows) - ROWS)
            for r in range(top, len(self.rows)):
                self.rows[r] = []

    def feed(self, data):
        # A character or a sequence cut between two reads waits for the rest.
        text = self.pending + self.decoder.decode(data)
        self.pending = ""
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                if i + 1 >= len(text):
                    self.pending = text[i:]
                    return
                if text[i + 1] != "[":
                    i += 2
                    continue
                j = i + 2
                while j < len(text) and not ("@" <= text[j] <= "~"):
                    j += 1
                if j >= len(text):
                    self.pending = text[i:]
                    return
                self._csi(text[i + 2 : j], text[j])
                i = j + 1
                continue
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self.row += 1
            elif ch == "\b":
                self.col = max(0, self.col - 1)
            elif ch >= " " or "\udc80" <= ch <= "\udcff":
                self._put(ch)
            i += 1

    def text(self):
        lines = ["".join(line).rstrip(" ") for line in self.rows]
        while lines and not lines[-1]:
            lines.pop()
        return "\n".join(lines) + "\n" if lines else ""


def line_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screen", required=True)
    parser.add_argument("--raw")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--when-lines", nargs=2, metavar=("PATH", "N"))
    parser.add_argument("--type", dest="keys")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command or bool(args.when_lines) != bool(args.keys):
        parser.error("a program, and --when-lines with --type or neither")
    keys = bytes.fromhex(args.keys) if args.keys else b""

    pid, master = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    screen = Screen()
    raw = bytearray()
    deadline = time.monotonic() + args.timeout
    status = None
    typed = not keys
    eof = False

    def read_some(wait):
        nonlocal eof
        if eof:
            return False
        ready, _, _ = select.select([master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every holder of the terminal closed it
            data = b""
        if not data:
            eof = True
            return False
        raw.extend(data)
        screen.feed(data)
        return True

    while time.monotonic() < deadline:
        if not typed and line_count(args.when_lines[0]) >= int(args.when_lines[1]):
            os.write(master, keys)
            typed = True
        read_some(0.05)
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(wait_status)
            break
    if status is None:
        os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = 124
        print(f"console_run.py: {command[0]} did not end within {args.timeout:g} s", file=sys.stderr)
    else:
        # The console host draws before the program's write returns: what is
        # left is already in the terminal's buffer.
        while read_some(0.2):
            pass
    if status < 0:
        status = 128 - status
    os.close(master)

    with open(args.screen, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(screen.text())
    if args.raw:
        with open(args.raw, "wb") as f:
            f.write(raw)
    if not typed:
        print(f"console_run.py: {args.when_lines[0]} never held {args.when_lines[1]} lines", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
