#!/bin/sh
# Every program given links libnemlo and holds none of the library's own
# code besides: a process with both would have two PortLocks and two
# choices of USB backend, and a test of "once per process" would prove
# nothing. Usage: check_one_core.sh PROGRAM...
set -eu
status=0
for program in "$@"; do
    if ! readelf -d "$program" | grep -q 'NEEDED.*\[libnemlo\.so'; then
        echo "$program: does not link libnemlo" >&2
        status=1
        continue
    fi
    # The core's entry points: PortLock, the backends and the operations.
    found=$(nm -C --defined-only "$program" |
        grep -E ' nemlo::(port_lock_[a-z_]+|usb_port|serial_port|kernel_usb_port)\(|nemlo::(serial|usb|d2xx|posix)::|nemlo::(PosixPort|D2xxPort|KernelFtdiPort|SerialLink|UsbLink)::' |
        head -n 3 || true)
    if [ -n "$found" ]; then
        echo "$program: holds the library's code besides libnemlo:" >&2
        echo "$found" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "$# programs, each with libnemlo's code only"
exit "$status"
