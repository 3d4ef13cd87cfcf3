#!/usr/bin/env bash
# The gateway's unit as cmake --install writes it (cmake/install_unit.cmake),
# for a table of prefixes and directories: where it goes (under DESTDIR) and
# the program and configuration its ExecStart names.
#   unit_paths_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
# prefix | bindir | sysconfdir | unit dir || unit file | program | configuration
while IFS='|' read -r prefix bindir sysconfdir unitdir file program config; do
  [ -z "$prefix" ] && continue
  rm -rf "$work/dest"
  DESTDIR=$work/dest cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DNEMLO_UNIT_BINDIR="$bindir" \
    -DNEMLO_UNIT_SYSCONFDIR="$sysconfdir" -DNEMLO_UNIT_DIR="$unitdir" \
    -DNEMLO_UNIT_TEMPLATE="$source/packaging/systemd/nemlo-gateway.service.in" \
    -P "$source/cmake/install_unit.cmake" >/dev/null
  unit=$work/dest$file
  if [ ! -f "$unit" ]; then
    echo "unit: prefix $prefix: no $file (written: $(cd "$work/dest" && find . -type f))" >&2; status=1; continue
  fi
  if ! grep -qx "ExecStart=$program --config $config" "$unit"; then
    echo "unit: prefix $prefix: $(grep ExecStart= "$unit"), expected $program --config $config" >&2; status=1
  fi
  [ "$(stat -c %a "$unit")" = 644 ] || { echo "unit: prefix $prefix: mode $(stat -c %a "$unit")" >&2; status=1; }
  if grep -q '@[A-Z_]*@' "$unit"; then echo "unit: prefix $prefix: a placeholder is left" >&2; status=1; fi
done <<'CASES'
/usr|bin|etc|lib/systemd/system|/usr/lib/systemd/system/nemlo-gateway.service|/usr/bin/nemlo-gateway|/etc/nemlo-gateway.toml
/|bin|etc|lib/systemd/system|/lib/systemd/system/nemlo-gateway.service|/bin/nemlo-gateway|/etc/nemlo-gateway.toml
/usr/local|bin|etc|lib/systemd/system|/usr/local/lib/systemd/system/nemlo-gateway.service|/usr/local/bin/nemlo-gateway|/usr/local/etc/nemlo-gateway.toml
/home/u/opt/nemlo|bin|etc|lib/systemd/system|/home/u/opt/nemlo/lib/systemd/system/nemlo-gateway.service|/home/u/opt/nemlo/bin/nemlo-gateway|/home/u/opt/nemlo/etc/nemlo-gateway.toml
/opt/nemlo|bin|etc|lib/systemd/system|/opt/nemlo/lib/systemd/system/nemlo-gateway.service|/opt/nemlo/bin/nemlo-gateway|/etc/opt/nemlo/nemlo-gateway.toml
/opt/nemlo|sbin|/srv/conf|/etc/systemd/system|/etc/systemd/system/nemlo-gateway.service|/opt/nemlo/sbin/nemlo-gateway|/srv/conf/nemlo-gateway.toml
/usr|/usr/libexec/nemlo|etc|/usr/lib/systemd/system|/usr/lib/systemd/system/nemlo-gateway.service|/usr/libexec/nemlo/nemlo-gateway|/etc/nemlo-gateway.toml
CASES
[ "$status" -eq 0 ] && echo "unit: ExecStart and place follow the prefix in every case" >&2
exit "$status"
