#!/usr/bin/env python3
"""The project's programs reach the library through Nemlo.h and the tools'
interface (src/tools_api) alone.

Every #include "..." of a program's sources that names a file of src/ must
name one of src/tools_api; no program's CMakeLists.txt links the core
(nemlo_core) itself; and no program names a function of the vendor's D2XX
library, whose names belong to the library's backend. The Python package
(its .py files) names none either, and walks no sysfs tree of its own to
list ports: the library's port list (NemloExt_ListPorts) is the one list.

Usage: check_tools_boundary.py SOURCE_DIR PROGRAM_DIR...
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
VENDOR_NAME = re.compile(r'\bFT_[A-Za-z0-9_]+\b|libftd2xx')
CORE_LINK = re.compile(r'\bnemlo_core\b')
# Where a listing of its own would look: the kernel's tty and usb-serial trees.
SYSFS_WALK = re.compile(r'class/tty|usb-serial/devices|bus/usb-serial')


def problems(source_dir: pathlib.Path, program_dir: pathlib.Path):
    src = source_dir / "src"
    for path in sorted(program_dir.rglob("*")):
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        where = path.relative_to(source_dir)
        if path.name == "CMakeLists.txt":
            for number, line in enumerate(text.splitlines(), 1):
                if CORE_LINK.search(line.split("#", 1)[0]):
                    yield f"{where}:{number}: links the library's core (use nemlo_tools_api or nemlo)"
            continue
        if path.suffix == ".py":
            for number, line in enumerate(text.splitlines(), 1):
                found = VENDOR_NAME.search(line) or SYSFS_WALK.search(line)
                if found and found.re is VENDOR_NAME:
                    yield f"{where}:{number}: names the vendor's {found.group(0)} (the USB backend answers for it)"
                elif found:
                    yield f"{where}:{number}: lists ports itself ({found.group(0)}; the library's port list answers)"
            continue
        if path.suffix not in (".cpp", ".h", ".hpp", ".c"):
            continue
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            number = text.count("\n", 0, match.start()) + 1
            if (src / name).is_file() and not name.startswith("tools_api/"):
                yield f'{where}:{number}: includes "{name}" of src/ (only tools_api/ and Nemlo.h)'
        for number, line in enumerate(text.splitlines(), 1):
            found = VENDOR_NAME.search(line)
            if found:
                yield f"{where}:{number}: names the vendor's {found.group(0)} (the USB backend answers for it)"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir = pathlib.Path(argv[1]).resolve()
    found = []
    for program in argv[2:]:
        program_dir = pathlib.Path(program).resolve()
        if not program_dir.is_dir():
            found.append(f"{program}: no such folder")
            continue
        found.extend(problems(source_dir, program_dir))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        return 1
    print(f"{len(argv) - 2} program folders reach the library through Nemlo.h and tools_api/ only")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
