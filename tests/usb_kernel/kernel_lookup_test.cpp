// Finding a bridge by its description in a made-up sysfs, and opening its
// /dev/ttyUSBn: which device a description names, and that a description
// naming nothing (or a device that is gone) opens nothing and leaves
// nothing open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "port/linux_ftdi/kernel_ftdi_port.h"
#include "port/posix/posix_port.h"
#include "pseudo_terminal.h"
#include "usb/operations.h"

namespace nemlo::test {
namespace {

constexpr std::uint32_t kByDescription = kAttributeNormal | 0x02;  // as the USB link asks

class KernelLookup : public ::testing::Test {
protected:
    // A ttyUSBn entry with its own pseudo-terminal behind <dev>/ttyUSBn.
    std::string add_bridge(const std::string& name, const FakeUsbDevice& device) {
        ptys_[name] = std::make_unique<sim::PseudoTerminal>();
        const std::string usb_dir = fake_.add_usb_serial(name, device);
        fake_.add_node(name, ptys_[name]->slave_path());
        return usb_dir;
    }
    // The entries of a directory below the fake root, in the order the
    // file system lists them.
    std::vector<std::string> listing(const std::string& relative) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fake_.root() + "/" + relative)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    Handle open(const char* description, std::uint32_t flags = kByDescription) {
        return port_.open({description, kGenericReadWrite, 0, kOpenExisting, flags});
    }
    // Which of the bridges the handle reached.
    std::string opened(Handle h) const {
        for (const auto& [name, pty] : ptys_) {
            if (is_terminal(h, pty->slave_path())) return name;
        }
        return "?";
    }

