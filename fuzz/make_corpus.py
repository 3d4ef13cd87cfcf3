#!/usr/bin/env python3
"""Writes the seed corpus: one input per operation that drives its success
path against the scripted port (see script.h and scripted_port.h for the
layout). Each file is named after its operation; `nemlo_fuzz_replay --seeds`
checks that every one still succeeds.

    fuzz/make_corpus.py [folder]     (default: fuzz/corpus next to this file)
"""
import pathlib
import re
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent


def operations():
    """The rows of the library's operation list, in order: an input's first
    byte is its row, plus the row count for the USB family."""
    text = (HERE.parent / "src" / "frame" / "operation_list.h").read_text()
    body = text[text.index("#define NEMLO_OPERATIONS(X)"):text.index("// clang-format on")]
    return re.findall(r"^\s*X\((\w+),", body, re.MULTILINE)


OPERATIONS = operations()


def index(name):
    family, _, operation = name.partition("_")
    return OPERATIONS.index(operation) + (len(OPERATIONS) if family == "usb" else 0)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def nibbles(*data):
    out = b""
    for d in data:
        out += bytes([0x80 | (d & 0x0F), 0x80 | (d >> 4)])
    return out


def header(name, fill=0x5A):
    # operation, handle choice 0 (the given handle), no null pointers, fill
    return bytes([index(name), 0, 0, fill])


def calls(n):
    """n port calls that succeed (purge, write, ...): one zero control byte each."""
    return bytes(n)


def full_read(reply):
    return b"\x00" + reply


def counted_read(reply):
    # control 0x06: the count follows, then the bytes
    return b"\x06" + bytes([len(reply)]) + reply


def code(first, count):
    return b"\x00" + bytes([first, count])


def count(n):
    return b"\x00" + bytes([n])


HELLO = nibbles(0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F)
VALUE = bytes([0x81, 0x82, 0x83, 0x84])


def serial_and_usb():
    seeds = {}
    for family in ("serial", "usb"):
        usb = family == "usb"
        # USB writes start with a purge of their own.
        frame = lambda n: calls((1 if usb else 0) + n)
        f = family + "_"
        seeds[f + "open_port"] = header(f + "open_port") + bytes([10]) + b"/dev/ttyS0" + u32(115200)
        seeds[f + "close_port"] = header(f + "close_port")
        seeds[f + "hello"] = header(f + "hello") + u32(1) + calls(1) + frame(2) + full_read(HELLO)
        seeds[f + "measure"] = header(f + "measure") + u32(0x1FF) + calls(1) + frame(2) + full_read(VALUE)
        for op in ("lock_result", "start_stream", "stop_stream"):
            seeds[f + op] = header(f + op) + u32(0x85)
        seeds[f + "get_stream_measure"] = header(f + "get_stream_measure") + full_read(VALUE)
        seeds[f + "read_parameter"] = (header(f + "read_parameter") + u32(1) + code(0x03, 2) + calls(1) +
                                       frame(4) + full_read(nibbles(0xCD)) + frame(4) + full_read(nibbles(0xAB)))
        seeds[f + "write_parameter"] = header(f + "write_parameter") + u32(1) + code(0x10, 2) + u32(0x1234)
        run = calls(1)
        for b in (0x11, 0x22, 0x33):
            run += frame(4) + full_read(nibbles(b))
        seeds[f + "read_custom_parameter"] = (header(f + "read_custom_parameter") + u32(2) + u32(0xFE) + count(3) +
                                              run)
        seeds[f + "write_custom_parameter"] = (header(f + "write_custom_parameter") + u32(1) + u32(0x10) + count(3) +
                                               bytes([0x34, 0x12, 0x56]))
        seeds[f + "flush_to_flash"] = (header(f + "flush_to_flash") + u32(0x85) + calls(1) + frame(4) +
                                       full_read(bytes([0x8A, 0x8A])))
        seeds[f + "restore_from_flash"] = (header(f + "restore_from_flash") + u32(1) + calls(1) + frame(4) +
                                           full_read(bytes([0x89, 0x86])))
        request = bytes([0x01, 0x99, 0x42])
        if usb:
            # The bridge wants the whole reply.
            seeds[f + "custom_cmd"] = (header(f + "custom_cmd") + u16(len(request)) + request + u16(4) + calls(1) +
                                       frame(3) + full_read(bytes([0x10, 0x20, 0x30, 0x40])))
        else:
            # A serial reply may be shorter than the length asked for.
            seeds[f + "custom_cmd"] = (header(f + "custom_cmd") + u16(len(request)) + request + u16(8) + calls(1) +
                                       frame(3) + counted_read(bytes([0x10, 0x20, 0x30])))

    # A few paths beyond the plainest one.
    # USB: a reply one byte short, then the repeated exchange.
    seeds["usb_hello.retry"] = (header("usb_hello") + u32(1) + calls(4) + b"\x02" + HELLO[:-1] + calls(4) +
                                full_read(HELLO))
    # USB: no reply, then a repeated request whose first byte reports 0
    # written, and its reply still comes.
    seeds["usb_measure.retry_request_fails"] = (header("usb_measure") + u32(1) + calls(4) + b"\x04" + calls(2) +
                                                b"\x03" + full_read(VALUE))
    seeds["serial_read_parameter.four_bytes"] = (header("serial_read_parameter") + u32(1) + b"\x02" + u16(0xABCD) +
                                                 bytes([0xFE, 4]) + calls(1) +
                                                 b"".join(calls(4) + full_read(nibbles(b)) for b in (1, 2, 3, 4)))
    seeds["serial_open_port.driver_state"] = (header("serial_open_port") + bytes([4]) + b"COM3" + u32(9600) +
                                              b"\x00" + b"\x02" + bytes(range(0xE0, 0xE0 + 28)))
    seeds["serial_custom_cmd.empty_request"] = header("serial_custom_cmd") + u16(0) + u16(4) + calls(1) + \
        counted_read(b"")
    return seeds


def main():
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "corpus"
    seeds = serial_and_usb()
    missing = [f + op for f in ("serial_", "usb_") for op in OPERATIONS if f + op not in seeds]
    if missing:
        sys.exit("make_corpus.py: no seed for " + ", ".join(missing))
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)
    print(f"{len(seeds)} seeds in {folder}")


if __name__ == "__main__":
    main()
