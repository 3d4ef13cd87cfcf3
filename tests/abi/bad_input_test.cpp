// Every export, through the shared library and its public header only, with
// the bad values a caller can pass: handles that name no connection (all
// ones, 0, one already closed), null pointers in each position, run counts
// and ParameterCodes out of range, raw reply lengths that do not match the
// reply. Each call returns its clear 0 (or a documented 1), writes nothing
// outside what it documents (every destination sits among guard bytes) and
// sends nothing it should not. The vendor's USB library is not installed
// here (nor the test double): the FTDI family runs on the kernel's driver on
// Linux and on nothing elsewhere.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "pseudo_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned char kSentinel = 0xA5;

// Every destination a call can be given, spaced by guard bytes, all filled
// with a sentinel: after a call, any byte that no longer holds what it held
// before was written.
class Destinations {
public:
    static constexpr std::size_t kRunSize = 256;
    static constexpr std::size_t kReplySize = 16;

    // The reply length the caller passes in, part of the "before".
    explicit Destinations(std::uint32_t reply_length = kReplySize) {
        std::memset(bytes_, kSentinel, sizeof bytes_);
        std::memcpy(bytes_ + kLengthAt, &reply_length, sizeof reply_length);
        std::memcpy(before_, bytes_, sizeof bytes_);
    }

    HelloRecord* record() { return at<HelloRecord>(kRecordAt); }
    std::uint16_t* value() { return at<std::uint16_t>(kValueAt); }
    std::int32_t* parameter() { return at<std::int32_t>(kParameterAt); }
    DeviceHandle* handle() { return at<DeviceHandle>(kHandleAt); }
    std::uint32_t* reply_length() { return at<std::uint32_t>(kLengthAt); }
    // 256 bytes: the longest run (count 0xFFFFFFFF is 255 bytes) and one more.
    std::uint8_t* run() { return at<std::uint8_t>(kRunAt); }
    // Exactly kReplySize bytes, guards right after.
    std::uint8_t* reply() { return at<std::uint8_t>(kReplyAt); }

    struct Span {
        const void* begin;
        std::size_t size;
    };
    // "" when every byte outside `allowed` holds what it held before; else
    // the offsets written, for the failure message.
    std::string written_outside(std::initializer_list<Span> allowed = {}) const {
        std::string out;
        for (std::size_t i = 0; i < sizeof bytes_; ++i) {
            bool inside = false;
            for (const auto& a : allowed) {
                const auto* from = static_cast<const unsigned char*>(a.begin);
                inside = inside || (bytes_ + i >= from && bytes_ + i < from + a.size);
            }
            if (!inside && bytes_[i] != before_[i]) out += std::to_string(i) + " ";
        }
        return out;
    }
    bool untouched() const { return written_outside().empty(); }

private:
    static constexpr std::size_t kGuard = 32;
    static constexpr std::size_t kRecordAt = kGuard;
    static constexpr std::size_t kValueAt = kRecordAt + 16 + kGuard;
    static constexpr std::size_t kParameterAt = kValueAt + 16 + kGuard;
    static constexpr std::size_t kHandleAt = kParameterAt + 16 + kGuard;
    static constexpr std::size_t kLengthAt = kHandleAt + 16 + kGuard;
    static constexpr std::size_t kRunAt = kLengthAt + 16 + kGuard;
    static constexpr std::size_t kReplyAt = kRunAt + kRunSize + kGuard;
    static constexpr std::size_t kSize = kReplyAt + kReplySize + kGuard;

    template <class T>
    T* at(std::size_t offset) {
        return reinterpret_cast<T*>(bytes_ + offset);
    }

    alignas(16) unsigned char bytes_[kSize];
    unsigned char before_[kSize];
};

DeviceHandle handle_of(std::uintptr_t v) { return reinterpret_cast<DeviceHandle>(v); }

const std::uint8_t kRequest[] = {0x01, 0x81};
const std::uint8_t kSource[Destinations::kRunSize] = {0x11, 0x22, 0x33, 0x44};
// Counts 0, 5 and 255, and 0 with bits 16-31 set (which are ignored).
const std::int32_t kCodesOutOfRange[] = {NEMLO_PARAMETER_CODE(3, 0), NEMLO_PARAMETER_CODE(3, 5),
                                         NEMLO_PARAMETER_CODE(3, 255), static_cast<std::int32_t>(0xFFFF0003u)};

