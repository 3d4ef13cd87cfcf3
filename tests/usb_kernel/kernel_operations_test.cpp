// Every USB operation through the kernel's driver: a made-up sysfs names
// the simulated sensor's pseudo-terminal as /dev/ttyUSB0 with the bridge's
// description, and the operations run exactly as the exports run them.
// What reaches the sensor is read back from its wire log.
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_system.h"
#include "port/linux_ftdi/kernel_ftdi_port.h"
#include "port/posix/posix_port.h"
#include "sensor_server.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The lookup matches the whole product string, so the made-up device must carry exactly this text
// for the open to find ttyUSB0.
constexpr const char* kDescription = "Nemlo Sensor USB A";
constexpr std::uint32_t kBaud = 115200;

// Each test gets its own fake sysfs, sensor server and port, and drives the operations through a
// handle from open_bridge(). A test then compares the bytes the server logged and the count of
// open descriptors with what it expects.
class KernelUsb : public ::testing::Test {
protected:
    // SetUp() calls this rather than a constructor, so an override in a derived fixture takes
    // effect and can already use fake_ and its own members.
    virtual sim::SensorConfig sensor_config() { return {}; }

    // A fresh pseudo-terminal per test, so each test's open is the first
    // configuration of its line.
    void SetUp() override {
        server_ = std::make_unique<sim::SensorServer>(sensor_config());
        fake_.add_usb_serial("ttyUSB0", {.product = kDescription, .serial = "NM000001"});
        fake_.add_node("ttyUSB0", server_->path());
        // Counted last, so whatever the fake system and the server hold open belongs to the
        // baseline. With the bridge open the count should be one higher, and after the close it
        // should be back here.
        descriptors_ = open_descriptors();
    }

    // A helper that returns a value cannot use ASSERT_, so a failed open is recorded as a test
    // failure and the test still goes on with the handle it got.
    Handle open_bridge() {
        Handle h = nullptr;
        EXPECT_EQ(usb::open_port(port_, kDescription, kBaud, &h), 1);
        return h;
    }
    // Holds everything logged since the server started or since the last clear_wire_log(), so
    // expected values list the requests of all earlier steps too.
    Bytes received() const { return server_->wire_log().received; }

    FakeSystem fake_;
    // Must stay below fake_: members are built in declaration order, and this initializer takes
    // its two paths from fake_.
    KernelFtdiPort port_{fake_.sysfs().c_str(), fake_.dev().c_str()};
    std::unique_ptr<sim::SensorServer> server_;
    std::size_t descriptors_ = 0;
};

// The record a successful hello should fill in. The static_assert keeps the byte copy from running
// past either side should the record or the simulated reply change size.
HelloRecord default_hello() {
    HelloRecord r;
    static_assert(sizeof r == sim::kDefaultHello.size());
    std::memcpy(&r, sim::kDefaultHello.data(), sizeof r);
    return r;
}

// Compares raw bytes, so any padding in the record would count as well. Both sides are meant to
// hold the same byte image, not just equal fields.
bool same(const HelloRecord& a, const HelloRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(KernelUsb, OpenConfiguresTheLineAndCloseReleasesIt) {
    const Handle h = open_bridge();
    int fd = -1;
    ASSERT_TRUE(PosixPort::fd_of(h, fd));
    EXPECT_TRUE(is_terminal(h, server_->path()));
    EXPECT_EQ(open_descriptors(), descriptors_ + 1);

    // What the USB open asked for reached the terminal (a pseudo-terminal
    // keeps no parity bit, so that one cannot be read back here).
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    EXPECT_EQ(usb::close_port(port_, h), 1);
    EXPECT_EQ(open_descriptors(), descriptors_);
    // A hello through the closed handle has to fail without writing the record or reaching the
    // sensor. The 0xEE fill makes a write to the first byte visible.
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(usb::hello(port_, h, 1, &record), 0);
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_TRUE(received().empty());
}

TEST_F(KernelUsb, EveryOpenOfAPseudoTerminalSucceeds) {
    // Linux drops PARENB on a pseudo-terminal (socat's and ser2net's ports
    // are ones): the kernel takes the rest of the line state all the same,
    // and only a setting the kernel itself refuses fails the open.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Handle h = nullptr;
        ASSERT_EQ(usb::open_port(port_, kDescription, kBaud, &h), 1);
        EXPECT_EQ(usb::close_port(port_, h), 1);
    }
    // Opening alone does not show that the line still works after twenty rounds, so one more open
    // exchanges a real hello.
    const Handle h = open_bridge();
    HelloRecord record{};
    EXPECT_EQ(usb::hello(port_, h, 1, &record), 1);
    EXPECT_TRUE(same(record, default_hello()));
    EXPECT_EQ(usb::close_port(port_, h), 1);
    EXPECT_EQ(open_descriptors(), descriptors_);
}

