// Windows: the serial ports are the COMn names among the system's DOS
// device names (each leads to a \Device\... of a serial driver), named as
// CreateFile takes them: \\.\COMn, which also reaches COM10 and above.
// QueryDosDevice is kernel32's, so the DLL needs no other system DLL for it.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/port_list.h"

namespace nemlo {
namespace {

// "COM12" -> 12; 0 for a name that is not COMn.
unsigned long com_number(const char* name) {
    if (name[0] != 'C' || name[1] != 'O' || name[2] != 'M' || name[3] < '1' || name[3] > '9') return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(name + 3, &end, 10);
    return *end == '\0' ? n : 0;
}

}  // namespace

std::vector<ListedPort> list_serial_ports(const PortRoots&) {
    // The whole list of names, grown until it fits.
    std::vector<char> names(16384);
    for (;;) {
        const DWORD n = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0) break;
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) return {};
        names.resize(names.size() * 2);
    }
    std::vector<std::pair<unsigned long, std::string>> found;
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        if (const unsigned long number = com_number(name)) found.emplace_back(number, name);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<ListedPort> ports;
    for (const auto& [number, com] : found) {
        char target[512] = "";
        const DWORD n = ::QueryDosDeviceA(com.c_str(), target, sizeof target);
        ports.push_back({ListedPort::Kind::serial, "\\\\.\\" + com, n != 0 ? com + "\t" + target : com});
    }
    return ports;
}

}  // namespace nemlo
