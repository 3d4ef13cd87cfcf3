#include "port/linux_ftdi/kernel_ftdi_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nemlo {
namespace {

// The Flags argument of the vendor's open: the name is a description.
constexpr std::uint32_t kOpenByDescription = 0x02;

constexpr const char* kUsbSerialDevices = "bus/usb-serial/devices";
constexpr char kTtyPrefix[] = "ttyUSB";
constexpr std::size_t kTtyPrefixLength = sizeof kTtyPrefix - 1;

// A USB string descriptor holds at most 126 UTF-16 units, which sysfs
// gives as at most 378 bytes of UTF-8 and a newline: anything that does not
// fit here is no product string, and no description can equal it.
constexpr std::size_t kAttributeCapacity = 512;

// "4294967295:4294967295\n" and more than enough.
constexpr std::size_t kDeviceNumberCapacity = 32;
// "ttyUSB4294967295".
constexpr std::size_t kEntryCapacity = 32;

// Room for a few dozen entries per call; a bigger directory just takes
// more calls.
constexpr std::size_t kDirectoryBuffer = 4096;

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) (void)::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

int open_at(int dir, const char* path, int flags) noexcept {
    int fd = -1;
    do {
        fd = ::openat(dir, path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// "ttyUSB" and a decimal number without leading zeros, as the kernel names
// them; anything else in the directory is not a USB serial port.
bool tty_number(const char* name, std::uint32_t& n) noexcept {
    if (std::strncmp(name, kTtyPrefix, kTtyPrefixLength) != 0) return false;
    const char* digits = name + kTtyPrefixLength;
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0')) return false;
    std::uint64_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (value > UINT32_MAX) return false;
    }
    n = static_cast<std::uint32_t>(value);
    return true;
}

// The whole attribute `name` of the sysfs directory `dir`; false when it is
// missing, unreadable, does not fit, or is anything but a regular file (as
// every sysfs attribute is): a link is not followed, and a FIFO or device
// put in its place cannot block the lookup.
bool read_attribute(int dir, const char* name, char* buffer, std::size_t capacity, std::size_t& length) noexcept {
    const Descriptor file(open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!file.valid()) return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    length = 0;
    for (;;) {
        if (length == capacity) return false;
        const ssize_t r = ::read(file.get(), buffer + length, capacity - length);
        if (r > 0) {
            length += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) return true;
        if (errno != EINTR) return false;
    }
}

// "major:minor" and the newline sysfs ends it with, as in a `dev` attribute.
bool parse_device_number(const char* text, std::size_t length, dev_t& number) noexcept {
    std::uint64_t parts[2] = {0, 0};
    std::size_t part = 0;
    bool digits = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
            if (parts[part] > UINT32_MAX) return false;
            digits = true;
        } else if (c == ':' && part == 0 && digits) {
            part = 1;
            digits = false;
        } else if (c == '\n' && i + 1 == length) {
            break;
        } else {
            return false;
        }
    }
    if (part != 1 || !digits) return false;
    number = makedev(static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]));
    return true;
}

// Whether the USB device behind the entry `entry` of the usb-serial
// directory has the product string `description` (`length` bytes).
bool has_product(int devices, const char* entry, const char* description, std::size_t length) noexcept {
    // Opening the entry follows its link to .../<usb device>/<interface>/
    // ttyUSBn; ".." from a descriptor is the resolved directory's own
    // parent, so "../.." is the USB device whatever the link's spelling.
    const Descriptor tty(open_at(devices, entry, O_PATH | O_DIRECTORY));
    if (!tty.valid()) return false;
    const Descriptor usb(open_at(tty.get(), "../..", O_PATH | O_DIRECTORY));
    if (!usb.valid()) return false;

    char product[kAttributeCapacity];
    std::size_t n = 0;
    if (!read_attribute(usb.get(), "product", product, sizeof product, n)) return false;
    // sysfs ends every string attribute with one newline; the product
    // string itself is what follows the driver's rules, byte for byte.
    if (n > 0 && product[n - 1] == '\n') --n;
    return n == length && std::memcmp(product, description, length) == 0;
}

// The device number of the terminal the entry `entry` names: its tty
// class device, <entry>/tty/<entry>/dev.
bool tty_device_number(int devices, const char* entry, dev_t& number) noexcept {
    char path[PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "%s/tty/%s", entry, entry);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    const Descriptor tty(open_at(devices, path, O_PATH | O_DIRECTORY));
    if (!tty.valid()) return false;
    char text[kDeviceNumberCapacity];
    std::size_t length = 0;
    return read_attribute(tty.get(), "dev", text, sizeof text, length) && parse_device_number(text, length, number);
}

// The string attribute `name` of the USB device behind the entry `entry`,
// less sysfs's newline, found as has_product finds the product; nullopt
// when it cannot be read. For the listing only: it allocates.
std::optional<std::string> usb_attribute(int devices, const char* entry, const char* name) {
    const Descriptor tty(open_at(devices, entry, O_PATH | O_DIRECTORY));
    if (!tty.valid()) return std::nullopt;
    const Descriptor usb(open_at(tty.get(), "../..", O_PATH | O_DIRECTORY));
    if (!usb.valid()) return std::nullopt;
    char text[kAttributeCapacity];
    std::size_t n = 0;
    if (!read_attribute(usb.get(), name, text, sizeof text, n)) return std::nullopt;
    if (n > 0 && text[n - 1] == '\n') --n;
    return std::string(text, n);
}

