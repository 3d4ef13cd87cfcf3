// The port list over a made-up /dev and /sys: which names are serial ports,
// their order, the other names that lead to them, and the bridges after
// them with "-" for what their backend does not know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ext/port_list.h"

namespace nemlo {
namespace {

namespace fs = std::filesystem;

class MadeUpTree : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nemlo-ports-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "dev/serial/by-id");
        for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyUSB01",
                                 "ttyUSBx", "tty0", "null"}) {
            std::ofstream(root_ / "dev" / name).put('\0');
        }
        // ttyS1 and ttyS10 have no UART behind them.
        for (const char* name : {"ttyS1", "ttyS10", "ttyS0"}) {
            fs::create_directories(root_ / "sys/class/tty" / name);
            std::ofstream(root_ / "sys/class/tty" / name / "type") << (std::string(name) == "ttyS0" ? "4\n" : "0\n");
        }
        fs::create_symlink("../../ttyUSB2", root_ / "dev/serial/by-id/usb-Maker_Bridge-if00");
        fs::create_symlink(root_ / "dev/ttyUSB2", root_ / "dev/serial/by-id/usb-Another_Name");
    }
    void TearDown() override { fs::remove_all(root_); }

    PortRoots roots() const { return {(root_ / "dev").string(), (root_ / "sys").string()}; }
    std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

    fs::path root_;
};

TEST_F(MadeUpTree, SerialPortsInNaturalOrderWithTheirOtherNames) {
    const std::vector<ListedPort> ports = list_serial_ports(roots());
    std::vector<std::string> names;
    for (const ListedPort& p : ports) {
        EXPECT_EQ(p.kind, ListedPort::Kind::serial);
        names.push_back(p.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{dev("ttyS0"), dev("ttyS2"), dev("ttyUSB2"), dev("ttyUSB10"),
                                               dev("ttyACM0")}));
    EXPECT_EQ(ports[2].detail, dev("serial/by-id/usb-Another_Name") + "\t" + dev("serial/by-id/usb-Maker_Bridge-if00"));
    EXPECT_EQ(ports[0].detail, "");
}

TEST_F(MadeUpTree, BridgesFollowTheSerialPortsInTheirBackendsOrder) {
    const std::vector<UsbBridge> bridges = {{"Sensor B", "FT2", "0403:6001", "/dev/ttyUSB2"},
                                            {"Sensor A", std::nullopt, std::nullopt, std::nullopt}};
    const std::vector<ListedPort> ports = list_ports(roots(), bridges);
    ASSERT_EQ(ports.size(), 7u);
    EXPECT_EQ(ports[5].kind, ListedPort::Kind::usb);
    EXPECT_EQ(ports[5].name, "Sensor B");
    EXPECT_EQ(ports[5].detail, "FT2\t0403:6001\t/dev/ttyUSB2");
    EXPECT_EQ(ports[6].name, "Sensor A");
    EXPECT_EQ(ports[6].detail, "-\t-\t-");
}

TEST(PortList, ProviderNames) {
    EXPECT_STREQ(provider_name(UsbProvider::vendor_library), "vendor");
    EXPECT_STREQ(provider_name(UsbProvider::kernel_driver), "kernel");
    EXPECT_STREQ(provider_name(UsbProvider::none), "none");
}

}  // namespace
}  // namespace nemlo
