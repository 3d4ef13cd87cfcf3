// Windows names its serial ports in two places: the registry's
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM key, where each serial driver enters
// the ports it serves (value name: its device, "\Device\Serial0"; data: the
// port's name, "COM3"), which Device Manager and terminal programs show; and
// the DOS device names, where a port's name leads to its device. This joins
// the two lists; serial_ports_win32.cpp reads them. Plain strings, so any
// build can test it.
#pragma once

#include <string>
#include <vector>

#include "ext/port_list.h"

namespace nemlo {

// A port's name and the device it leads to ("" when unknown).
struct ComName {
    std::string name;
    std::string device;
};

// "COM12" -> 12 (any case); 0 for a name that is not COMn with n from 1 on,
// written without leading zeros (which is how CreateFile finds them).
unsigned long com_number(const std::string& name);

// The ports of both lists, each once (COM3 and com3 are one port), COMn
// ones by number, then any other names a driver entered (com0com's CNCA0)
// in alphabetical order. The registry's names are taken as written; of the
// DOS names only COMn ones, as the rest are disks, pipes and the like. Each
// is named as CreateFile takes it, \\.\COM3 (which also reaches COM10 and
// above), with its name and device as detail, the device as the DOS names
// give it where they have the port.
std::vector<ListedPort> join_com_ports(const std::vector<ComName>& registry, const std::vector<ComName>& dos_names);

}  // namespace nemlo
