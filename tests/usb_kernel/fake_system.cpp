#include "fake_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "port/posix/posix_port.h"

namespace nemlo::test {

namespace fs = std::filesystem;

FakeSystem::FakeSystem() {
    std::string pattern = ::testing::TempDir() + "nemlo_usb_kernel_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    sysfs_ = root_ + "/sys";
    dev_ = root_ + "/dev";
    fs::create_directories(sysfs_);
    fs::create_directories(dev_);
}

FakeSystem::~FakeSystem() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void FakeSystem::write(const std::string& relative, const std::string& content) {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void FakeSystem::link(const std::string& relative, const std::string& target) {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

std::string FakeSystem::add_usb_serial(const std::string& name, const FakeUsbDevice& device) {
    const std::string usb = "1-" + std::to_string(next_usb_port_++);
    const std::string usb_dir = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb;
    const std::string tty_dir = usb_dir + "/" + usb + ":1.0/" + name;
    fs::create_directories(fs::path(root_) / tty_dir);
    write(tty_dir + "/latency_timer", "16\n");
    if (device.product) write(usb_dir + "/product", *device.product + "\n");
    if (device.manufacturer) write(usb_dir + "/manufacturer", *device.manufacturer + "\n");
    if (device.serial) write(usb_dir + "/serial", *device.serial + "\n");
    write(usb_dir + "/idVendor", device.vendor_id + "\n");
    write(usb_dir + "/idProduct", device.product_id + "\n");
    // Relative, as the kernel makes it.
    link("sys/bus/usb-serial/devices/" + name, "../../../" + tty_dir.substr(4));
    return usb_dir;
}

void FakeSystem::add_node(const std::string& name, const std::string& target) {
    link("dev/" + name, target);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) set_device_number(name, device_number(st.st_rdev));
}

void FakeSystem::set_device_number(const std::string& name, const std::string& number) {
    write("sys/bus/usb-serial/devices/" + name + "/tty/" + name + "/dev", number + "\n");
}

std::string device_number(dev_t rdev) { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

bool is_terminal(Handle h, const std::string& path) {
    int fd = -1;
    struct stat opened {};
    struct stat expected {};
    return PosixPort::fd_of(h, fd) && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &expected) == 0 &&
           opened.st_rdev == expected.st_rdev && opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
}

}  // namespace nemlo::test
