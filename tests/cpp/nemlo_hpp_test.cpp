// nemlo.hpp against simulated sensors: a serial port on a pseudo-terminal,
// and a USB bridge through the D2XX double. Only the shared library's C
// functions run underneath, as in an application.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ftd2xx_double.h"
#include "nemlo.hpp"
#include "sensor_server.h"

namespace {

using namespace std::chrono_literals;
using nemlo::SerialConnection;
using nemlo::UsbConnection;
using nemlo::sim::SensorConfig;
using nemlo::sim::SensorServer;
using Bytes = std::vector<std::uint8_t>;

static_assert(!std::is_copy_constructible_v<SerialConnection>);
static_assert(!std::is_copy_assignable_v<SerialConnection>);
static_assert(std::is_nothrow_move_constructible_v<SerialConnection>);
static_assert(std::is_nothrow_move_assignable_v<UsbConnection>);

// The ports stay open exclusively: a second open of a port in use fails, so
// whether a connection closed shows in whether the port opens again.
bool port_is_free(const SensorServer& sensor) { return SerialConnection::open(sensor.path(), 115200).has_value(); }

SensorConfig config_with_hello() {
    SensorConfig config;
    config.hello = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
    return config;
}

TEST(NemloHpp, ParameterCodePacking) {
    static_assert(nemlo::parameter_code(0x10, 2) == NEMLO_PARAMETER_CODE(0x10, 2));
    static_assert(nemlo::first_index(0x7F0304FF) == 0xFF);
    static_assert(nemlo::byte_count(0x7F0304FF) == 0x04);
    for (std::uint32_t first : {0u, 1u, 0x80u, 0xFFu}) {
        for (std::uint32_t count : {1u, 4u, 0xFFu}) {
            const auto code = nemlo::parameter_code(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(count));
            EXPECT_EQ(code, NEMLO_PARAMETER_CODE(first, count));
            EXPECT_EQ(nemlo::first_index(code), first);
            EXPECT_EQ(nemlo::byte_count(code), count);
        }
    }
}

TEST(NemloHpp, SerialOperations) {
    SensorServer sensor(config_with_hello());
    auto port = SerialConnection::open(sensor.path(), 115200);
    ASSERT_TRUE(port.has_value());
    ASSERT_TRUE(port->is_open());

    const auto hello = port->hello(1);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(*hello, (nemlo::Hello{0x21, 0x43, 0x8765, 0xCBA9, 0x0FED}));
    EXPECT_EQ(hello->bytes(), (std::array<std::uint8_t, 8>{0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F}));

    sensor.model().queue_values({0x4321, 0xFFFF});
    EXPECT_EQ(port->measure(1), std::optional<std::uint16_t>(0x4321));
    EXPECT_EQ(port->measure(1), std::optional<std::uint16_t>(0xFFFF));

    EXPECT_TRUE(port->write_parameter(1, nemlo::parameter_code(0x10, 2), 0x1234));
    EXPECT_EQ(sensor.model().parameter(0x10), 0x34);
    EXPECT_EQ(sensor.model().parameter(0x11), 0x12);
    EXPECT_EQ(port->read_parameter(1, nemlo::parameter_code(0x10, 2)), std::optional<std::uint32_t>(0x1234));
    // All four bytes, the top one set: an unsigned value, not a negative one.
    EXPECT_TRUE(port->write_parameter(1, nemlo::parameter_code(0x20, 4), 0xF1E2D3C4u));
    EXPECT_EQ(port->read_parameter(1, nemlo::parameter_code(0x20, 4)), std::optional<std::uint32_t>(0xF1E2D3C4u));

    EXPECT_TRUE(port->write_parameters(1, 0xFE, Bytes{0xA1, 0xA2, 0xA3}));  // wraps to index 0
    EXPECT_EQ(sensor.model().parameter(0x00), 0xA3);
    EXPECT_EQ(port->read_parameters(1, 0xFE, 3), std::optional<Bytes>(Bytes{0xA1, 0xA2, 0xA3}));

    EXPECT_TRUE(port->save_to_flash(1));
    EXPECT_TRUE(port->write_parameters(1, 0xFE, Bytes{0, 0, 0}));
    EXPECT_TRUE(port->restore_from_flash(1));
    EXPECT_EQ(port->read_parameters(1, 0xFE, 3), std::optional<Bytes>(Bytes{0xA1, 0xA2, 0xA3}));

    // The raw command: the serial family hands back what arrived.
    const auto reply = port->custom_command({0x01, 0x81}, 16);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 16u);
    sensor.truncate_next_reply(5);
    const auto short_reply = port->custom_command({0x01, 0x81}, 16);
    ASSERT_TRUE(short_reply.has_value());
    EXPECT_EQ(short_reply->size(), 5u);
    // Nothing read: the reply stays in the buffer for whoever reads next
    // (hello purges it first).
    EXPECT_EQ(port->custom_command({0x01, 0x81}, 0), std::optional<Bytes>(Bytes{}));
    EXPECT_EQ(port->hello(1), hello);
    sensor.clear_wire_log();