    FakeSystem fake_;
    KernelFtdiPort port_{fake_.sysfs().c_str(), fake_.dev().c_str()};
    std::map<std::string, std::unique_ptr<sim::PseudoTerminal>> ptys_;
};

struct LookupCase {
    const char* description;
    std::optional<std::string> device;  // nullopt: nothing opens
};

TEST_F(KernelLookup, TheProductMustEqualTheDescriptionExactly) {
    add_bridge("ttyUSB0", {.product = "Nemlo Sensor USB"});
    add_bridge("ttyUSB1", {.product = "Nemlo Sensor USB A"});
    add_bridge("ttyUSB2", {.product = "nemlo sensor usb a"});
    add_bridge("ttyUSB3", {.product = "Nemlo Sensor USB A "});
    const LookupCase cases[] = {
        {"Nemlo Sensor USB A", "ttyUSB1"},
        {"Nemlo Sensor USB", "ttyUSB0"},        // not ttyUSB1, whose product it begins
        {"nemlo sensor usb a", "ttyUSB2"},      // case counts
        {"Nemlo Sensor USB A ", "ttyUSB3"},     // so does a trailing space
        {"NEMLO SENSOR USB A", std::nullopt},
        {"Nemlo Sensor", std::nullopt},         // a prefix of all four
        {"Nemlo Sensor USB AB", std::nullopt},
        {"Nemlo Sensor USB A\n", std::nullopt}, // sysfs's newline is not part of the product
        {"", std::nullopt},
    };
    const std::size_t before = open_descriptors();
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.description + "'");
        const Handle h = open(c.description);
        if (!c.device) {
            EXPECT_TRUE(is_invalid(h));
            EXPECT_EQ(open_descriptors(), before);
            continue;
        }
        ASSERT_FALSE(is_invalid(h));
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(opened(h), *c.device);
        EXPECT_TRUE(port_.close(h));
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(KernelLookup, SeveralMatchesOpenTheFirstInNaturalOrder) {
    const std::vector<std::string> names = {"ttyUSB2",  "ttyUSB3",  "ttyUSB4",  "ttyUSB5",
                                            "ttyUSB6",  "ttyUSB10", "ttyUSB11", "ttyUSB20"};
    std::map<std::string, std::string> usb_dirs;
    for (const std::string& name : names) usb_dirs[name] = add_bridge(name, {.product = "Other"});

    // The matches are chosen so that the first in natural order is neither
    // the first the directory lists nor the first by the names' bytes.
    const std::vector<std::string> listed = listing("sys/bus/usb-serial/devices");
    const auto number = [](const std::string& name) { return std::stoul(name.substr(6)); };
    std::vector<std::string> matches = names;  // in natural order
    const auto first_listed = [&] {
        for (const std::string& name : listed) {
            if (std::find(matches.begin(), matches.end(), name) != matches.end()) return name;
        }
        return std::string();
    };
    const auto first_by_bytes = [&] { return *std::min_element(matches.begin(), matches.end()); };
    while (matches.size() > 1 && (first_listed() == matches.front() || first_by_bytes() == matches.front())) {
        matches.erase(matches.begin());
    }
    ASSERT_GE(matches.size(), 2u) << "no arrangement tells the orders apart in this directory";
    for (const std::string& name : matches) fake_.write(usb_dirs[name] + "/product", "Twin\n");

    std::uint32_t n = 0;
    ASSERT_TRUE(port_.find_by_description("Twin", n));
    EXPECT_EQ(n, number(matches.front()));
    const Handle h = open("Twin");
    ASSERT_FALSE(is_invalid(h));
    EXPECT_EQ(opened(h), matches.front());
    EXPECT_TRUE(port_.close(h));
}

TEST_F(KernelLookup, EntriesThatAreNoUsbSerialPortWithAProductAreSkipped) {
    for (const char* name : {"ttyUSB", "ttyUSB01", "ttyUSBx", "ttyUSB-1", "ttyUSB99999999999", "ttyS0", "usb0"}) {
        add_bridge(name, {.product = "Odd"});
    }
    // No product string: the device cannot be named, not even by "".
    add_bridge("ttyUSB1", {.product = std::nullopt, .serial = "A1B2C3"});
    // A link to nowhere, and a product longer than any USB string.
    fake_.link("sys/bus/usb-serial/devices/ttyUSB2", "../../../devices/gone/1-9:1.0/ttyUSB2");
    add_bridge("ttyUSB3", {.product = std::string(600, 'L')});
    add_bridge("ttyUSB9", {.product = "Odd"});

    const std::size_t before = open_descriptors();
    const Handle h = open("Odd");
    ASSERT_FALSE(is_invalid(h));
    EXPECT_EQ(opened(h), "ttyUSB9");
    EXPECT_TRUE(port_.close(h));
    for (const std::string& nothing : {std::string(), std::string("A1B2C3"), std::string(600, 'L')}) {
        EXPECT_TRUE(is_invalid(open(nothing.c_str())));
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(KernelLookup, OnlyOpenByDescriptionIsUnderstood) {
    add_bridge("ttyUSB0", {.product = "Nemlo Sensor USB A", .serial = "Nemlo Sensor USB A"});
    const std::size_t before = open_descriptors();
    // Serial number, location, or no identity at all: nothing opens, even
    // where the name would match.
    for (const std::uint32_t flags : {0x00u, 0x01u, 0x04u, kAttributeNormal}) {
        SCOPED_TRACE(flags);
        EXPECT_TRUE(is_invalid(open("Nemlo Sensor USB A", flags)));
    }
    EXPECT_TRUE(is_invalid(open(nullptr)));
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(KernelLookup, ADeviceGoneSinceItsEntryOpensNothing) {
    // The first match has no node any more (unplugged after the lookup read
    // sysfs); a later match is not tried in its place.
    fake_.add_usb_serial("ttyUSB0", {.product = "Gone"});
    fake_.add_node("ttyUSB0", fake_.root() + "/pts/404");
    add_bridge("ttyUSB1", {.product = "Gone"});
    // This one never had a node.
    fake_.add_usb_serial("ttyUSB2", {.product = "Unplugged"});

    const std::size_t before = open_descriptors();
    for (const char* description : {"Gone", "Unplugged"}) {
        SCOPED_TRACE(description);
        Handle h = reinterpret_cast<Handle>(0x5151);
        EXPECT_EQ(usb::open_port(port_, description, 115200, &h), 0);
        EXPECT_EQ(h, reinterpret_cast<Handle>(0x5151));
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A FIFO where an attribute should be would block an open for reading
// until someone writes to it: the lookup must pass it by. Should it block
// after all, a writer opened and closed here releases it, and the test fails
// instead of hanging.
TEST_F(KernelLookup, AnAttributeThatIsNoRegularFileIsNotRead) {
    const std::string fifo_dir = add_bridge("ttyUSB0", {.product = std::nullopt});
    const std::string fifo = fake_.root() + "/" + fifo_dir + "/product";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string linked_dir = add_bridge("ttyUSB1", {.product = std::nullopt});
    fake_.write("elsewhere/product", "Plain\n");
    fake_.link(linked_dir + "/product", fake_.root() + "/elsewhere/product");
    add_bridge("ttyUSB2", {.product = "Plain"});

    auto lookup = std::async(std::launch::async, [&] {
        std::uint32_t n = 99;
        return port_.find_by_description("Plain", n) ? n : 99u;
    });
    if (lookup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the lookup blocked on a FIFO";
    }
    // Neither the FIFO nor the link counts: the regular file decides.
    EXPECT_EQ(lookup.get(), 2u);
}

// The node opened is kept only when it is the terminal sysfs names for the
// entry: after an unplug and a replug, /dev/ttyUSBn can be another device.
TEST_F(KernelLookup, ANodeThatIsNotTheEntrysTerminalIsClosedAgain) {
    add_bridge("ttyUSB0", {.product = "Swapped"});
    struct stat pty {};
    ASSERT_EQ(::stat(ptys_["ttyUSB0"]->slave_path().c_str(), &pty), 0);
    const std::string right = device_number(pty.st_rdev);
    const std::string wrong = device_number(makedev(major(pty.st_rdev), minor(pty.st_rdev) + 1));

    const std::size_t before = open_descriptors();
    for (const std::string& number : {wrong, std::string("188"), std::string("188:0:1"), std::string()}) {
        SCOPED_TRACE("dev '" + number + "'");
        fake_.set_device_number("ttyUSB0", number);
        Handle h = reinterpret_cast<Handle>(0x5151);
        EXPECT_EQ(usb::open_port(port_, "Swapped", 115200, &h), 0);
        EXPECT_EQ(h, reinterpret_cast<Handle>(0x5151));
        EXPECT_EQ(open_descriptors(), before);
    }
    // No dev attribute at all.
    std::filesystem::remove(fake_.sysfs() + "/bus/usb-serial/devices/ttyUSB0/tty/ttyUSB0/dev");
    EXPECT_TRUE(is_invalid(open("Swapped")));
    EXPECT_EQ(open_descriptors(), before);

    // Nothing was left exclusive: with the right number it opens.
    fake_.set_device_number("ttyUSB0", right);
    const Handle h = open("Swapped");
    ASSERT_FALSE(is_invalid(h));
    EXPECT_EQ(opened(h), "ttyUSB0");
    EXPECT_TRUE(port_.close(h));
}

TEST_F(KernelLookup, NoUsbSerialDriverLoadedMeansNoDevice) {
    // Without ftdi_sio (or any USB serial driver) there is no
    // bus/usb-serial at all.
    const std::size_t before = open_descriptors();
    Handle h = nullptr;
    EXPECT_EQ(usb::open_port(port_, "Nemlo Sensor USB A", 115200, &h), 0);
    EXPECT_EQ(h, nullptr);
    KernelFtdiPort nowhere{"/nonexistent/sys", "/nonexistent/dev"};
    EXPECT_TRUE(is_invalid(nowhere.open({"Nemlo Sensor USB A", kGenericReadWrite, 0, kOpenExisting, kByDescription})));
    EXPECT_EQ(open_descriptors(), before);
}

// What the backend lists for a tool is what its open searches: of two
// bridges with one description the first listed is the one that opens, and
// the node it names for that description is the one the open reaches.
TEST_F(KernelLookup, TheBridgesComeInTheOrderTheOpenSearchesThem) {
    add_bridge("ttyUSB10", {.product = "Twin", .serial = "B"});
    add_bridge("ttyUSB2", {.product = "Twin", .serial = "A", .vendor_id = "0403", .product_id = "6015"});
    add_bridge("ttyUSB1", {.product = std::nullopt});  // no description finds it
    add_bridge("ttyUSB3", {.product = "Single"});
    // A number past nine digits is still a ttyUSB the search reaches.
    add_bridge("ttyUSB4000000000", {.product = "Far"});
    // A product that is a link is not read by the search, nor listed.
    const std::string linked = add_bridge("ttyUSB5", {.product = std::nullopt});
    fake_.write(linked + "/real_product", "Linked\n");
    fake_.link(linked + "/product", "real_product");

    const std::vector<UsbBridge> bridges = port_.bridges();
    ASSERT_EQ(bridges.size(), 4u);
    EXPECT_EQ(bridges[0].description, "Twin");
    EXPECT_EQ(bridges[0].serial, "A");
    EXPECT_EQ(bridges[0].id, "0403:6015");
    EXPECT_EQ(bridges[0].node, fake_.dev() + "/ttyUSB2");
    EXPECT_EQ(bridges[1].description, "Single");
    EXPECT_EQ(bridges[1].serial, std::nullopt);
    EXPECT_EQ(bridges[1].node, fake_.dev() + "/ttyUSB3");
    EXPECT_EQ(bridges[2].description, "Twin");
    EXPECT_EQ(bridges[2].node, fake_.dev() + "/ttyUSB10");
    EXPECT_EQ(bridges[3].description, "Far");
    EXPECT_EQ(bridges[3].node, fake_.dev() + "/ttyUSB4000000000");
    EXPECT_EQ(port_.device_node("Linked"), "");

    for (const char* description : {"Twin", "Single", "Far"}) {
        SCOPED_TRACE(description);
        const auto first = std::find_if(bridges.begin(), bridges.end(),
                                        [&](const UsbBridge& b) { return b.description == description; });
        ASSERT_NE(first, bridges.end());
        EXPECT_EQ(port_.device_node(description), first->node);
        const Handle h = open(description);
        ASSERT_FALSE(is_invalid(h));
        EXPECT_EQ(fake_.dev() + "/" + opened(h), first->node);
        EXPECT_TRUE(port_.close(h));
    }
    EXPECT_EQ(port_.device_node("Twi"), "");
    EXPECT_EQ(port_.device_node(""), "");
    EXPECT_TRUE(port_.per_call_timeouts());

    KernelFtdiPort nowhere{"/nonexistent/sys", "/nonexistent/dev"};
    EXPECT_TRUE(nowhere.bridges().empty());
    EXPECT_EQ(nowhere.device_node("Twin"), "");
}

TEST_F(KernelLookup, TheDeviceIsOpenedExclusivelyAsADescriptorPlusOne) {
    add_bridge("ttyUSB0", {.product = "Nemlo Sensor USB A"});
    const std::size_t before = open_descriptors();
    const Handle h = open("Nemlo Sensor USB A");
    ASSERT_FALSE(is_invalid(h));
    int fd = -1;
    ASSERT_TRUE(PosixPort::fd_of(h, fd));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h), static_cast<std::uintptr_t>(fd) + 1);
    EXPECT_EQ(open_descriptors(), before + 1);
    // As with the vendor's driver, a bridge has one user at a time.
    EXPECT_TRUE(is_invalid(open("Nemlo Sensor USB A")));
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(port_.close(h));
    EXPECT_EQ(open_descriptors(), before);

    const Handle again = open("Nemlo Sensor USB A");
    EXPECT_FALSE(is_invalid(again));
    EXPECT_TRUE(port_.close(again));
}

}  // namespace
}  // namespace nemlo::test
