#!/usr/bin/env python3
"""The library's consumers that keep their own table of the exports agree
with the export list: the C++ wrapper and the Python package name every
export, and the gateway names each export it uses together with its twin
in the other family (it needs only some of the operations).

    check_consumers.py EXPORTS CXX INCLUDE_DIR LIBRARY_PY GATEWAY_DIR

nemlo.hpp writes its families with a macro, so it is read as the
compiler's preprocessor leaves it.
"""
import ast
import pathlib
import re
import subprocess
import sys

SERIAL, USB = "Nemlo_", "Nemlo_FTDI_"


def wrapper_names(cxx, include):
    source = "#include <nemlo.hpp>\n"
    text = subprocess.run([cxx, "-std=c++17", "-E", "-P", "-I", include, "-x", "c++", "-"], input=source,
                          capture_output=True, text=True, check=True).stdout
    # The declarations come from Nemlo.h: only the wrapper's calls count.
    text = text[text.index("namespace nemlo"):]
    return set(re.findall(r"\b(Nemlo_\w+)\s*\(", text))


def python_names(library_py):
    tree = ast.parse(pathlib.Path(library_py).read_text())
    suffixes, prefixes = [], set()
    for node in ast.walk(tree):
        target = node.target if isinstance(node, ast.AnnAssign) else (
            node.targets[0] if isinstance(node, ast.Assign) and len(node.targets) == 1 else None)
        if isinstance(target, ast.Name) and target.id == "_PROTOTYPES" and isinstance(node.value, ast.Dict):
            suffixes = [v.elts[0].value for v in node.value.values if isinstance(v, ast.Tuple)]
        # Family(dll, "Nemlo_") and Family(dll, "Nemlo_FTDI_") in Library.
        if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "Family" and len(node.args) == 2:
            if isinstance(node.args[1], ast.Constant):
                prefixes.add(node.args[1].value)
    return {prefix + suffix for prefix in prefixes for suffix in suffixes}


def gateway_names(folder):
    names = set()
    for path in sorted(pathlib.Path(folder).glob("*.[ch]*")):
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", path.read_text(), flags=re.DOTALL)
        names |= set(re.findall(r"\b(Nemlo_\w+)\b", text))
    return names


def twin(name):
    return SERIAL + name[len(USB):] if name.startswith(USB) else USB + name[len(SERIAL):]


def main():
    exports_txt, cxx, include, library_py, gateway = sys.argv[1:6]
    exports = {line.strip() for line in pathlib.Path(exports_txt).read_text().splitlines() if line.strip()}
    problems = []
    for who, names in (("include/nemlo.hpp", wrapper_names(cxx, include)),
                       ("the Python package's prototypes", python_names(library_py))):
        problems += [f"{who} does not name {name}" for name in sorted(exports - names)]
        problems += [f"{who} names {name}, which is not exported" for name in sorted(names - exports)]
    used = gateway_names(gateway)
    if not used:
        problems.append("the gateway names no export")
    problems += [f"the gateway names {name}, which is not exported" for name in sorted(used - exports)]
    problems += [f"the gateway names {name} but not its twin {twin(name)}" for name in sorted(used & exports)
                 if twin(name) not in used]
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"{len(exports)} exports named by the wrapper and the Python package; the gateway's {len(used)} in pairs")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