    sensor.model().set_fixed_value(0x0AB0);
    EXPECT_TRUE(port->lock_result(1));
    EXPECT_TRUE(port->start_stream(1));
    EXPECT_EQ(port->stream_measure(), std::optional<std::uint16_t>(0x0AB0));
    EXPECT_TRUE(port->stop_stream(1));
    ASSERT_TRUE(sensor.wait_for_frames(3, 1s));
    const Bytes wire = {0x01, 0x85, 0x01, 0x87, 0x01, 0x88};
    EXPECT_EQ(sensor.wire_log().received, wire);
}

// A silent sensor: every value-yielding operation gives nullopt (not the 0
// the C function leaves in its destination), every other one false.
TEST(NemloHpp, FailuresGiveNoValue) {
    SensorServer sensor;
    auto port = SerialConnection::open(sensor.path(), 115200);
    ASSERT_TRUE(port.has_value());
    sensor.set_silent(true);
    EXPECT_EQ(port->hello(1), std::nullopt);
    EXPECT_EQ(port->measure(1), std::nullopt);
    EXPECT_EQ(port->read_parameter(1, nemlo::parameter_code(0, 1)), std::nullopt);
    EXPECT_EQ(port->read_parameters(1, 0, 2), std::nullopt);
    EXPECT_FALSE(port->save_to_flash(1));
    EXPECT_FALSE(port->restore_from_flash(1));
    EXPECT_EQ(port->stream_measure(), std::nullopt);
    // A reply that stops short of the record is no record either.
    sensor.set_silent(false);
    sensor.truncate_next_reply(15);
    EXPECT_EQ(port->hello(1), std::nullopt);
    const auto error = nemlo::last_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->stage, NEMLOEXT_STAGE_READ);
    EXPECT_EQ(error->received, 15u);
    EXPECT_EQ(nemlo::describe_last_error(), "short reply (15 of 16 bytes)");
    EXPECT_TRUE(port->hello(1).has_value());
    EXPECT_EQ(nemlo::last_error(), std::nullopt);
    EXPECT_EQ(nemlo::describe_last_error(), "");
}

TEST(NemloHpp, AQuietLineAndALineThatIsNot) {
    nemlo::sim::SensorConfig config;
    config.stream_interval = std::chrono::milliseconds(2);
    SensorServer sensor(config);
    auto port = SerialConnection::open(sensor.path(), 115200);
    ASSERT_TRUE(port.has_value());
    EXPECT_TRUE(port->wait_quiet());
    ASSERT_TRUE(port->start_stream(1));
    EXPECT_FALSE(port->wait_quiet(0, 100));
    ASSERT_TRUE(port->stop_stream(1));
    EXPECT_TRUE(port->wait_quiet());
    EXPECT_FALSE(SerialConnection().wait_quiet());
    // Whatever the machine has, the list is whole.
    for (const NemloExtPort& p : nemlo::list_ports()) EXPECT_NE(p.name[0], '\0');
}

// Counts the C function would cut to their low byte (256 to 0, 257 to 1)
// and empty runs fail here before anything is sent.
TEST(NemloHpp, RunLengthsOutsideOneTo255SendNothing) {
    SensorServer sensor;
    auto port = SerialConnection::open(sensor.path(), 115200);
    ASSERT_TRUE(port.has_value());
    for (std::size_t count : {std::size_t{0}, std::size_t{256}, std::size_t{257}}) {
        EXPECT_EQ(port->read_parameters(1, 0, count), std::nullopt) << count;
        EXPECT_FALSE(port->write_parameters(1, 0, Bytes(count, 0x55))) << count;
    }
    EXPECT_FALSE(port->write_parameters(1, 0, nullptr, 1));
    EXPECT_EQ(port->custom_command({0x01}, SerialConnection::kMaxReplyLength + 1), std::nullopt);
    EXPECT_TRUE(port->hello(1).has_value());
    EXPECT_EQ(sensor.wire_log().received, (Bytes{0x01, 0x81}));
}

TEST(NemloHpp, OpenFailsWithoutAConnection) {
    EXPECT_FALSE(SerialConnection::open("/dev/nemlo-no-such-port", 9600).has_value());
    EXPECT_FALSE(SerialConnection::open(static_cast<const char*>(nullptr), 9600).has_value());
    SensorServer sensor;
    auto first = SerialConnection::open(sensor.path(), 9600);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(SerialConnection::open(sensor.path(), 9600).has_value());  // in use
}

TEST(NemloHpp, DestructorCloses) {
    SensorServer sensor;
    {
        auto port = SerialConnection::open(sensor.path(), 115200);
        ASSERT_TRUE(port.has_value());
        EXPECT_FALSE(port_is_free(sensor));
    }
    EXPECT_TRUE(port_is_free(sensor));
}

