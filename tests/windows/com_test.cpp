// The serial family through Nemlo.dll and a real Win32 COM port: Wine's
// serial driver over a pseudo-terminal served by nemlo-sim. The port's name
// comes in NEMLO_TEST_PORT; the sensor runs at address 1 with the settings
// below (set in CMakeLists.txt).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "purge_hook.h"

namespace {

constexpr std::int32_t kAddress = 1;
constexpr std::int32_t kNobody = 2;
constexpr std::uint16_t kValue = 4660;  // 0x1234, --value
// --hello A1B2C3D4E5F60718
constexpr HelloRecord kHello = {0xA1, 0xB2, 0xD4C3, 0xF6E5, 0x1807};
constexpr std::uint32_t kBaud = 9600;

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string port_name() {
    const char* name = std::getenv("NEMLO_TEST_PORT");
    return name != nullptr ? name : "";
}

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ComPort : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = port_name();
        ASSERT_FALSE(name.empty()) << "NEMLO_TEST_PORT is not set";
        ASSERT_EQ(Nemlo_OpenPort(name.c_str(), kBaud, &handle_), 1) << name;
        ASSERT_NE(handle_, nullptr);
        // Bytes an earlier test left unread stay in the pseudo-terminal from
        // one handle to the next: every test starts from an empty line, by
        // its own call rather than the library's purges under test.
        ASSERT_TRUE(::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR));
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(Nemlo_ClosePort(handle_), 1);
        }
    }

    DeviceHandle handle_ = nullptr;
};

// ---- Opening ---------------------------------------------------------------

TEST_F(ComPort, HandleIsTheWin32HandleWithTheLineSettingsAndTimeoutsApplied) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(::GetCommState(handle_, &dcb));
    EXPECT_EQ(dcb.BaudRate, kBaud);
    EXPECT_EQ(dcb.ByteSize, 8);
    // Even parity is asked for too, but Linux's pseudo-terminal driver drops
    // PARENB from every setting it takes, so none reads back here. The trace
    // tests check the record handed to SetCommState.
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);

    COMMTIMEOUTS t{};
    ASSERT_TRUE(::GetCommTimeouts(handle_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 50u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 50u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

TEST(ComOpen, MissingPortFailsAndStoresNothing) {
    const DeviceHandle untouched = reinterpret_cast<DeviceHandle>(std::uintptr_t{0x77});
    DeviceHandle handle = untouched;
    EXPECT_EQ(Nemlo_OpenPort("\\\\.\\COM243", kBaud, &handle), 0);
    EXPECT_EQ(handle, untouched);
}

// ---- Identification and measurements --------------------------------------

TEST_F(ComPort, HelloFillsTheRecord) {
    HelloRecord record{};
    ASSERT_EQ(Nemlo_HelloCmd(handle_, kAddress, &record), 1);
    EXPECT_EQ(record.byte0, kHello.byte0);
    EXPECT_EQ(record.byte1, kHello.byte1);
    EXPECT_EQ(record.word0, kHello.word0);
    EXPECT_EQ(record.word1, kHello.word1);
    EXPECT_EQ(record.word2, kHello.word2);
}

TEST_F(ComPort, MeasureAndLockResult) {
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);

    EXPECT_EQ(Nemlo_LockResult(handle_, kAddress), 1);
    value = 0;
    ASSERT_EQ(Nemlo_Measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
}

TEST_F(ComPort, SilentSensorTimesOutAfterTheReadTimeouts) {
    // 16 bytes wanted from nobody: 100 ms + 16 x 50 ms.
    HelloRecord record;
    std::memset(&record, 0x5C, sizeof record);
    const auto start = Clock::now();
    EXPECT_EQ(Nemlo_HelloCmd(handle_, kNobody, &record), 0);
    const auto elapsed = ms_since(start);
    EXPECT_GE(elapsed, 800);
    EXPECT_LT(elapsed, 3000);
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(bytes[i], 0x5C) << i;
}

TEST_F(ComPort, RequestBytesArePacedBySleeps) {
    // Lock result: two request bytes, each followed by 10 ms.
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Nemlo_LockResult(handle_, kAddress), 1);
    const auto elapsed = ms_since(start);
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 3000);
}

// ---- Streaming -------------------------------------------------------------