// An export called with a handle and otherwise well-formed arguments.
struct Export {
    const char* name;
    std::function<std::int32_t(DeviceHandle, Destinations&)> call;
    bool clears_parameter = false;  // Nemlo_ReadParameter: 0 after any failure past its checks
    bool is_close = false;
};

std::vector<Export> serial_exports() {
    return {
        {"ClosePort", [](DeviceHandle h, Destinations&) { return Nemlo_ClosePort(h); }, false, true},
        {"HelloCmd", [](DeviceHandle h, Destinations& d) { return Nemlo_HelloCmd(h, 1, d.record()); }},
        {"Measure", [](DeviceHandle h, Destinations& d) { return Nemlo_Measure(h, 1, d.value()); }},
        {"LockResult", [](DeviceHandle h, Destinations&) { return Nemlo_LockResult(h, 1); }},
        {"StartStream", [](DeviceHandle h, Destinations&) { return Nemlo_StartStream(h, 1); }},
        {"StopStream", [](DeviceHandle h, Destinations&) { return Nemlo_StopStream(h, 1); }},
        {"GetStreamMeasure", [](DeviceHandle h, Destinations& d) { return Nemlo_GetStreamMeasure(h, d.value()); }},
        {"ReadParameter",
         [](DeviceHandle h, Destinations& d) { return Nemlo_ReadParameter(h, 1, NEMLO_PARAMETER_CODE(0, 2), d.parameter()); },
         true},
        {"WriteParameter",
         [](DeviceHandle h, Destinations&) { return Nemlo_WriteParameter(h, 1, NEMLO_PARAMETER_CODE(0, 2), 0x1234); }},
        {"ReadCustomParameter", [](DeviceHandle h, Destinations& d) { return Nemlo_ReadCustomParameter(h, 1, 0, 3, d.run()); }},
        {"WriteCustomParameter", [](DeviceHandle h, Destinations&) { return Nemlo_WriteCustomParameter(h, 1, 0, 3, kSource); }},
        {"FlushToFlash", [](DeviceHandle h, Destinations&) { return Nemlo_FlushToFlash(h, 1); }},
        {"RestoreFromFlash", [](DeviceHandle h, Destinations&) { return Nemlo_RestoreFromFlash(h, 1); }},
        {"CustomCmd",
         [](DeviceHandle h, Destinations& d) {
             return Nemlo_CustomCmd(h, kRequest, sizeof kRequest, d.reply(), d.reply_length());
         }},
    };
}

std::vector<Export> ftdi_exports() {
    return {
        {"FTDI_ClosePort", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_ClosePort(h); }, false, true},
        {"FTDI_HelloCmd", [](DeviceHandle h, Destinations& d) { return Nemlo_FTDI_HelloCmd(h, 1, d.record()); }},
        {"FTDI_Measure", [](DeviceHandle h, Destinations& d) { return Nemlo_FTDI_Measure(h, 1, d.value()); }},
        {"FTDI_LockResult", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_LockResult(h, 1); }},
        {"FTDI_StartStream", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_StartStream(h, 1); }},
        {"FTDI_StopStream", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_StopStream(h, 1); }},
        {"FTDI_GetStreamMeasure", [](DeviceHandle h, Destinations& d) { return Nemlo_FTDI_GetStreamMeasure(h, d.value()); }},
        {"FTDI_ReadParameter",
         [](DeviceHandle h, Destinations& d) {
             return Nemlo_FTDI_ReadParameter(h, 1, NEMLO_PARAMETER_CODE(0, 2), d.parameter());
         },
         true},
        {"FTDI_WriteParameter",
         [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_WriteParameter(h, 1, NEMLO_PARAMETER_CODE(0, 2), 7); }},
        {"FTDI_ReadCustomParameter",
         [](DeviceHandle h, Destinations& d) { return Nemlo_FTDI_ReadCustomParameter(h, 1, 0, 3, d.run()); }},
        {"FTDI_WriteCustomParameter",
         [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_WriteCustomParameter(h, 1, 0, 3, kSource); }},
        {"FTDI_FlushToFlash", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_FlushToFlash(h, 1); }},
        {"FTDI_RestoreFromFlash", [](DeviceHandle h, Destinations&) { return Nemlo_FTDI_RestoreFromFlash(h, 1); }},
        {"FTDI_CustomCmd",
         [](DeviceHandle h, Destinations& d) {
             return Nemlo_FTDI_CustomCmd(h, kRequest, sizeof kRequest, d.reply(), d.reply_length());
         }},
    };
}

