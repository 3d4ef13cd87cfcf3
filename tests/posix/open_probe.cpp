// Another program that opens a port with the library, for the tests of
// exclusivity between processes. A test process has threads (the simulated
// sensor's watcher among them), so its children exec this instead of
// calling into the library after fork.
//
//   port_open_probe PATH once   exit 1 if PATH opened (and closes it), 0 if refused
//   port_open_probe PATH hold   writes 1 or 0 (opened or not) to stdout, then
//                               waits, port open, until it is killed
#include <unistd.h>

#include <cstring>

#include "Nemlo.h"
#include "port/port.h"
#include "serial/operations.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const bool hold = std::strcmp(argv[2], "hold") == 0;
    nemlo::Port& port = nemlo::serial_port();
    DeviceHandle handle = nullptr;
    const bool opened = nemlo::serial::open_port(port, argv[1], 9600, &handle) == 1;
    if (!hold) {
        if (opened) (void)nemlo::serial::close_port(port, handle);
        return opened ? 1 : 0;
    }
    const char said = opened ? 1 : 0;
    if (::write(STDOUT_FILENO, &said, 1) != 1) return 2;
    for (;;) ::pause();
}