TEST_F(ComPort, StreamStartReadStop) {
    ASSERT_EQ(Nemlo_StartStream(handle_, kAddress), 1);
    for (int i = 0; i < 3; ++i) {
        std::uint16_t value = 0;
        ASSERT_EQ(Nemlo_GetStreamMeasure(handle_, &value), 1) << i;
        EXPECT_EQ(value, kValue);
    }
    ASSERT_EQ(Nemlo_StopStream(handle_, kAddress), 1);

    // Results still on their way when the stop went out are purged by the
    // next exchange, whose reply then decodes cleanly.
    ::Sleep(100);
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
    // Nothing follows: the stream has stopped.
    value = 0xBEEF;
    EXPECT_EQ(Nemlo_GetStreamMeasure(handle_, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
}

// ---- Parameters and flash --------------------------------------------------

TEST_F(ComPort, ParameterCodeWriteThenReadBack) {
    ASSERT_EQ(Nemlo_WriteParameter(handle_, kAddress, NEMLO_PARAMETER_CODE(0x20, 4), 0x44332211), 1);

    std::uint8_t cells[4] = {};
    ASSERT_EQ(Nemlo_ReadCustomParameter(handle_, kAddress, 0x20, 4, cells), 1);
    EXPECT_EQ(cells[0], 0x11);
    EXPECT_EQ(cells[1], 0x22);
    EXPECT_EQ(cells[2], 0x33);
    EXPECT_EQ(cells[3], 0x44);

    std::int32_t value = 0;
    ASSERT_EQ(Nemlo_ReadParameter(handle_, kAddress, NEMLO_PARAMETER_CODE(0x21, 2), &value), 1);
    EXPECT_EQ(value, 0x3322);
}

TEST_F(ComPort, RefusedParameterCodesClearTheValueAndSendNothing) {
    for (const std::int32_t code : {NEMLO_PARAMETER_CODE(0x20, 0), NEMLO_PARAMETER_CODE(0x20, 5)}) {
        std::int32_t value = 99;
        EXPECT_EQ(Nemlo_ReadParameter(handle_, kAddress, code, &value), 0) << code;
        EXPECT_EQ(value, 0) << code;
        EXPECT_EQ(Nemlo_WriteParameter(handle_, kAddress, code, 0x55), 0) << code;
    }
}

TEST_F(ComPort, CustomParameterRunWrapsPastTheLastCell) {
    const std::uint8_t written[3] = {0x0A, 0x0B, 0x0C};
    ASSERT_EQ(Nemlo_WriteCustomParameter(handle_, kAddress, 0xFE, 3, written), 1);
    std::uint8_t read[3] = {};
    ASSERT_EQ(Nemlo_ReadCustomParameter(handle_, kAddress, 0xFE, 3, read), 1);
    EXPECT_EQ(std::memcmp(read, written, 3), 0);
    std::int32_t cell0 = 0;
    ASSERT_EQ(Nemlo_ReadParameter(handle_, kAddress, NEMLO_PARAMETER_CODE(0x00, 1), &cell0), 1);
    EXPECT_EQ(cell0, 0x0C);
}

TEST_F(ComPort, FlashSaveThenRestoreBringsBackTheSavedCells) {
    const std::int32_t code = NEMLO_PARAMETER_CODE(0x30, 1);
    ASSERT_EQ(Nemlo_WriteParameter(handle_, kAddress, code, 0x5A), 1);
    ASSERT_EQ(Nemlo_FlushToFlash(handle_, kAddress), 1);
    ASSERT_EQ(Nemlo_WriteParameter(handle_, kAddress, code, 0xA5), 1);
    ASSERT_EQ(Nemlo_RestoreFromFlash(handle_, kAddress), 1);
    std::int32_t value = 0;
    ASSERT_EQ(Nemlo_ReadParameter(handle_, kAddress, code, &value), 1);
    EXPECT_EQ(value, 0x5A);
}

TEST_F(ComPort, FlashCommandsToNobodyFail) {
    EXPECT_EQ(Nemlo_FlushToFlash(handle_, kNobody), 0);
}

// ---- Raw commands and purges -------------------------------------------------

TEST_F(ComPort, CustomCmdSendsTheRequestAndReturnsWhatCameBack) {
    const std::uint8_t measure[2] = {kAddress, 0x86};
    std::uint8_t reply[8] = {};
    std::uint32_t length = sizeof reply;
    ASSERT_EQ(Nemlo_CustomCmd(handle_, measure, 2, reply, &length), 1);
    ASSERT_EQ(length, 4u);
    // 0x1234 as nibble bytes, least significant first.
    const std::uint8_t expected[4] = {0x84, 0x83, 0x82, 0x81};
    EXPECT_EQ(std::memcmp(reply, expected, 4), 0);

    // No reply buffer: nothing is read, the call still succeeds.
    EXPECT_EQ(Nemlo_CustomCmd(handle_, measure, 2, nullptr, nullptr), 1);
}

TEST_F(ComPort, SerialOperationsPurgeBytesLeftOnTheLine) {
    // A hello whose 16-byte answer nobody reads...
    const std::uint8_t hello[2] = {kAddress, 0x81};
    ASSERT_EQ(Nemlo_CustomCmd(handle_, hello, 2, nullptr, nullptr), 1);
    ::Sleep(150);
    // ...is gone before the measurement's request goes out.
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
}

TEST_F(ComPort, CustomCmdKeepsBytesAlreadyBuffered) {
    if (under_wine()) {
        // Unlike Windows, Wine's PurgeComm empties the buffers for the
        // abort flags too, so the bytes the raw command's purge keeps on
        // Windows are lost here.
        GTEST_SKIP() << "PurgeComm(PURGE_TXABORT | PURGE_RXABORT) empties the buffers under Wine";
    }
    const std::uint8_t measure[2] = {kAddress, 0x86};
    ASSERT_EQ(Nemlo_CustomCmd(handle_, measure, 2, nullptr, nullptr), 1);
    ::Sleep(150);
    std::uint8_t reply[8] = {};
    std::uint32_t length = sizeof reply;
    ASSERT_EQ(Nemlo_CustomCmd(handle_, measure, 2, reply, &length), 1);
    EXPECT_EQ(length, 8u);
}

// The flags each operation hands to PurgeComm, as Nemlo.dll's own call
// passes them: the open all four, every exchange both clears, the raw
// command only the aborts (which Wine, unlike Windows, lets empty the
// buffers too, so the line cannot show them), a stream read none.
TEST_F(ComPort, EachOperationPassesItsOwnPurgeFlags) {
    ASSERT_TRUE(nemlo::test::record_purges_of(::GetModuleHandleW(L"Nemlo.dll")));
    (void)nemlo::test::take_recorded_purges();
    const std::uint8_t measure[2] = {kAddress, 0x86};
    std::uint16_t value = 0;
    HelloRecord hello{};
    const struct {
        const char* what;
        std::int32_t (*call)(DeviceHandle, const std::uint8_t*, std::uint16_t*, HelloRecord*);
        std::vector<DWORD> flags;
    } cases[] = {
        {"measure", [](DeviceHandle h, const std::uint8_t*, std::uint16_t* v, HelloRecord*) { return Nemlo_Measure(h, kAddress, v); },
         {PURGE_TXCLEAR | PURGE_RXCLEAR}},
        {"hello", [](DeviceHandle h, const std::uint8_t*, std::uint16_t*, HelloRecord* r) { return Nemlo_HelloCmd(h, kAddress, r); },
         {PURGE_TXCLEAR | PURGE_RXCLEAR}},
        {"raw command",
         [](DeviceHandle h, const std::uint8_t* m, std::uint16_t*, HelloRecord*) {
             std::uint8_t reply[4] = {};
             std::uint32_t length = sizeof reply;
             return Nemlo_CustomCmd(h, m, 2, reply, &length);
         },
         {PURGE_TXABORT | PURGE_RXABORT}},
        {"stream start and stop",
         [](DeviceHandle h, const std::uint8_t*, std::uint16_t*, HelloRecord*) {
             return Nemlo_StartStream(h, kAddress) == 1 && Nemlo_StopStream(h, kAddress) == 1 ? 1 : 0;
         },
         {PURGE_TXCLEAR | PURGE_RXCLEAR, PURGE_TXCLEAR | PURGE_RXCLEAR}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(handle_, measure, &value, &hello), 1) << c.what;
        EXPECT_EQ(nemlo::test::take_recorded_purges(), c.flags) << c.what;
    }
    // Let the stream's tail pass, then the open's own purge.
    ::Sleep(100);
    ASSERT_EQ(Nemlo_ClosePort(handle_), 1);
    handle_ = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(port_name().c_str(), kBaud, &handle_), 1);
    EXPECT_EQ(nemlo::test::take_recorded_purges(),
              (std::vector<DWORD>{PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR}));
}

// ---- PortLock ----------------------------------------------------------------

TEST_F(ComPort, ThreadsOnOnePortTakeTurns) {
    // Unserialised, the two threads' request bytes would interleave on the
    // line and the sensor would answer neither.
    constexpr int kRounds = 8;
    auto measure = [this](int* ok) {
        for (int i = 0; i < kRounds; ++i) {
            std::uint16_t value = 0;
            if (Nemlo_Measure(handle_, kAddress, &value) == 1 && value == kValue) ++*ok;
        }
    };
    int ok_a = 0;
    int ok_b = 0;
    std::thread a(measure, &ok_a);
    std::thread b(measure, &ok_b);
    a.join();
    b.join();
    EXPECT_EQ(ok_a, kRounds);
    EXPECT_EQ(ok_b, kRounds);
}

}  // namespace
