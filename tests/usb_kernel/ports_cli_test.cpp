// `nemlo ports` as a user runs it: the built tool over a made-up sysfs and
// /dev (its hidden --sysfs-root and --dev-root), over this machine's own,
// and with a stand-in for the vendor's library on its library path.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_system.h"
#include "port/linux_ftdi/kernel_ftdi_port.h"
#include "support/child_process.h"

namespace nemlo::test {
namespace {

using Args = std::vector<std::string>;

using test::Outcome;

// Runs the tool to completion, with LD_LIBRARY_PATH set to `library_path`
// (or unset when empty).
Outcome nemlo(const Args& args, const std::string& library_path = {}) {
    std::vector<std::string> argv{NEMLO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, std::chrono::seconds(15),
                     {library_path.empty() ? "LD_LIBRARY_PATH" : "LD_LIBRARY_PATH=" + library_path});
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A machine with three kinds of serial port, udev's by-id names, and USB
// serial ports: one with a description, one without, two sharing one.
class PortsCli : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* node : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyUSB11", "ttyACM0",
                                 "ttyAMA0", "ttyUSB01", "tty", "console"}) {
            fake_.write(std::string("dev/") + node, "");
        }
        // ttyS1 is one of the placeholders every PC has: no UART behind it.
        fake_.write("sys/class/tty/ttyS0/type", "4\n");
        fake_.write("sys/class/tty/ttyS1/type", "0\n");
        fake_.link("dev/serial/by-id/usb-FTDI_Nemlo_Sensor_USB_A_NM000001-if00-port0", "../../ttyUSB0");
        fake_.link("dev/serial/by-id/usb-FTDI_Second_Bridge-if00-port0", "../../ttyUSB10");
        fake_.link("dev/serial/by-id/usb-Gone-if00-port0", "../../ttyUSB7");

        fake_.add_usb_serial("ttyUSB0", {.product = "Nemlo Sensor USB A", .serial = "NM000001"});
        fake_.add_usb_serial("ttyUSB2", {.product = std::nullopt, .serial = "NOPRODUCT"});
        fake_.add_usb_serial("ttyUSB11", {.product = "Second Bridge", .product_id = "6015"});
        fake_.add_usb_serial("ttyUSB10", {.product = "Second Bridge", .product_id = "6015"});
    }

    Args fake_roots(Args args) const {
        args.insert(args.end(), {"--sysfs-root", fake_.sysfs(), "--dev-root", fake_.dev()});
        return args;
    }
    std::string dev(const std::string& name) const { return fake_.dev() + "/" + name; }

    FakeSystem fake_;
};

TEST_F(PortsCli, ListsPortsAndBridgesInTheOrderTheLibrarySearches) {
    const Outcome r = nemlo(fake_roots({"ports"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string by_id = dev("serial/by-id/");
    EXPECT_EQ(r.out,
              "provider\tkernel\n"
              "port\t" +
                  dev("ttyS0") +
                  "\n"
                  "port\t" +
                  dev("ttyS10") +
                  "\n"
                  "port\t" +
                  dev("ttyUSB0") + "\t" + by_id +
                  "usb-FTDI_Nemlo_Sensor_USB_A_NM000001-if00-port0\n"
                  "port\t" +
                  dev("ttyUSB2") +
                  "\n"
                  "port\t" +
                  dev("ttyUSB10") + "\t" + by_id +
                  "usb-FTDI_Second_Bridge-if00-port0\n"
                  "port\t" +
                  dev("ttyUSB11") +
                  "\n"
                  "port\t" +
                  dev("ttyACM0") +
                  "\n"
                  "usb\tNemlo Sensor USB A\tNM000001\t0403:6001\t" +
                  dev("ttyUSB0") +
                  "\n"
                  "usb\tSecond Bridge\t-\t0403:6015\t" +
                  dev("ttyUSB10") +
                  "\n"
                  "usb\tSecond Bridge\t-\t0403:6015\t" +
                  dev("ttyUSB11") + "\n");

    // Of the two with one description, the first listed is the one the
    // library opens.
    const KernelFtdiPort library{fake_.sysfs().c_str(), fake_.dev().c_str()};
    std::uint32_t n = 0;
    ASSERT_TRUE(library.find_by_description("Second Bridge", n));
    EXPECT_EQ(n, 10u);
}

TEST_F(PortsCli, JsonHasOneObjectPerLine) {
    for (const Args& args : {Args{"--json", "ports"}, Args{"ports", "--json"}}) {
        const Outcome r = nemlo(fake_roots(args));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 11u) << r.out;
        // One shape for every line, told apart by its type.
        const std::string start = "{\"ok\":true,\"command\":\"ports\",\"type\":";
        EXPECT_EQ(lines[0],
                  start + "\"provider\",\"name\":\"kernel\",\"by_id\":[],\"serial\":null,\"id\":null,\"port\":null}");
        EXPECT_EQ(lines[1], start + "\"port\",\"name\":\"" + dev("ttyS0") +
                                "\",\"by_id\":[],\"serial\":null,\"id\":null,\"port\":\"" + dev("ttyS0") + "\"}");
        EXPECT_EQ(lines[3], start + "\"port\",\"name\":\"" + dev("ttyUSB0") + "\",\"by_id\":[\"" +
                                dev("serial/by-id/usb-FTDI_Nemlo_Sensor_USB_A_NM000001-if00-port0") +
                                "\"],\"serial\":null,\"id\":null,\"port\":\"" + dev("ttyUSB0") + "\"}");
        EXPECT_EQ(lines[8], start +
                                "\"usb\",\"name\":\"Nemlo Sensor USB "
                                "A\",\"by_id\":[],\"serial\":\"NM000001\",\"id\":\"0403:6001\",\"port\":\"" +
                                dev("ttyUSB0") + "\"}");
        EXPECT_EQ(lines[9], start +
                                "\"usb\",\"name\":\"Second "
                                "Bridge\",\"by_id\":[],\"serial\":null,\"id\":\"0403:6015\",\"port\":\"" +
                                dev("ttyUSB10") + "\"}");
    }
}

TEST_F(PortsCli, WithTheVendorsLibraryItsDeviceListIsShown) {
    const Outcome r = nemlo(fake_roots({"ports"}), NEMLO_FAKE_VENDOR_DIR);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0], "provider\tvendor");
    EXPECT_EQ(lines[1], "port\t" + dev("ttyS0"));
    // The vendor's own list, not the kernel's ports; the second device is
    // open elsewhere and has no strings.
    EXPECT_EQ(lines[8], "usb\tNemlo Sensor USB A\tNM000001\t0403:6001\t-");
    EXPECT_EQ(lines[9], "usb\t-\t-\t0403:6010\t-");

    // A library without all ten functions is not used by the library, and
    // the tool says so.
    const Outcome partial = nemlo(fake_roots({"ports"}), NEMLO_FAKE_VENDOR_PARTIAL_DIR);
    EXPECT_EQ(partial.exit_code, 0);
    EXPECT_EQ(split_lines(partial.out).at(0), "provider\tkernel");
    EXPECT_EQ(split_lines(partial.out).back(), "usb\tSecond Bridge\t-\t0403:6015\t" + dev("ttyUSB11"));
}

