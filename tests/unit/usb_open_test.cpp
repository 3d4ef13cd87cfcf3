// Opening and closing an FTDI bridge, and the USB link's primitives, as
// traces against the recording fake.
#include <gtest/gtest.h>

#include "support/lock_probe.h"
#include "support/recording_port.h"
#include "support/trace.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo {
namespace {

using test::RecordingPort;
using test::Trace;
using test::operator+;

// The exact calls of a successful open, in order. EveryFailingStepClosesTheBridge compares against
// prefixes of this list, so an entry added or moved here needs the same change in its roles array.
const Trace kFullOpen = {"open",
                         "get_state",
                         "set_state",
                         "set_timeouts 100 100 800 0 0",
                         "setup_queues 1024 1024",
                         "purge 3",
                         "set_event_mask 5"};

TEST(UsbOpen, FullSequenceAndValues) {
    RecordingPort port;
    // Every flag bit starts set, so the applied 0xFFFF8001 shows which ones open clears: bits 1 to
    // 14. Bits 15 to 31 come through as reported.
    port.reported_state.flags = 0xFFFFFFFFu;
    // These limits and characters must be handed back unchanged by open, whereas the odd parity
    // reported below must be replaced by even.
    port.reported_state.XonLim = 100;
    port.reported_state.XonChar = 0x11;
    port.reported_state.EvtChar = 0x7E;
    port.reported_state.Parity = kOddParity;
    Handle h = nullptr;
    ASSERT_EQ(usb::open_port(port, "Nemlo Sensor A", 115200, &h), 1);
    EXPECT_EQ(h, RecordingPort::fake_handle());
    EXPECT_EQ(port.trace(), kFullOpen);

    EXPECT_EQ(port.open_names[0], "Nemlo Sensor A");
    EXPECT_EQ(port.opens[0].access, 0xC0000000u);
    EXPECT_EQ(port.opens[0].share, 0u);
    EXPECT_EQ(port.opens[0].creation, 3u);
    EXPECT_EQ(port.opens[0].flags, 0x82u);

    const Dcb& s = port.applied_state;
    EXPECT_EQ(s.DCBlength, 28u);
    EXPECT_EQ(s.BaudRate, 115200u);
    EXPECT_EQ(s.ByteSize, 8);
    EXPECT_EQ(s.Parity, kEvenParity);
    EXPECT_EQ(s.StopBits, kOneStopBit);
    EXPECT_EQ(s.flags, 0xFFFF8001u);  // DTR and RTS "disable", no flow control
    EXPECT_EQ(s.XonLim, 100);
    EXPECT_EQ(s.XonChar, 0x11);
    EXPECT_EQ(s.EvtChar, 0x7E);

    // A fresh port drops the earlier trace and state. Now only bits 1 to 14 are reported set and
    // the result is 1, so open also sets bit 0 itself; the first run could not show that, since
    // the bit was already set.
    port = RecordingPort{};
    port.reported_state.flags = 0x00007FFEu;
    ASSERT_EQ(usb::open_port(port, "x", 9600, &h), 1);
    EXPECT_EQ(port.applied_state.flags, 1u);
}

TEST(UsbOpen, EveryFailingStepClosesTheBridge) {
    // Same order as kFullOpen without its first entry: roles[i] is kFullOpen[i + 1]. For i = 0 the
    // expected trace is therefore open and get_state, followed by close.
    const char* roles[] = {"get_state", "set_state", "set_timeouts", "setup_queues", "purge", "set_event_mask"};
    for (std::size_t i = 0; i < std::size(roles); ++i) {
        RecordingPort port;
        port.fail(roles[i]);
        // A non-null marker tells a handle left alone from one reset to null: a failed open must
        // not write the out parameter.
        const Handle untouched = reinterpret_cast<Handle>(std::uintptr_t{0x77});
        Handle h = untouched;
        EXPECT_EQ(usb::open_port(port, "Nemlo Sensor A", 9600, &h), 0) << roles[i];
        EXPECT_EQ(h, untouched) << roles[i];
        // The sequence up to and including the failing step, then the close.
        EXPECT_EQ(port.trace(), Trace(kFullOpen.begin(), kFullOpen.begin() + static_cast<long>(i) + 2) + Trace{"close"})
            << roles[i];
    }
}

TEST(UsbOpen, NoDeviceInAnyOfTheVendorsSpellings) {
    // With 64-bit pointers the last value has its upper half zero, so it differs from a pointer
    // with every bit set and has to be recognised separately.
    const Handle no_device[] = {nullptr, invalid_handle(), reinterpret_cast<Handle>(std::uintptr_t{0xFFFFFFFFu})};
    for (Handle result : no_device) {
        RecordingPort port;
        port.open_result = result;
        Handle h = nullptr;
        EXPECT_EQ(usb::open_port(port, "Nemlo Sensor A", 9600, &h), 0);
        EXPECT_EQ(h, nullptr);
        // No further call is made with it.
        EXPECT_EQ(port.trace(), Trace{"open"});
    }
    // A null out pointer or a null name is refused before the vendor's open is called, so no
    // bridge is left open with nowhere to store its handle.
    RecordingPort port;
    Handle h = nullptr;
    EXPECT_EQ(usb::open_port(port, "x", 9600, nullptr), 0);
    EXPECT_EQ(usb::open_port(port, nullptr, 9600, &h), 0);
    EXPECT_TRUE(port.trace().empty());
}

TEST(UsbClose, RefusesOnlyAllOnesAndZero) {
    RecordingPort port;
    EXPECT_EQ(usb::close_port(port, invalid_handle()), 0);
    EXPECT_EQ(usb::close_port(port, nullptr), 0);
    EXPECT_TRUE(port.trace().empty());
    // The result of the vendor's close is ignored: once the handle passes the two checks,
    // close_port returns 1 even though the call failed.
    port.fail("close");
    EXPECT_EQ(usb::close_port(port, RecordingPort::fake_handle()), 1);
    EXPECT_EQ(port.trace(), Trace{"close"});
}

TEST(UsbLinkPrimitives, WriteIsAPurgeThenSingleBytesWithoutPauses) {
    const std::uint8_t request[] = {0x01, 0x86};
    RecordingPort port;
    UsbLink link(port, RecordingPort::fake_handle());
    EXPECT_TRUE(link.usb_write(request, 2));
    EXPECT_EQ(port.trace(), (Trace{"purge 3", "write 01", "write 86"}));
}

TEST(UsbLinkPrimitives, OnlyTheReportedCountsDecide) {
    const std::uint8_t request[] = {0x01, 0x86};
    {
        // A call that fails but reports its byte written counts as written.
        RecordingPort port;
        port.lying_write(0);
        UsbLink link(port, RecordingPort::fake_handle());
        EXPECT_TRUE(link.usb_write(request, 2));
    }
    {
        // A call that succeeds but reports nothing stops the frame.
        RecordingPort port;
        // Write calls count from 0, so this is the second byte. Its call still appears in the
        // trace because the count is known only afterwards.
        port.short_write(1, 0);
        UsbLink link(port, RecordingPort::fake_handle());
        EXPECT_FALSE(link.usb_write(request, 2));
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "write 01", "write 86"}));
    }
    {
        // A failing call that reports nothing: the count was zeroed first.
        RecordingPort port;
        port.fail("write", 0);
        UsbLink link(port, RecordingPort::fake_handle());
        EXPECT_FALSE(link.usb_write(request, 2));
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "write 01"}));
    }
    {
        // Reads likewise: a failing call with every byte reported succeeds.
        RecordingPort port;
        port.reply({0x81, 0x82, 0x83, 0x84}, false);
        // Three bytes of the four wanted: the call itself succeeds, but the short count makes
        // usb_read fail.
        port.reply({0x81, 0x82, 0x83});
        UsbLink link(port, RecordingPort::fake_handle());
        std::uint8_t buffer[4] = {};
        EXPECT_TRUE(link.usb_read(buffer, 4));
        EXPECT_FALSE(link.usb_read(buffer, 4));
        EXPECT_EQ(port.trace(), (Trace{"sleep 1", "read 4", "sleep 1", "read 4"}));
        // The read runs under the same five values that open sets, and the trace above shows no
        // set_timeouts call for it.
        EXPECT_EQ(port.read_timeouts[0], (CommTimeouts{100, 100, 800, 0, 0}));
    }
}

TEST(UsbOpenClose, NeitherTakesPortLock) {
    // Lives until the end of the test, so both calls must finish while the port lock is held
    // elsewhere.
    test::PortLockHolder other_thread;
    RecordingPort port;
    Handle h = nullptr;
    EXPECT_EQ(usb::open_port(port, "x", 9600, &h), 1);
    EXPECT_EQ(usb::close_port(port, h), 1);
}

}  // namespace
}  // namespace nemlo
