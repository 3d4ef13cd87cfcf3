// Opening and closing a bridge through the D2XX double: the exact vendor
// calls and values, and what every failing step leaves behind.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/trace.h"
#include "usb_fixture.h"

namespace nemlo::test {
namespace {

const Handle kSentinel = reinterpret_cast<Handle>(0x5151);

const Trace kOpenTrace = {
    "CreateFile 'Nemlo Sensor USB A' c0000000 0 3 82",
    "GetCommState",
    "SetCommState",
    "SetCommTimeouts 100 100 800 0 0",
    "SetupComm 1024 1024",
    "PurgeComm 3",
    "SetCommMask 5",
};

using UsbOpen = UsbFixture;

TEST_F(UsbOpen, SequenceAndValues) {
    // A reported record with every flag bit set but binary, and fields the
    // open must leave alone.
    Dcb reported{};
    reported.DCBlength = 0;
    reported.BaudRate = 300;
    reported.flags = 0xA5A5FFFEu;
    reported.XonLim = 0x1111;
    reported.XoffLim = 0x2222;
    reported.ByteSize = 7;
    reported.Parity = kOddParity;
    reported.StopBits = kTwoStopBits;
    reported.XonChar = 0x11;
    reported.XoffChar = 0x13;
    reported.EvtChar = 0x7E;
    ftdouble_set_reported_state(&reported);

    Handle h = kSentinel;
    ASSERT_EQ(usb::open_port(port(), kDescription, kBaud, &h), 1);
    EXPECT_EQ(double_trace(), kOpenTrace);

    const std::vector<FtDoubleCall> c = double_calls();
    ASSERT_EQ(c.size(), kOpenTrace.size());
    EXPECT_EQ(c[0].handle, h);  // what CreateFile returned is what was stored
    EXPECT_TRUE(c[0].security_null);
    EXPECT_TRUE(c[0].template_null);
    for (std::size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].handle, h) << describe(c[i]);

    const Dcb& applied = c[2].dcb;
    EXPECT_EQ(applied.DCBlength, 28u);
    EXPECT_EQ(applied.BaudRate, kBaud);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, kEvenParity);
    EXPECT_EQ(applied.StopBits, kOneStopBit);
    // Bit 15 and up as reported, binary on, everything else off: no parity
    // check, no flow control, DTR and RTS disabled.
    EXPECT_EQ(applied.flags, (0xA5A5FFFEu & 0xFFFF8001u) | 1u);
    EXPECT_EQ(applied.flags, 0xA5A58001u);
    EXPECT_EQ(applied.XonLim, 0x1111);
    EXPECT_EQ(applied.XoffLim, 0x2222);
    EXPECT_EQ(applied.XonChar, 0x11);
    EXPECT_EQ(applied.XoffChar, 0x13);
    EXPECT_EQ(applied.EvtChar, 0x7E);
    EXPECT_EQ(ftdouble_open_handles(), 1u);
}

TEST_F(UsbOpen, CloseHandsTheHandleToTheVendor) {
    const Handle h = open_bridge();
    EXPECT_EQ(usb::close_port(port(), h), 1);
    ASSERT_EQ(trace(), (Trace{"CloseHandle"}));
    EXPECT_EQ(calls()[0].handle, h);
    EXPECT_EQ(ftdouble_open_handles(), 0u);

    // Neither 0 nor the all-ones value reaches the vendor.
    mark();
    EXPECT_EQ(usb::close_port(port(), nullptr), 0);
    EXPECT_EQ(usb::close_port(port(), invalid_handle()), 0);
    EXPECT_TRUE(trace().empty());
}

class UsbOpenStepFails : public UsbFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(UsbOpenStepFails, ClosesTheBridgeAndStoresNothing) {
    const std::string failing = GetParam();
    ASSERT_EQ(ftdouble_fail_call(failing.c_str(), 0), 1);
    Handle h = kSentinel;
    EXPECT_EQ(usb::open_port(port(), kDescription, kBaud, &h), 0);
    EXPECT_EQ(h, kSentinel);

    // The steps up to the failing one, then the close and nothing else.
    Trace expected;
    for (const std::string& line : kOpenTrace) {
        const bool fails = line.rfind(failing.substr(7), 0) == 0;
        expected.push_back(fails ? line + " FAILED" : line);
        if (fails) break;
    }
    expected.push_back("CloseHandle");
    EXPECT_EQ(double_trace(), expected);
    const std::vector<FtDoubleCall> c = double_calls();
    EXPECT_EQ(c.back().handle, c.front().handle);
    EXPECT_EQ(ftdouble_open_handles(), 0u);

    // Really closed: the bridge opens again.
    Handle again = nullptr;
    EXPECT_EQ(usb::open_port(port(), kDescription, kBaud, &again), 1);
}

INSTANTIATE_TEST_SUITE_P(EachConfigurationStep, UsbOpenStepFails,
                         ::testing::Values("FT_W32_GetCommState", "FT_W32_SetCommState", "FT_W32_SetCommTimeouts",
                                           "FT_W32_SetupComm", "FT_W32_PurgeComm", "FT_W32_SetCommMask"),
                         [](const auto& info) { return std::string(info.param).substr(7); });

TEST_F(UsbOpen, NoDeviceReturnsZero) {
    struct Case {
        const char* what;
        const char* description;
        bool fail_create;
    };
    const Case cases[] = {
        {"unknown description", "Nemlo Sensor USB B", false},
        {"a prefix of one", "Nemlo Sensor", false},
        {"the vendor's open failing", kDescription, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ftdouble_reset();
        ASSERT_EQ(ftdouble_add_device(kDescription, server_->path().c_str()), 1);
        if (c.fail_create) {
            ASSERT_EQ(ftdouble_fail_call("FT_W32_CreateFile", 0), 1);
        }
        Handle h = kSentinel;
        EXPECT_EQ(usb::open_port(port(), c.description, kBaud, &h), 0);
        EXPECT_EQ(h, kSentinel);
        EXPECT_EQ(double_trace(), (Trace{"CreateFile '" + std::string(c.description) + "' c0000000 0 3 82 FAILED"}));
    }
}

TEST_F(UsbOpen, MissingArgumentsReachNothing) {
    Handle h = kSentinel;
    EXPECT_EQ(usb::open_port(port(), nullptr, kBaud, &h), 0);
    EXPECT_EQ(usb::open_port(port(), kDescription, kBaud, nullptr), 0);
    EXPECT_EQ(h, kSentinel);
    EXPECT_EQ(ftdouble_call_count(), 0u);
}

TEST_F(UsbOpen, ABridgeInUseDoesNotOpenTwice) {
    const Handle first = open_bridge();
    Handle second = kSentinel;
    EXPECT_EQ(usb::open_port(port(), kDescription, kBaud, &second), 0);
    EXPECT_EQ(second, kSentinel);
    EXPECT_EQ(usb::close_port(port(), first), 1);
}

}  // namespace
}  // namespace nemlo::test