// A refused call: 0 and not one byte written.
struct Refusal {
    const char* what;
    std::function<std::int32_t(DeviceHandle, Destinations&)> call;
};

// Null in each pointer position, run counts whose low byte is 0, codes
// whose count is 0 or above 4: refused before the port is touched.
std::vector<Refusal> serial_refusals() {
    std::vector<Refusal> r = {
        {"HelloCmd null record", [](DeviceHandle h, Destinations&) { return Nemlo_HelloCmd(h, 1, nullptr); }},
        {"Measure null value", [](DeviceHandle h, Destinations&) { return Nemlo_Measure(h, 1, nullptr); }},
        {"GetStreamMeasure null value", [](DeviceHandle h, Destinations&) { return Nemlo_GetStreamMeasure(h, nullptr); }},
        {"ReadParameter null value",
         [](DeviceHandle h, Destinations&) { return Nemlo_ReadParameter(h, 1, NEMLO_PARAMETER_CODE(0, 1), nullptr); }},
        {"ReadCustomParameter null data",
         [](DeviceHandle h, Destinations&) { return Nemlo_ReadCustomParameter(h, 1, 0, 1, nullptr); }},
        {"WriteCustomParameter null data",
         [](DeviceHandle h, Destinations&) { return Nemlo_WriteCustomParameter(h, 1, 0, 1, nullptr); }},
        {"CustomCmd null request",
         [](DeviceHandle h, Destinations& d) { return Nemlo_CustomCmd(h, nullptr, 2, d.reply(), d.reply_length()); }},
        {"CustomCmd null request, length 0xFFFFFFFF",
         [](DeviceHandle h, Destinations& d) {
             return Nemlo_CustomCmd(h, nullptr, 0xFFFFFFFFu, d.reply(), d.reply_length());
         }},
    };
    for (std::int32_t count : {0, 0x100, static_cast<std::int32_t>(0xFFFFFF00u)}) {
        r.push_back({"ReadCustomParameter count with low byte 0",
                     [count](DeviceHandle h, Destinations& d) { return Nemlo_ReadCustomParameter(h, 1, 0, count, d.run()); }});
        r.push_back({"WriteCustomParameter count with low byte 0",
                     [count](DeviceHandle h, Destinations&) { return Nemlo_WriteCustomParameter(h, 1, 0, count, kSource); }});
    }
    for (std::int32_t code : kCodesOutOfRange) {
        r.push_back({"WriteParameter code out of range",
                     [code](DeviceHandle h, Destinations&) { return Nemlo_WriteParameter(h, 1, code, -1); }});
    }
    return r;
}

// A pseudo-terminal whose master plays a silent sensor.
struct Line {
    nemlo::sim::PseudoTerminal pty;