TEST_F(PortsCli, APortOrBridgeIsRefused) {
    for (const Args& args : {Args{"/dev/ttyS0", "ports"}, Args{"--usb", "Nemlo Sensor USB A", "ports"}}) {
        const Outcome r = nemlo(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ports takes no PORT or --usb\n");
    }
}

// Whichever backend the library would pick on this machine.
std::string expected_provider() {
    void* library = ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return "kernel";
    for (const char* name : {"FT_W32_CreateFile", "FT_W32_CloseHandle", "FT_W32_ReadFile", "FT_W32_WriteFile",
                             "FT_W32_GetCommState", "FT_W32_SetCommState", "FT_W32_SetCommTimeouts", "FT_W32_SetupComm",
                             "FT_W32_PurgeComm", "FT_W32_SetCommMask"}) {
        if (::dlsym(library, name) == nullptr) return "kernel";
    }
    return "vendor";
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// "usb", then description, serial, id and port, none empty.
bool is_usb_line(const std::string& line) {
    const auto f = fields(line);
    if (f.size() != 5 || f[0] != "usb") return false;
    for (const auto& field : f)
        if (field.empty()) return false;
    return true;
}

// "port", /dev/tty(S|USB|ACM)<number>, then any /dev/serial/by-id names.
bool is_port_line(const std::string& line) {
    const auto f = fields(line);
    if (f.size() < 2 || f[0] != "port") return false;
    std::string_view path = f[1];
    bool kind = false;
    for (std::string_view prefix : {"/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyS"}) {
        if (path.starts_with(prefix)) {
            path.remove_prefix(prefix.size());
            kind = true;
            break;
        }
    }
    if (!kind || path.empty() || (path.size() > 1 && path[0] == '0')) return false;
    for (char c : path)
        if (c < '0' || c > '9') return false;
    for (std::size_t i = 2; i < f.size(); ++i) {
        const std::string_view by_id = "/dev/serial/by-id/";
        if (!f[i].starts_with(by_id) || f[i].size() == by_id.size()) return false;
    }
    return true;
}

TEST_F(PortsCli, ThisMachinesOwnPortsInTheDocumentedFormat) {
    const Outcome r = nemlo({"ports"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "provider\t" + expected_provider());
    bool bridges = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        if (is_usb_line(lines[i])) {
            bridges = true;
        } else {
            EXPECT_TRUE(is_port_line(lines[i]));
            EXPECT_FALSE(bridges) << "a port after the bridges";
        }
    }

    const Outcome json = nemlo({"ports", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    const std::vector<std::string> objects = split_lines(json.out);
    ASSERT_EQ(objects.size(), lines.size());
    EXPECT_EQ(objects[0], "{\"ok\":true,\"command\":\"ports\",\"type\":\"provider\",\"name\":\"" +
                              expected_provider() + "\",\"by_id\":[],\"serial\":null,\"id\":null,\"port\":null}");
    for (const std::string& object : objects) {
        EXPECT_TRUE(object.starts_with("{\"") && object.ends_with("}")) << object;
    }
}

}  // namespace
}  // namespace nemlo::test
