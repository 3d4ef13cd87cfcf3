// Nemlo.h and nemlo.hpp under an application's strictest warnings. Every
// macro and every member is used once, so its body is compiled too.
#include <Nemlo.h>

#include <nemlo.hpp>

namespace {

static_assert(NEMLO_PARAMETER_CODE(0x10, 2) == 0x0210);
static_assert(NEMLO_PARAMETER_CODE_FIRST(0x0210) == 0x10u);
static_assert(NEMLO_PARAMETER_CODE_COUNT(0x0210) == 2u);
static_assert(nemlo::parameter_code(0xFF, 4) == 0x04FF);
static_assert(nemlo::first_index(nemlo::parameter_code(0x12, 3)) == 0x12);
static_assert(nemlo::byte_count(nemlo::parameter_code(0x12, 3)) == 3);
static_assert(nemlo::byte_count(0x7F000300) == 3);
static_assert(nemlo::Hello{1, 2, 0x0403, 0x0605, 0x0807}.bytes()[7] == 8);

template <class Connection>
int use_every_member(Connection& c) {
    int n = 0;
    n += c.hello(1) ? 1 : 0;
    n += c.measure(1) ? 1 : 0;
    n += c.lock_result(1) ? 1 : 0;
    n += c.start_stream(1) ? 1 : 0;
    n += c.stream_measure() ? 1 : 0;
    n += c.stop_stream(1) ? 1 : 0;
    n += c.read_parameter(1, nemlo::parameter_code(0, 4)) ? 1 : 0;
    n += c.write_parameter(1, nemlo::parameter_code(0, 4), 0xFFFFFFFFu) ? 1 : 0;
    n += c.read_parameters(1, 0, 255) ? 1 : 0;
    n += c.write_parameters(1, 0, std::vector<std::uint8_t>{1, 2}) ? 1 : 0;
    n += c.save_to_flash(1) ? 1 : 0;
    n += c.restore_from_flash(1) ? 1 : 0;
    n += c.custom_command({0x01, 0x81}, 16) ? 1 : 0;
    n += c.native_handle() == NEMLO_INVALID_HANDLE ? 1 : 0;
    n += c.close() ? 1 : 0;
    return n;
}

}  // namespace

int nemlo_headers_strict_use(const char* port) {
    auto serial = nemlo::SerialConnection::open(port, 9600);
    auto usb = nemlo::UsbConnection::open(std::string(port), 9600);
    int n = 0;
    if (serial) n += use_every_member(*serial);
    if (usb) n += use_every_member(*usb);
    nemlo::SerialConnection adopted(serial ? serial->release() : nullptr);
    return n + (adopted ? 1 : 0);
}