TEST_F(KernelUsb, HelloAndMeasure) {
    const Handle h = open_bridge();
    HelloRecord record{};
    ASSERT_EQ(usb::hello(port_, h, 1, &record), 1);
    EXPECT_TRUE(same(record, default_hello()));
    // The high bit of the value is set and its two bytes differ, so a sign error or a swapped byte
    // order would show.
    server_->model().set_fixed_value(0xBEEF);
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port_, h, 0x101, &value), 1);
    EXPECT_EQ(value, 0xBEEF);
    // Only the low 8 bits of the address reach the wire.
    EXPECT_EQ(received(), (Bytes{0x01, 0x81, 0x01, 0x86}));
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

TEST_F(KernelUsb, ASilentSensorFailsAfterBothAttemptsTimedOut) {
    const Handle h = open_bridge();
    // A marker the failed measurement has to leave in place, since the caller's value is written
    // only on success.
    std::uint16_t value = 0x5555;
    const auto start = Clock::now();
    // Another address: nothing answers. The link's time-outs (100 ms per
    // byte plus 800 ms) are applied by each read: twice 1.2 s for 4 bytes.
    EXPECT_EQ(usb::measure(port_, h, 2, &value), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(value, 0x5555);
    // Two attempts of 4 x 100 ms + 800 ms make 2.4 s, and the bound leaves 100 ms of slack. A
    // single attempt would end after about 1.2 s and fail here. The wide upper bound allows for a
    // slow machine.
    EXPECT_GE(elapsed, 2300ms);
    EXPECT_LT(elapsed, 8s);
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_EQ(received(), (Bytes{0x02, 0x86, 0x02, 0x86}));
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

// One operation that retries, wrapped so that different result types can be compared as bytes: run
// performs it and puts its result in out, request is a single attempt's wire bytes, and expected
// is the result of a complete reply.
struct Retry {
    const char* name;
    std::function<std::int32_t(Port&, Handle, Bytes& out)> run;
    Bytes request;
    Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of the
// object's bytes.
void PrintTo(const Retry& r, std::ostream* os) { *os << r.name; }

class KernelUsbRetry : public KernelUsb, public ::testing::WithParamInterface<Retry> {};

TEST_P(KernelUsbRetry, AShortFirstReplyIsAskedForAgain) {
    server_->model().set_fixed_value(0x1234);
    const Handle h = open_bridge();
    // Three bytes are fewer than either reply needs: a measurement reads 4 and a hello 16. Only
    // the next reply is cut, so the second attempt gets a whole one.
    server_->truncate_next_reply(3);
    Bytes out;
    EXPECT_EQ(GetParam().run(port_, h, out), 1);
    EXPECT_EQ(out, GetParam().expected);
    // The same request has to be on the wire exactly twice, with no third attempt and nothing in
    // between.
    Bytes twice = GetParam().request;
    twice.insert(twice.end(), GetParam().request.begin(), GetParam().request.end());
    EXPECT_EQ(received(), twice);
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

INSTANTIATE_TEST_SUITE_P(
    HelloAndMeasure, KernelUsbRetry,
    ::testing::Values(Retry{"Hello",
                            [](Port& p, Handle h, Bytes& out) {
                                HelloRecord r{};
                                const std::int32_t rc = usb::hello(p, h, 1, &r);
                                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
                                out.assign(bytes, bytes + sizeof r);
                                return rc;
                            },
                            {0x01, 0x81}, Bytes(sim::kDefaultHello.begin(), sim::kDefaultHello.end())},
                      Retry{"Measure",
                            [](Port& p, Handle h, Bytes& out) {
                                std::uint16_t v = 0;
                                const std::int32_t rc = usb::measure(p, h, 1, &v);
                                // Split by arithmetic, low byte first, so the expected bytes do
                                // not depend on the host's byte order: 0x1234 becomes 0x34, 0x12.
                                out = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
                                return rc;
                            },
                            {0x01, 0x86}, {0x34, 0x12}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelUsb, LockResultLatchesTheNextMeasurement) {
    const Handle h = open_bridge();
    // The lock takes 0xAAAA from the queue and the first measurement returns it. The second
    // measurement then takes 0xBBBB, which shows that the latch serves one reading only.
    server_->model().queue_values({0xAAAA, 0xBBBB});
    ASSERT_EQ(usb::lock_result(port_, h, 0x81), 1);
    // A lock returns without a reply to wait for, so the test waits until the server has counted
    // the frame before it looks at the model.
    ASSERT_TRUE(server_->wait_for_frames(1, 2s));
    EXPECT_EQ(server_->model().latched_value(), std::optional<std::uint16_t>(0xAAAA));
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port_, h, 1, &value), 1);
    EXPECT_EQ(value, 0xAAAA);
    ASSERT_EQ(usb::measure(port_, h, 1, &value), 1);
    EXPECT_EQ(value, 0xBBBB);
    // Lock result masks the address to 7 bits.
    EXPECT_EQ(received(), (Bytes{0x01, 0x85, 0x01, 0x86, 0x01, 0x86}));
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

TEST_F(KernelUsb, StreamStartReadStop) {
    const Handle h = open_bridge();
    // Three different values in a fixed order, so a result that is lost, repeated or read out of
    // step shows up at once.
    server_->model().queue_values({0x0101, 0x0202, 0x0303});
    ASSERT_EQ(usb::start_stream(port_, h, 0x81), 1);
    for (const std::uint16_t expected : {std::uint16_t{0x0101}, std::uint16_t{0x0202}, std::uint16_t{0x0303}}) {
        std::uint16_t value = 0;
        ASSERT_EQ(usb::get_stream_measure(port_, h, &value), 1);
        EXPECT_EQ(value, expected);
    }
    ASSERT_EQ(usb::stop_stream(port_, h, 0x81), 1);
    // The start and the stop are the two frames. Waiting for both keeps the streaming check from
    // running before the server has seen the stop.
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_FALSE(server_->model().streaming());
    // Reading stream results sends nothing.
    EXPECT_EQ(received(), (Bytes{0x01, 0x87, 0x01, 0x88}));
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

TEST_F(KernelUsb, ParameterRuns) {
    const Handle h = open_bridge();
    const std::uint8_t data[] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(usb::write_custom_parameter(port_, h, 1, 0x10, 3, data), 1);
    ASSERT_TRUE(server_->wait_for_frames(3, 2s));
    // Last byte first: cell 0x12 = 0xC3, then 0x11, then 0x10.
    EXPECT_EQ(received(), (Bytes{0x01, 0x83, 0x82, 0x81, 0x83, 0x8C,  //
                                 0x01, 0x83, 0x81, 0x81, 0x82, 0x8B,  //
                                 0x01, 0x83, 0x80, 0x81, 0x81, 0x8A}));
    EXPECT_EQ(server_->model().parameter(0x10), 0xA1);
    EXPECT_EQ(server_->model().parameter(0x12), 0xC3);

    server_->clear_wire_log();
    std::uint8_t back[3] = {};
    ASSERT_EQ(usb::read_custom_parameter(port_, h, 1, 0x10, 3, back), 1);
    EXPECT_EQ(Bytes(back, back + 3), Bytes(data, data + 3));
    // Reads go upwards from cell 0x10, the opposite of the write order, with one four-byte request
    // per cell.
    EXPECT_EQ(received(), (Bytes{0x01, 0x82, 0x80, 0x81, 0x01, 0x82, 0x81, 0x81, 0x01, 0x82, 0x82, 0x81}));

    // A byte that never comes leaves the caller's buffer as it was.
    server_->set_silent(true);
    std::uint8_t untouched[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(usb::read_custom_parameter(port_, h, 1, 0x10, 3, untouched), 0);
    EXPECT_EQ(Bytes(untouched, untouched + 3), Bytes(3, 0xEE));
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

TEST_F(KernelUsb, ParameterCodes) {
    const Handle h = open_bridge();
    // A sentinel just past the three cells written next. It shows that the write stops at its
    // count, and it later supplies the top byte of the four-byte read.
    server_->model().set_parameter(0x23, 0x99);
    // With a count of 3 the low three bytes are stored, lowest first from cell 0x20: 0xEF, 0xCD,
    // 0xAB. The top byte 0x12 is dropped.
    ASSERT_EQ(usb::write_parameter(port_, h, 1, NEMLO_PARAMETER_CODE(0x20, 3), 0x12ABCDEF), 1);
    ASSERT_TRUE(server_->wait_for_frames(3, 2s));
    EXPECT_EQ(server_->model().parameter(0x20), 0xEF);
    EXPECT_EQ(server_->model().parameter(0x21), 0xCD);
    EXPECT_EQ(server_->model().parameter(0x22), 0xAB);
    EXPECT_EQ(server_->model().parameter(0x23), 0x99);

    std::int32_t value = 0;
    ASSERT_EQ(usb::read_parameter(port_, h, 1, NEMLO_PARAMETER_CODE(0x20, 4), &value), 1);
    // Cell 0x23 still holds 0x99, which becomes the highest byte, so the result is negative as a
    // signed 32-bit value.
    EXPECT_EQ(value, static_cast<std::int32_t>(0x99ABCDEF));

    // Counts outside 1 to 4 are refused before a byte moves.
    server_->clear_wire_log();
    for (const std::int32_t code : {NEMLO_PARAMETER_CODE(0x20, 0), NEMLO_PARAMETER_CODE(0x20, 5)}) {
        value = 77;
        EXPECT_EQ(usb::read_parameter(port_, h, 1, code, &value), 0);
        // Unlike a failed measurement, a refused read does change the caller's value: the 77 is
        // replaced by 0.
        EXPECT_EQ(value, 0);
        EXPECT_EQ(usb::write_parameter(port_, h, 1, code, 1), 0);
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

// Gives the simulated sensor a flash file under this test's own fake root, so no saved contents
// are shared with another test.
class KernelUsbFlash : public KernelUsb {
protected:
    sim::SensorConfig sensor_config() override {
        path_ = fake_.root() + "/flash.bin";
        sim::SensorConfig config;
        config.flash_file = path_;
        return config;
    }
    std::string path_;
};

TEST_F(KernelUsbFlash, SaveAndRestore) {
    const Handle h = open_bridge();
    const std::uint8_t saved[] = {0x5A};
    ASSERT_EQ(usb::write_custom_parameter(port_, h, 1, 0x30, 1, saved), 1);
    ASSERT_EQ(usb::flush_to_flash(port_, h, 0x81), 1);
    EXPECT_EQ(server_->model().flash()[0x30], 0x5A);

    // The cell in memory now differs from the saved one, so reading 0x5A back later can only come
    // from the restore.
    const std::uint8_t changed[] = {0x66};
    ASSERT_EQ(usb::write_custom_parameter(port_, h, 1, 0x30, 1, changed), 1);
    ASSERT_EQ(usb::restore_from_flash(port_, h, 0x81), 1);
    std::uint8_t back = 0;
    ASSERT_EQ(usb::read_custom_parameter(port_, h, 1, 0x30, 1, &back), 1);
    EXPECT_EQ(back, 0x5A);
    const sim::WireLog log = server_->wire_log();
    // The five frames are write, flush, write, restore and read, because a one-byte parameter
    // takes one frame. Indexes 1 and 3 are therefore the flush and the restore, and both show
    // address 0x81 sent as 0x01.
    ASSERT_EQ(log.frames.size(), 5u);
    EXPECT_EQ(log.frames[1].bytes, (Bytes{0x01, 0x84, 0x8A, 0x8A}));
    EXPECT_EQ(log.frames[3].bytes, (Bytes{0x01, 0x84, 0x89, 0x86}));

    // An acknowledgement that does not decode to the right value fails.
    server_->set_garbage(true);
    EXPECT_EQ(usb::flush_to_flash(port_, h, 1), 0);
    EXPECT_EQ(usb::restore_from_flash(port_, h, 1), 0);
    EXPECT_EQ(usb::close_port(port_, h), 1);
}

TEST_F(KernelUsb, RawCommand) {
    const Handle h = open_bridge();
    const std::uint8_t hello[] = {0x01, 0x81};
    std::uint8_t reply[16] = {};
    // Goes in as the number of reply bytes to read. The later cases show that it keeps this value
    // even when fewer bytes arrive.
    std::uint32_t reply_length = 16;
    ASSERT_EQ(usb::custom_cmd(port_, h, hello, 2, reply, &reply_length), 1);
    EXPECT_EQ(reply_length, 16u);
    // The raw command hands over the bytes as they were on the wire, undecoded, unlike usb::hello,
    // which fills a record.
    EXPECT_EQ(Bytes(reply, reply + 16), server_->wire_log().sent);

    // Without a reply buffer nothing is read.
    const std::uint8_t lock[] = {0x01, 0x85};
    EXPECT_EQ(usb::custom_cmd(port_, h, lock, 2, nullptr, &reply_length), 1);
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_EQ(received(), (Bytes{0x01, 0x81, 0x01, 0x85}));

    // A short reply fails, with what arrived in the buffer.
    server_->clear_wire_log();
    server_->truncate_next_reply(3);
    // Larger than the 8 bytes asked for, so the 0xEE fill also catches a write beyond the
    // requested length.
    std::uint8_t short_reply[12];
    std::memset(short_reply, 0xEE, sizeof short_reply);
    reply_length = 8;
    EXPECT_EQ(usb::custom_cmd(port_, h, hello, 2, short_reply, &reply_length), 0);
    EXPECT_EQ(reply_length, 8u);
    const Bytes sent = server_->wire_log().sent;
    // Only the next reply is cut short, so a repeated request would have added a full reply here.
    // Three bytes in all mean the raw command was tried once.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Bytes(short_reply, short_reply + 3), sent);
    EXPECT_EQ(Bytes(short_reply + 3, short_reply + 12), Bytes(9, 0xEE));

    // Handle 0 goes on to the backend, which names no descriptor with it.
    server_->clear_wire_log();
    reply_length = 4;
    EXPECT_EQ(usb::custom_cmd(port_, nullptr, hello, 2, reply, &reply_length), 0);
    EXPECT_EQ(reply_length, 4u);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(usb::close_port(port_, h), 1);
    EXPECT_EQ(open_descriptors(), descriptors_);
}

}  // namespace
}  // namespace nemlo::test
