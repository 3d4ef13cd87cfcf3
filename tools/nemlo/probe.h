// Why a port did not open. The library says only that it did not; once it
// has failed, the tool looks at the path itself, the way the open went, and
// names the first obstacle in the system's terms.
#pragma once

#include <string>

namespace nemlo::cli {

// "no such file", "permission denied", "in use by another program", "not a
// serial port", or the system's own text for anything else; "cannot be
// set up as a serial port" when nothing stands in the way.
// A refused open comes with its fix where the port's group grants access:
// "permission denied (add yourself to group dialout: sudo usermod -aG
// dialout $USER, then log in again)".
std::string open_failure_reason(const std::string& path);

// The name the system's open takes for a serial port as the user wrote it:
// on Windows "COM3", "com3" and "COM3:" become "\\.\COM3"; elsewhere the
// path as given.
std::string serial_port_name(const std::string& given);

// A serial port's name as the help shows one.
#ifdef _WIN32
inline constexpr const char* kSerialPortExample = "COM3";
#else
inline constexpr const char* kSerialPortExample = "/dev/ttyUSB0";
#endif

// The advice for a port whose group `group` has read and write access
// (`group_rw`), given whether the user is in it already; empty where
// joining the group would not help.
std::string permission_advice(const std::string& group, bool group_rw, bool in_group);

}  // namespace nemlo::cli