    // Everything the library sent, waiting up to `wait` for `expected` bytes.
    std::vector<std::uint8_t> sent(std::size_t expected = 0, std::chrono::milliseconds wait = 0ms) const {
        std::vector<std::uint8_t> out;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{pty.master_fd(), POLLIN, 0};
            const int timeout = out.size() >= expected ? 0 : static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            if (::poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) return out;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(pty.master_fd(), buffer, sizeof buffer);
            if (n <= 0) return out;
            out.insert(out.end(), buffer, buffer + n);
        }
    }

    // The sensor's bytes, already waiting on the port when the call starts.
    void answer_in_advance(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::write(pty.master_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const auto deadline = Clock::now() + 2s;
        while (pty.slave_input_pending() < bytes.size() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GE(pty.slave_input_pending(), bytes.size());
    }
};

// A live port on one pseudo-terminal and the stale handle of a port opened
// on another and closed again. Nothing in a test opens a file after the
// stale handle is made, so its descriptor is not handed out again.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Nemlo_OpenPort(live_.pty.slave_path().c_str(), 115200, &port_), 1);
        DeviceHandle closed = nullptr;
        ASSERT_EQ(Nemlo_OpenPort(stale_line_.pty.slave_path().c_str(), 115200, &closed), 1);
        ASSERT_EQ(Nemlo_ClosePort(closed), 1);
        stale_ = closed;
    }
    void TearDown() override {
        if (port_ != nullptr) Nemlo_ClosePort(port_);
    }

    Line live_;
    Line stale_line_;
    DeviceHandle port_ = nullptr;
    DeviceHandle stale_ = nullptr;
};

struct NamedHandle {
    const char* name;
    DeviceHandle handle;
};

TEST_F(BadInput, EverySerialExportFailsOnAHandleThatNamesNoPort) {
    const NamedHandle handles[] = {{"all ones", NEMLO_INVALID_HANDLE}, {"0", nullptr}, {"closed", stale_}};
    for (const auto& h : handles) {
        for (const auto& e : serial_exports()) {
            Destinations d;
            const auto start = Clock::now();
            const std::int32_t result = e.call(h.handle, d);
            const auto took = Clock::now() - start;
            SCOPED_TRACE(std::string(e.name) + " on handle " + h.name);
            // Closing is not checked: any handle but all-ones and 0 closes with 1.
            EXPECT_EQ(result, e.is_close && h.handle == stale_ ? 1 : 0);
            if (e.clears_parameter && h.handle != NEMLO_INVALID_HANDLE) {
                // Past the handle and pointer checks the value is cleared
                // first (the serial family passes 0 on to the port).
                EXPECT_EQ(*d.parameter(), 0);
                EXPECT_EQ(d.written_outside({{d.parameter(), sizeof(std::int32_t)}}), "");
            } else {
                EXPECT_EQ(d.written_outside(), "");
            }
            // A port that is not there fails at once, without waiting out a time-out.
            EXPECT_LT(took, 500ms);
        }
    }
    EXPECT_TRUE(live_.sent().empty());
}

TEST_F(BadInput, NullPointersCountsAndCodesAreRefusedBeforeAnyByteIsSent) {
    for (const auto& r : serial_refusals()) {
        for (DeviceHandle h : {port_, stale_, static_cast<DeviceHandle>(nullptr), NEMLO_INVALID_HANDLE}) {
            Destinations d;
            EXPECT_EQ(r.call(h, d), 0) << r.what;
            EXPECT_EQ(d.written_outside(), "") << r.what;
        }
        EXPECT_TRUE(live_.sent().empty()) << r.what;
    }
    EXPECT_TRUE(live_.sent(1, 50ms).empty());
}

// The ParameterCode wrappers refuse a count of 0 or above 4 too; the read
// clears its value first, on every handle that passed its check.
TEST_F(BadInput, ReadParameterClearsItsValueBeforeRefusingACode) {
    for (std::int32_t code : kCodesOutOfRange) {
        for (DeviceHandle h : {port_, stale_, static_cast<DeviceHandle>(nullptr)}) {
            Destinations d;
            EXPECT_EQ(Nemlo_ReadParameter(h, 1, code, d.parameter()), 0) << code;
            EXPECT_EQ(*d.parameter(), 0) << code;
            EXPECT_EQ(d.written_outside({{d.parameter(), sizeof(std::int32_t)}}), "") << code;
        }
        Destinations d;
        EXPECT_EQ(Nemlo_ReadParameter(NEMLO_INVALID_HANDLE, 1, code, d.parameter()), 0);
        EXPECT_TRUE(d.untouched());
    }
    EXPECT_TRUE(live_.sent(1, 50ms).empty());
}

