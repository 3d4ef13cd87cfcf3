#!/usr/bin/env bash
# Every hand-kept list of the exported functions says what the operation
# list and NemloExt.h say (printed by operation_names, with each function's
# 32-bit argument bytes): tests/abi/exports.txt (the 30; it makes the man
# page links) with extension_exports.txt, the Windows export list
# src/abi/nemlo.def (its @n decorations too, which only a 32-bit link
# would otherwise check), and the Debian symbols file.
# Usage: check_lists.sh OPERATION_NAMES SOURCE_DIR SYMBOLS_FILE
set -euo pipefail
names=$1 source=$2 symbols=$3
fail=0
same() {
  if ! diff -u --label "$1" --label "the operation list" <(printf '%s\n' "$2" | LC_ALL=C sort) \
      <(printf '%s\n' "$3" | LC_ALL=C sort); then
    echo "$1 differs from the operation list" >&2
    fail=1
  fi
}
decorated=$("$names")
plain=$(sed 's/@.*//' <<<"$decorated")
operations=$(grep -v '^NemloExt_' <<<"$plain")
extension=$(grep '^NemloExt_' <<<"$plain")
same tests/abi/exports.txt "$(grep '^[A-Za-z_]' "$source/tests/abi/exports.txt")" "$operations"
same tests/abi/extension_exports.txt "$(grep '^[A-Za-z_]' "$source/tests/abi/extension_exports.txt")" "$extension"
same src/abi/nemlo.def \
  "$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*@[0-9][0-9]*\)[[:space:]]*$/\1/p' "$source/src/abi/nemlo.def" |
     grep -v '^DllMain@')" "$decorated"
same "$(basename "$symbols")" "$(sed -n 's/^ \([^@ ]*\)@Base .*$/\1/p' "$symbols")" "$plain"
[ "$fail" -eq 0 ] || exit 1
echo "$(wc -l <<<"$plain") exports in every list"