bool join(char (&out)[PATH_MAX], const char* directory, const char* name) noexcept {
    const int n = std::snprintf(out, sizeof out, "%s/%s", directory, name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

bool entry_name(char (&out)[kEntryCapacity], std::uint32_t n) noexcept {
    const int length = std::snprintf(out, sizeof out, "%s%u", kTtyPrefix, n);
    return length > 0 && static_cast<std::size_t>(length) < sizeof out;
}

}  // namespace

int KernelFtdiPort::open_devices() const noexcept {
    char path[PATH_MAX];
    if (sysfs_root_ == nullptr || !join(path, sysfs_root_, kUsbSerialDevices)) return -1;
    // Missing when no USB serial driver is loaded: no device then.
    return open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
}

bool KernelFtdiPort::find_by_description(const char* description, std::uint32_t& n) const noexcept {
    if (description == nullptr) return false;
    const std::size_t length = std::strlen(description);
    if (length >= kAttributeCapacity) return false;
    const Descriptor devices(open_devices());
    if (!devices.valid()) return false;

    // One pass keeps the lowest-numbered match: the directory's own order
    // is the kernel's hash order, not the names'.
    bool found = false;
    std::uint32_t best = 0;
    alignas(dirent64) char buffer[kDirectoryBuffer];
    for (;;) {
        const ssize_t got = ::getdents64(devices.get(), buffer, sizeof buffer);
        if (got == 0) break;
        // A listing cut short could miss the first match.
        if (got < 0) return false;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            std::uint32_t number = 0;
            if (!tty_number(entry->d_name, number) || (found && number >= best)) continue;
            if (has_product(devices.get(), entry->d_name, description, length)) {
                best = number;
                found = true;
            }
        }
    }
    if (found) n = best;
    return found;
}

Handle KernelFtdiPort::open(const OpenRequest& request) noexcept {
    if ((request.flags & kOpenByDescription) == 0 || dev_root_ == nullptr) return invalid_handle();
    std::uint32_t n = 0;
    if (!find_by_description(request.name, n)) return invalid_handle();

    char entry[kEntryCapacity];
    char path[PATH_MAX];
    if (!entry_name(entry, n) || !join(path, dev_root_, entry)) return invalid_handle();
    // A device unplugged since the lookup has no node any more: the open
    // fails and nothing is left behind. The driver's latency timer stays as
    // the system set it (16 ms unless a udev rule says otherwise), as the
    // vendor's library leaves it too: the USB link's time-outs allow for
    // it, and the setting outlives this process and belongs to the system.
    const Handle h = tty_.open({path, request.access, request.share, request.creation, kAttributeNormal});
    if (is_invalid(h)) return h;
    // Unplugged and another device plugged in between: the node may now be
    // someone else's. The terminal opened must be the one sysfs names for
    // the entry, and the entry must still have the description.
    if (!is_node_of(h, entry, request.name)) {
        (void)tty_.close(h);
        return invalid_handle();
    }
    return h;
}

bool KernelFtdiPort::is_node_of(Handle h, const char* entry, const char* description) const noexcept {
    int fd = -1;
    struct stat st {};
    if (!PosixPort::fd_of(h, fd) || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const Descriptor devices(open_devices());
    dev_t named = 0;
    return devices.valid() && tty_device_number(devices.get(), entry, named) && named == st.st_rdev &&
           has_product(devices.get(), entry, description, std::strlen(description));
}

// The same directory, entries and attributes as find_by_description, so a
// bridge is listed exactly when a description can find it, and in the
// order the search prefers it.
std::vector<UsbBridge> KernelFtdiPort::bridges() const {
    std::vector<std::pair<std::uint32_t, UsbBridge>> found;
    const Descriptor devices(open_devices());
    if (!devices.valid() || dev_root_ == nullptr) return {};
    alignas(dirent64) char buffer[kDirectoryBuffer];
    for (;;) {
        const ssize_t got = ::getdents64(devices.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            std::uint32_t number = 0;
            if (!tty_number(entry->d_name, number)) continue;
            std::optional<std::string> product = usb_attribute(devices.get(), entry->d_name, "product");
            // Without a product string no description finds it.
            if (!product) continue;
            UsbBridge bridge{std::move(*product), usb_attribute(devices.get(), entry->d_name, "serial"), std::nullopt,
                             std::string(dev_root_) + "/" + entry->d_name};
            const auto vendor = usb_attribute(devices.get(), entry->d_name, "idVendor");
            const auto product_id = usb_attribute(devices.get(), entry->d_name, "idProduct");
            if (vendor && product_id) bridge.id = *vendor + ":" + *product_id;
            found.emplace_back(number, std::move(bridge));
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsbBridge> bridges;
    bridges.reserve(found.size());
    for (auto& [number, bridge] : found) bridges.push_back(std::move(bridge));
    return bridges;
}

std::string KernelFtdiPort::device_node(const std::string& description) const {
    std::uint32_t n = 0;
    if (dev_root_ == nullptr || !find_by_description(description.c_str(), n)) return {};
    std::string node = dev_root_;
    node.append("/").append(kTtyPrefix).append(std::to_string(n));
    return node;
}

namespace {
constinit KernelFtdiPort g_kernel_usb_port{"/sys", "/dev"};
}  // namespace

KernelFtdiPort& kernel_usb_port() noexcept { return g_kernel_usb_port; }

}  // namespace nemlo