// count 0xFFFFFFFF is a run of 255 (its low byte), not a refusal: on a
// silent sensor the first exchange times out and the buffer stays as it was.
TEST_F(BadInput, AllOnesCountIsARunOf255) {
    Destinations d;
    EXPECT_EQ(Nemlo_ReadCustomParameter(port_, 1, 0, static_cast<std::int32_t>(0xFFFFFFFFu), d.run()), 0);
    EXPECT_TRUE(d.untouched());
    EXPECT_EQ(live_.sent(4, 1s), (std::vector<std::uint8_t>{0x01, 0x82, 0x80, 0x80}));

    // On a closed handle the write of the run's last byte (index 254) fails at once.
    EXPECT_EQ(Nemlo_WriteCustomParameter(stale_, 1, 0, static_cast<std::int32_t>(0xFFFFFFFFu), kSource), 0);
    EXPECT_EQ(Nemlo_ReadCustomParameter(stale_, 1, 0, static_cast<std::int32_t>(0xFFFFFFFFu), d.run()), 0);
    EXPECT_TRUE(d.untouched());
}

// A missing reply buffer or length pointer is not a refusal: the request
// goes out and nothing is read or written.
TEST_F(BadInput, RawCommandWithoutAReplyOnlySends) {
    Destinations d;
    EXPECT_EQ(Nemlo_CustomCmd(port_, kRequest, sizeof kRequest, nullptr, d.reply_length()), 1);
    EXPECT_EQ(Nemlo_CustomCmd(port_, kRequest, sizeof kRequest, d.reply(), nullptr), 1);
    EXPECT_EQ(d.written_outside(), "");
    EXPECT_EQ(live_.sent(4, 1s), (std::vector<std::uint8_t>{0x01, 0x81, 0x01, 0x81}));
}

// Lengths no buffer could hold, on handles where the first port call fails:
// nothing is sent, read or written, and the reply length stays.
TEST_F(BadInput, RawCommandLengthsOfAllOnesOnAPortThatIsNotThere) {
    for (DeviceHandle h : {stale_, static_cast<DeviceHandle>(nullptr), NEMLO_INVALID_HANDLE}) {
        for (std::uint32_t request_length : {0u, 0xFFFFFFFFu}) {
            Destinations d(0xFFFFFFFFu);
            EXPECT_EQ(Nemlo_CustomCmd(h, kRequest, request_length, d.reply(), d.reply_length()), 0);
            EXPECT_EQ(d.written_outside(), "");
        }
    }
}

// The reply length is the caller's buffer: a sensor that says more than
// that leaves the rest waiting; one that says less leaves the rest of the
// buffer alone. Either way nothing lands past the buffer.
TEST_F(BadInput, RawReplyNeverLandsPastItsLength) {
    constexpr std::uint32_t kWanted = Destinations::kReplySize;
    {
        std::vector<std::uint8_t> answer(kWanted + 4);
        for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(0x30 + i);
        live_.answer_in_advance(answer);
        Destinations d(kWanted);
        ASSERT_EQ(Nemlo_CustomCmd(port_, kRequest, sizeof kRequest, d.reply(), d.reply_length()), 1);
        EXPECT_EQ(*d.reply_length(), kWanted);
        EXPECT_EQ(std::memcmp(d.reply(), answer.data(), kWanted), 0);
        EXPECT_EQ(d.written_outside({{d.reply(), kWanted}}), "");
        // The four bytes over are the next call's, read ahead of anything else.
        Destinations next(4);
        ASSERT_EQ(Nemlo_CustomCmd(port_, kRequest, 0, next.reply(), next.reply_length()), 1);
        EXPECT_EQ(*next.reply_length(), 4u);
        EXPECT_EQ(std::memcmp(next.reply(), answer.data() + kWanted, 4), 0);
        EXPECT_EQ(next.written_outside({{next.reply(), 4}}), "");
    }
    {
        // A 4-byte answer to a caller ready for 16: the count received is
        // stored, the other 12 bytes stay as they were.
        const std::vector<std::uint8_t> answer = {0x81, 0x82, 0x83, 0x84};
        live_.answer_in_advance(answer);
        Destinations d(kWanted);
        ASSERT_EQ(Nemlo_CustomCmd(port_, kRequest, sizeof kRequest, d.reply(), d.reply_length()), 1);
        EXPECT_EQ(*d.reply_length(), 4u);
        EXPECT_EQ(std::memcmp(d.reply(), answer.data(), answer.size()), 0);
        EXPECT_EQ(d.written_outside({{d.reply(), answer.size()}, {d.reply_length(), sizeof(std::uint32_t)}}), "");
    }
    EXPECT_EQ(live_.sent(4, 1s), (std::vector<std::uint8_t>{0x01, 0x81, 0x01, 0x81}));
}

