// Opening, closing and the primitives of the serial link, as traces.
#include <gtest/gtest.h>

#include "serial/operations.h"
#include "serial/serial_link.h"
#include "support/lock_probe.h"
#include "support/recording_port.h"
#include "support/trace.h"

namespace nemlo {
namespace {

using test::RecordingPort;
using test::Trace;
using test::operator+;

const Trace kFullOpen = {"open",
                         "get_state",
                         "setup_queues 4000 4000",
                         "purge 15",
                         "set_event_mask 5",
                         "set_timeouts 50 50 100 0 0",
                         "get_state",
                         "escape 4",
                         "escape 6",
                         "set_state"};

TEST(SerialOpen, FullSequenceAndValues) {
    RecordingPort port;
    port.reported_state.flags = 0xFFFFFFFFu;
    port.reported_state.XonLim = 2048;
    port.reported_state.XoffLim = 512;
    port.reported_state.XonChar = 0x11;
    port.reported_state.XoffChar = 0x13;
    port.reported_state.EofChar = 0x1A;
    port.reported_state.EvtChar = 0x7E;
    port.reported_state.ErrorChar = 0x3F;
    port.reported_state.ByteSize = 7;
    port.reported_state.Parity = kOddParity;
    port.reported_state.StopBits = kTwoStopBits;
    Handle h = nullptr;
    ASSERT_EQ(serial::open_port(port, "COM7", 19200, &h), 1);
    EXPECT_EQ(h, RecordingPort::fake_handle());
    EXPECT_EQ(port.trace(), kFullOpen);

    ASSERT_EQ(port.opens.size(), 1u);
    EXPECT_EQ(port.open_names[0], "COM7");
    EXPECT_EQ(port.opens[0].access, 0xC0000000u);
    EXPECT_EQ(port.opens[0].share, 0u);
    EXPECT_EQ(port.opens[0].creation, 3u);
    EXPECT_EQ(port.opens[0].flags, 0x80u);

    const Dcb& s = port.applied_state;
    EXPECT_EQ(s.DCBlength, 28u);
    EXPECT_EQ(s.BaudRate, 19200u);
    EXPECT_EQ(s.ByteSize, 8);
    EXPECT_EQ(s.Parity, kEvenParity);
    EXPECT_EQ(s.StopBits, kOneStopBit);
    EXPECT_EQ(s.flags, 0xFFFF9011u);  // bits 15 and up kept, DTR and RTS "enable"
    // Everything else as the driver reported it.
    EXPECT_EQ(s.XonLim, 2048);
    EXPECT_EQ(s.XoffLim, 512);
    EXPECT_EQ(s.XonChar, 0x11);
    EXPECT_EQ(s.XoffChar, 0x13);
    EXPECT_EQ(s.EofChar, 0x1A);
    EXPECT_EQ(s.EvtChar, 0x7E);
    EXPECT_EQ(s.ErrorChar, 0x3F);
}

TEST(SerialOpen, FlagsWordFromACleanDriverState) {
    RecordingPort port;
    port.reported_state.flags = 0;
    Handle h = nullptr;
    ASSERT_EQ(serial::open_port(port, "/dev/ttyS0", 9600, &h), 1);
    EXPECT_EQ(port.applied_state.flags, 0x1011u);
    // Flow control, parity checking and abort-on-error are switched off.
    port = RecordingPort{};
    port.reported_state.flags = 0x00007FFEu;
    ASSERT_EQ(serial::open_port(port, "/dev/ttyS0", 9600, &h), 1);
    EXPECT_EQ(port.applied_state.flags, 0x1011u);
}

TEST(SerialOpen, ConfigurationFailuresDoNotFailTheOpen) {
    const char* roles[] = {"setup_queues", "purge", "set_event_mask", "set_timeouts", "escape", "set_state"};
    for (const char* role : roles) {
        RecordingPort port;
        port.fail(role);
        Handle h = nullptr;
        EXPECT_EQ(serial::open_port(port, "COM1", 9600, &h), 1) << role;
        EXPECT_EQ(h, RecordingPort::fake_handle()) << role;
        EXPECT_EQ(port.trace(), kFullOpen) << role;
    }
    // The second state read failing keeps the first one's values.
    RecordingPort port;
    port.reported_state.XonLim = 77;
    port.fail("get_state", 1);
    Handle h = nullptr;
    EXPECT_EQ(serial::open_port(port, "COM1", 9600, &h), 1);
    EXPECT_EQ(port.applied_state.XonLim, 77);
    EXPECT_EQ(port.applied_state.BaudRate, 9600u);
}

TEST(SerialOpen, FailuresStoreNothing) {
    const Handle untouched = reinterpret_cast<Handle>(std::uintptr_t{0x5555});
    struct Case {
        const char* what;
        const char* name;
        bool with_destination;
        const char* failing_role;
        Trace trace;
    } cases[] = {
        {"missing destination", "COM1", false, nullptr, {}},
        {"missing name", nullptr, true, nullptr, {}},
        {"port cannot be opened", "COM1", true, "open", {"open"}},
        {"state cannot be read", "COM1", true, "get_state", {"open", "get_state", "close"}},
    };
    for (const auto& c : cases) {
        RecordingPort port;
        if (c.failing_role != nullptr) port.fail(c.failing_role);
        Handle h = untouched;
        EXPECT_EQ(serial::open_port(port, c.name, 9600, c.with_destination ? &h : nullptr), 0) << c.what;
        EXPECT_EQ(h, untouched) << c.what;
        EXPECT_EQ(port.trace(), c.trace) << c.what;
    }
    // A backend that reports a null handle has opened nothing either.
    RecordingPort port;
    port.open_result = nullptr;
    Handle h = untouched;
    EXPECT_EQ(serial::open_port(port, "COM1", 9600, &h), 0);
    EXPECT_EQ(h, untouched);
    EXPECT_EQ(port.trace(), Trace{"open"});
}

TEST(SerialClose, RefusesOnlyAllOnesAndZero) {
    RecordingPort port;
    EXPECT_EQ(serial::close_port(port, invalid_handle()), 0);
    EXPECT_EQ(serial::close_port(port, nullptr), 0);
    EXPECT_TRUE(port.trace().empty());
    port.fail("close");
    EXPECT_EQ(serial::close_port(port, RecordingPort::fake_handle()), 1);
    EXPECT_EQ(port.trace(), Trace{"close"});
}

TEST(SerialOpenClose, NeitherTakesPortLock) {
    test::PortLockHolder other_thread;
    RecordingPort port;
    Handle h = nullptr;
    EXPECT_EQ(serial::open_port(port, "COM1", 9600, &h), 1);
    EXPECT_EQ(serial::close_port(port, h), 1);
}

TEST(SerialLinkPrimitives, PacedWriteStopsAtTheFirstByteNotWritten) {
    const std::uint8_t request[] = {0x01, 0x86};
    {
        RecordingPort port;
        port.fail("write", 1);
        SerialLink link(port, RecordingPort::fake_handle());
        EXPECT_FALSE(link.paced_write(request, 2));
        EXPECT_EQ(port.trace(), (Trace{"write 01", "sleep 10", "write 86"}));
    }
    {
        RecordingPort port;
        port.short_write(0, 0);  // the call succeeds but nothing went out
        SerialLink link(port, RecordingPort::fake_handle());
        EXPECT_FALSE(link.paced_write(request, 2));
        EXPECT_EQ(port.trace(), Trace{"write 01"});
    }
    {
        RecordingPort port;
        SerialLink link(port, RecordingPort::fake_handle());
        EXPECT_TRUE(link.paced_write(request, 2));
        EXPECT_EQ(port.trace(), test::paced("01 86"));
    }
}

TEST(SerialLinkPrimitives, DirectWriteIsOneCallForAllBytes) {
    const std::uint8_t request[] = {0x01, 0x87};
    RecordingPort port;
    SerialLink link(port, RecordingPort::fake_handle());
    EXPECT_TRUE(link.direct_write(request, 2));
    EXPECT_EQ(port.trace(), Trace{"write 01 87"});
    port.short_write(1, 1);
    EXPECT_FALSE(link.direct_write(request, 2));
}

TEST(SerialLinkPrimitives, ReadPassesTheSerialTimeoutsAndReportsTheCount) {
    RecordingPort port;
    port.reply({0x81, 0x82});
    SerialLink link(port, RecordingPort::fake_handle());
    std::uint8_t buffer[4] = {};
    const auto r = link.read(buffer, 4);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.received, 2u);
    EXPECT_FALSE(r.complete(4));
    ASSERT_EQ(port.read_timeouts.size(), 1u);
    EXPECT_EQ(port.read_timeouts[0], (CommTimeouts{50, 50, 100, 0, 0}));
}

}  // namespace
}  // namespace nemlo
