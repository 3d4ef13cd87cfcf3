// Windows' two lists of COM ports (the registry's SERIALCOMM entries and the
// DOS device names) joined into the one list a user sees: each port once,
// by number, with the device its name leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/com_port_list.h"

namespace nemlo {
namespace {

struct JoinCase {
    const char* what;
    std::vector<ComName> registry;
    std::vector<ComName> dos_names;
    std::vector<std::string> lines;  // name, tab, detail
};

std::vector<std::string> lines_of(const std::vector<ListedPort>& ports) {
    std::vector<std::string> lines;
    for (const ListedPort& port : ports) {
        EXPECT_EQ(port.kind, ListedPort::Kind::serial);
        lines.push_back(port.name + "\t" + port.detail);
    }
    return lines;
}

TEST(ComPortList, JoinsTheRegistryAndTheDosNames) {
    const std::vector<JoinCase> cases = {
        {"nothing anywhere", {}, {}, {}},
        {"the registry alone, by number",
         {{"COM10", "\\Device\\VCP1"}, {"COM3", "\\Device\\Serial2"}, {"COM2", "\\Device\\VCP0"}},
         {},
         {"\\\\.\\COM2\tCOM2\t\\Device\\VCP0", "\\\\.\\COM3\tCOM3\t\\Device\\Serial2",
          "\\\\.\\COM10\tCOM10\t\\Device\\VCP1"}},
        {"no key: the DOS names, of which only COMn",
         {},
         {{"C:", "\\Device\\HarddiskVolume2"},
          {"COM12", "\\Device\\Serial11"},
          {"COM1", "\\Device\\Serial0"},
          {"COM0", "\\Device\\Null"},
          {"COM01", "\\Device\\Serial0"},
          {"COMX", ""},
          {"CNCA0", "\\Device\\com0com10"},
          {"PhysicalDrive0", "\\Device\\Harddisk0\\DR0"}},
         {"\\\\.\\COM1\tCOM1\t\\Device\\Serial0", "\\\\.\\COM12\tCOM12\t\\Device\\Serial11"}},
        {"in both: once, with the device its name leads to",
         {{"COM3", "\\Device\\Serial2"}, {"COM4", "\\Device\\Serial3"}},
         {{"COM4", "\\Device\\RemappedSerial"}, {"COM3", "\\Device\\Serial2"}},
         {"\\\\.\\COM3\tCOM3\t\\Device\\Serial2", "\\\\.\\COM4\tCOM4\t\\Device\\RemappedSerial"}},
        {"either list's own ports, merged in order",
         {{"COM5", "\\Device\\BthModem0"}, {"COM1", "\\Device\\Serial0"}},
         {{"COM1", "\\Device\\Serial0"}, {"COM2", "\\Device\\Serial1"}, {"COM9", ""}},
         {"\\\\.\\COM1\tCOM1\t\\Device\\Serial0", "\\\\.\\COM2\tCOM2\t\\Device\\Serial1",
          "\\\\.\\COM5\tCOM5\t\\Device\\BthModem0", "\\\\.\\COM9\tCOM9"}},
        {"a DOS name that resolves nowhere takes the registry's device",
         {{"COM7", "\\Device\\Serial6"}},
         {{"COM7", ""}},
         {"\\\\.\\COM7\tCOM7\t\\Device\\Serial6"}},
        {"names differing in case are one port",
         {{"com3", "\\Device\\Serial2"}, {"COM3", "\\Device\\Serial9"}},
         {{"Com3", "\\Device\\Serial2"}},
         {"\\\\.\\Com3\tCom3\t\\Device\\Serial2"}},
        {"an entry twice in the registry",
         {{"COM6", "\\Device\\Serial5"}, {"COM6", "\\Device\\Serial5"}},
         {},
         {"\\\\.\\COM6\tCOM6\t\\Device\\Serial5"}},
        {"a driver's other names after the COM ports, alphabetically",
         {{"CNCB0", "\\Device\\com0com20"}, {"COM20", "\\Device\\Serial19"}, {"CNCA0", "\\Device\\com0com10"}},
         {{"COM2", "\\Device\\Serial1"}},
         {"\\\\.\\COM2\tCOM2\t\\Device\\Serial1", "\\\\.\\COM20\tCOM20\t\\Device\\Serial19",
          "\\\\.\\CNCA0\tCNCA0\t\\Device\\com0com10", "\\\\.\\CNCB0\tCNCB0\t\\Device\\com0com20"}},
        {"registry data no port can be named by",
         {{"", "\\Device\\Serial0"},
          {"\\\\.\\COM3", "\\Device\\Serial2"},
          {"COM4 ", "\\Device\\Serial3"},
          {"C:", "\\Device\\Serial4"},
          {"A/B", "\\Device\\Serial5"},
          {"COM8", ""}},
         {},
         {"\\\\.\\COM8\tCOM8"}},
        {"the numbers compare as numbers, not text",
         {{"COM256", "\\Device\\A"}, {"COM100", "\\Device\\B"}, {"COM99", "\\Device\\C"}},
         {{"COM1000", "\\Device\\D"}, {"COM9", "\\Device\\E"}},
         {"\\\\.\\COM9\tCOM9\t\\Device\\E", "\\\\.\\COM99\tCOM99\t\\Device\\C", "\\\\.\\COM100\tCOM100\t\\Device\\B",
          "\\\\.\\COM256\tCOM256\t\\Device\\A", "\\\\.\\COM1000\tCOM1000\t\\Device\\D"}},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(lines_of(join_com_ports(c.registry, c.dos_names)), c.lines) << c.what;
    }
}

TEST(ComPortList, ComNumbers) {
    const struct {
        const char* name;
        unsigned long number;
    } cases[] = {{"COM1", 1},  {"COM10", 10}, {"com3", 3}, {"COM256", 256}, {"COM0", 0},  {"COM01", 0}, {"COM", 0},
                 {"COM3x", 0}, {"COMx3", 0},  {"LPT1", 0}, {"XCOM1", 0},    {"COM-1", 0}, {"COM 1", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(com_number(c.name), c.number) << c.name;
}

}  // namespace
}  // namespace nemlo