TEST(BadInputOpen, OpenPortRefusesNullArgumentsAndMissingPorts) {
    Line line;
    const std::string path = line.pty.slave_path();
    struct Case {
        const char* what;
        const char* name;
        bool null_handle;
    } cases[] = {
        {"null name", nullptr, false},
        {"null handle", path.c_str(), true},
        {"both null", nullptr, true},
        {"empty name", "", false},
        {"no such port", "/dev/nemlo-no-such-port", false},
    };
    for (const auto& c : cases) {
        for (std::uint32_t baud : {115200u, 0u, 0xFFFFFFFFu}) {
            Destinations d;
            EXPECT_EQ(Nemlo_OpenPort(c.name, baud, c.null_handle ? nullptr : d.handle()), 0) << c.what;
            EXPECT_EQ(d.written_outside(), "") << c.what;
        }
    }
    // The refused open with a good name left the port closed: the
    // exclusive open still succeeds.
    DeviceHandle h = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(path.c_str(), 115200, &h), 1);
    EXPECT_EQ(Nemlo_ClosePort(h), 1);
}

// A rate the driver rejects still leaves an open port: the open only fails
// when the port cannot be opened or read.
TEST(BadInputOpen, OddRatesStillOpen) {
    for (std::uint32_t baud : {0u, 1u, 0xFFFFFFFFu}) {
        Line line;
        Destinations d;
        ASSERT_EQ(Nemlo_OpenPort(line.pty.slave_path().c_str(), baud, d.handle()), 1) << baud;
        EXPECT_EQ(d.written_outside({{d.handle(), sizeof(DeviceHandle)}}), "");
        EXPECT_NE(*d.handle(), nullptr);
        EXPECT_NE(*d.handle(), NEMLO_INVALID_HANDLE);
        EXPECT_EQ(Nemlo_ClosePort(*d.handle()), 1);
    }
}

// The vendor's library is not on this test's library path. On Linux the USB
// family then drives bridges through the kernel's driver, whose handles name
// descriptors as the serial ones do: bad input fails as it does there, and
// where a backend is documented to answer it does (closing is not checked,
// so any handle but all-ones and 0 closes with 1; the parameter read clears
// its value once past its handle and pointer checks). Elsewhere there is no
// backend at all and every FTDI export returns 0, touching nothing.
#if defined(__linux__)
constexpr bool kKernelDriver = true;
#else
constexpr bool kKernelDriver = false;
#endif

class BadInputUsb : public BadInput {
protected:
    void SetUp() override {
        if (void* vendor = ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL); vendor != nullptr) {
            ::dlclose(vendor);
            GTEST_SKIP() << "a D2XX library is on the library path";
        }
        BadInput::SetUp();
    }

    const bool backend_ = kKernelDriver;
};

TEST_F(BadInputUsb, EveryFtdiExportFailsOnAHandleThatNamesNoBridge) {
    // 0xFFFFFFFF is the vendor's "no device" on Linux and macOS, not a handle.
    const NamedHandle handles[] = {{"all ones", NEMLO_INVALID_HANDLE},
                                   {"0", nullptr},
                                   {"closed", stale_},
                                   {"0xFFFFFFFF", handle_of(0xFFFFFFFFu)}};
    for (const auto& h : handles) {
        // The USB family refuses 0 (its raw command passes it on, to fail).
        const bool passes_checks = h.handle != NEMLO_INVALID_HANDLE && h.handle != nullptr;
        for (const auto& e : ftdi_exports()) {
            Destinations d;
            const auto start = Clock::now();
            const std::int32_t result = e.call(h.handle, d);
            const auto took = Clock::now() - start;
            SCOPED_TRACE(std::string(e.name) + " on handle " + h.name);
            EXPECT_EQ(result, e.is_close && passes_checks && backend_ ? 1 : 0);
            if (e.clears_parameter && passes_checks && backend_) {
                EXPECT_EQ(*d.parameter(), 0);
                EXPECT_EQ(d.written_outside({{d.parameter(), sizeof(std::int32_t)}}), "");
            } else {
                EXPECT_EQ(d.written_outside(), "");
            }
            EXPECT_LT(took, 500ms);
        }
    }
}