TEST(NemloHpp, MovedFromIsEmptyAndClosesNothing) {
    SensorServer sensor;
    auto opened = SerialConnection::open(sensor.path(), 115200);
    ASSERT_TRUE(opened.has_value());
    const DeviceHandle handle = opened->native_handle();
    SerialConnection owner;
    {
        SerialConnection moved(std::move(*opened));
        EXPECT_FALSE(opened->is_open());
        EXPECT_EQ(opened->native_handle(), nullptr);
        EXPECT_EQ(moved.native_handle(), handle);
        opened.reset();  // the moved-from one is destroyed: the port stays open
        EXPECT_TRUE(moved.hello(1).has_value());
        owner = std::move(moved);
        EXPECT_FALSE(moved);
        // The empty one fails at once, without a byte on the wire.
        EXPECT_EQ(moved.hello(1), std::nullopt);
        EXPECT_FALSE(moved.lock_result(1));
        EXPECT_FALSE(moved.close());
    }
    EXPECT_FALSE(port_is_free(sensor));
    EXPECT_TRUE(owner.hello(1).has_value());
    EXPECT_EQ(sensor.wire_log().received, (Bytes{0x01, 0x81, 0x01, 0x81}));
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.is_open());
    EXPECT_TRUE(port_is_free(sensor));
}

TEST(NemloHpp, MoveAssignmentClosesTheOldConnection) {
    SensorServer first_sensor;
    SensorServer second_sensor;
    auto a = SerialConnection::open(first_sensor.path(), 115200);
    auto b = SerialConnection::open(second_sensor.path(), 115200);
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    EXPECT_TRUE(port_is_free(first_sensor));
    EXPECT_FALSE(port_is_free(second_sensor));
    *a = std::move(*a);  // self-move keeps it
    EXPECT_TRUE(a->is_open());
}

TEST(NemloHpp, ReleaseHandsTheHandleOver) {
    SensorServer sensor;
    DeviceHandle handle = nullptr;
    {
        auto port = SerialConnection::open(sensor.path(), 115200);
        ASSERT_TRUE(port.has_value());
        handle = port->release();
        EXPECT_FALSE(port->is_open());
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(port_is_free(sensor));
    HelloRecord record{};
    EXPECT_EQ(Nemlo_HelloCmd(handle, 1, &record), 1);
    {
        SerialConnection adopted(handle);  // and taken back
        EXPECT_TRUE(adopted.measure(1).has_value());
    }
    EXPECT_TRUE(port_is_free(sensor));
}

class NemloHppUsb : public ::testing::Test {
protected:
    static constexpr const char* kDescription = "Nemlo Sensor USB A";
    void SetUp() override {
        ftdouble_reset();
        sensor_ = std::make_unique<SensorServer>(config_with_hello());
        ASSERT_EQ(ftdouble_add_device(kDescription, sensor_->path().c_str()), 1);
    }
    void TearDown() override { ftdouble_reset(); }
    std::unique_ptr<SensorServer> sensor_;
};

TEST_F(NemloHppUsb, OperationsAndClose) {
    EXPECT_FALSE(UsbConnection::open("Nemlo Sensor USB", 115200).has_value());  // descriptions match exactly
    {
        auto bridge = UsbConnection::open(std::string(kDescription), 115200);
        ASSERT_TRUE(bridge.has_value());
        EXPECT_EQ(ftdouble_open_handles(), 1u);
        EXPECT_EQ(bridge->hello(1), (nemlo::Hello{0x21, 0x43, 0x8765, 0xCBA9, 0x0FED}));
        sensor_->model().set_fixed_value(0x0FED);
        EXPECT_EQ(bridge->measure(1), std::optional<std::uint16_t>(0x0FED));
        EXPECT_TRUE(bridge->write_parameter(1, nemlo::parameter_code(0x40, 2), 0x0102));
        EXPECT_EQ(bridge->read_parameter(1, nemlo::parameter_code(0x40, 2)), std::optional<std::uint32_t>(0x0102));
        EXPECT_EQ(bridge->read_parameters(1, 0x40, 2), std::optional<Bytes>(Bytes{0x02, 0x01}));
        EXPECT_TRUE(bridge->save_to_flash(1));
        EXPECT_EQ(bridge->custom_command({0x01, 0x81}, 16).value_or(Bytes{}).size(), 16u);
        // A short reply is a failure on this family.
        sensor_->truncate_next_reply(5);
        EXPECT_EQ(bridge->custom_command({0x01, 0x81}, 16), std::nullopt);
        UsbConnection moved(std::move(*bridge));
        EXPECT_EQ(ftdouble_open_handles(), 1u);
    }
    EXPECT_EQ(ftdouble_open_handles(), 0u);
}

}  // namespace
