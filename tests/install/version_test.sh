#!/usr/bin/env bash
# The version is written in CMakeLists.txt (project()) and, for the Python
# package, once in nemlo/__init__.py, which pyproject.toml reads: the two
# agree, pyproject.toml writes none of its own, setuptools (where installed)
# reads the same one, and CHANGELOG.md has the release.
#   version_test.sh VERSION SOURCE_DIR
set -euo pipefail
version=$1 source=$2
fail() { echo "version: $*" >&2; exit 1; }

python_version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source/python/src/nemlo/__init__.py")
[ "$python_version" = "$version" ] || fail "nemlo.__version__ is '$python_version', the library's $version"
project=$(sed -n '/^\[project\]/,/^\[/p' "$source/python/pyproject.toml")
grep -q '^version *=' <<<"$project" && fail "pyproject.toml writes a version of its own"
grep -qx 'dynamic = \["version"\]' <<<"$project" || fail "pyproject.toml does not take the version from the package"
grep -qx 'version = { attr = "nemlo.__version__" }' "$source/python/pyproject.toml" ||
  fail "pyproject.toml does not read nemlo.__version__"
if /usr/bin/python3 -c 'import setuptools.config.pyprojecttoml' 2>/dev/null; then
  read_version=$(cd "$source/python" && /usr/bin/python3 -W ignore -c \
    "from setuptools.config.pyprojecttoml import read_configuration as r; print(r('pyproject.toml', expand=True)['project']['version'])")
  [ "$read_version" = "$version" ] || fail "setuptools reads the version $read_version"
fi
grep -q "^## \[$version\] - " "$source/CHANGELOG.md" || fail "CHANGELOG.md has no entry for $version"
echo "version: $version in CMake, the Python package and the changelog" >&2