TEST_F(BadInputUsb, NullPointersCountsAndCodesAreRefused) {
    const std::int32_t all_ones = static_cast<std::int32_t>(0xFFFFFFFFu);
    std::vector<Refusal> calls = {
        {"HelloCmd null", [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_HelloCmd(x, 1, nullptr); }},
        {"Measure null", [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_Measure(x, 1, nullptr); }},
        {"GetStreamMeasure null", [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_GetStreamMeasure(x, nullptr); }},
        {"ReadParameter null",
         [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_ReadParameter(x, 1, NEMLO_PARAMETER_CODE(0, 1), nullptr); }},
        {"ReadCustomParameter null",
         [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_ReadCustomParameter(x, 1, 0, 1, nullptr); }},
        {"WriteCustomParameter null",
         [](DeviceHandle x, Destinations&) { return Nemlo_FTDI_WriteCustomParameter(x, 1, 0, 1, nullptr); }},
        {"CustomCmd null request",
         [](DeviceHandle x, Destinations& d) { return Nemlo_FTDI_CustomCmd(x, nullptr, 2, d.reply(), d.reply_length()); }},
        {"CustomCmd null request, length 0xFFFFFFFF",
         [](DeviceHandle x, Destinations& d) {
             return Nemlo_FTDI_CustomCmd(x, nullptr, 0xFFFFFFFFu, d.reply(), d.reply_length());
         }},
    };
    for (std::int32_t code : kCodesOutOfRange) {
        calls.push_back({"WriteParameter code out of range",
                         [code](DeviceHandle x, Destinations&) { return Nemlo_FTDI_WriteParameter(x, 1, code, 1); }});
    }
    // count 0xFFFFFFFF is a run of 255 that fails on the port, not a refusal.
    for (std::int32_t count : {0, 0x100, static_cast<std::int32_t>(0xFFFFFF00u), all_ones}) {
        calls.push_back({"ReadCustomParameter count",
                         [count](DeviceHandle x, Destinations& d) { return Nemlo_FTDI_ReadCustomParameter(x, 1, 0, count, d.run()); }});
        calls.push_back({"WriteCustomParameter count",
                         [count](DeviceHandle x, Destinations&) { return Nemlo_FTDI_WriteCustomParameter(x, 1, 0, count, kSource); }});
    }
    for (DeviceHandle h : {stale_, handle_of(0xFFFFFFFFu)}) {
        for (const auto& c : calls) {
            Destinations d;
            EXPECT_EQ(c.call(h, d), 0) << c.what;
            EXPECT_EQ(d.written_outside(), "") << c.what;
        }
        for (std::int32_t code : kCodesOutOfRange) {
            Destinations d;
            EXPECT_EQ(Nemlo_FTDI_ReadParameter(h, 1, code, d.parameter()), 0) << code;
            if (backend_) {
                EXPECT_EQ(*d.parameter(), 0) << code;
            }
            EXPECT_EQ(d.written_outside({{d.parameter(), backend_ ? sizeof(std::int32_t) : 0}}), "") << code;
        }
    }
}

TEST_F(BadInputUsb, OpenPortFindsNoBridgeAndStoresNothing) {
    for (const char* description : {static_cast<const char*>(nullptr), "", "Nemlo USB"}) {
        for (bool null_handle : {false, true}) {
            for (std::uint32_t baud : {115200u, 0u, 0xFFFFFFFFu}) {
                Destinations d;
                EXPECT_EQ(Nemlo_FTDI_OpenPort(description, baud, null_handle ? nullptr : d.handle()), 0);
                EXPECT_EQ(d.written_outside(), "");
            }
        }
    }
}

}  // namespace
