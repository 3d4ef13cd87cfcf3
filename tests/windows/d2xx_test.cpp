// The USB family through Nemlo.dll and the D2XX double, built as ftd2xx.dll
// and placed beside this program: the application's folder, where
// Nemlo.dll looks for the vendor's library. The double's bridge
// "Nemlo Sensor USB A" is the COM port named in NEMLO_TEST_PORT, a
// pseudo-terminal served by nemlo-sim (address 1, the settings below, set
// in CMakeLists.txt).
//
// This program does not import ftd2xx.dll. Nemlo.dll alone loads it, and the
// double's control functions are taken from that loaded module, so the tests
// read the records of the very instance the library talks to.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Nemlo.h"
#include "ftd2xx_double.h"

namespace {

constexpr const char* kDescription = "Nemlo Sensor USB A";
constexpr std::int32_t kAddress = 1;
constexpr std::uint16_t kValue = 4660;  // 0x1234, --value
// --hello A1B2C3D4E5F60718
constexpr HelloRecord kHello = {0xA1, 0xB2, 0xD4C3, 0xF6E5, 0x1807};
constexpr std::uint32_t kBaud = 115200;

using Bytes = std::vector<std::uint8_t>;
using Trace = std::vector<std::string>;

// Taken before main, when only the modules this program imports are loaded.
const bool g_double_loaded_at_start = ::GetModuleHandleW(L"ftd2xx.dll") != nullptr;

std::wstring module_path(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Through void (*)(), the one function type any other converts to quietly.
template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

struct DoubleApi {
    HMODULE module = nullptr;
    decltype(&ftdouble_reset) reset = nullptr;
    decltype(&ftdouble_add_device) add_device = nullptr;
    decltype(&ftdouble_call_count) call_count = nullptr;
    decltype(&ftdouble_get_call) get_call = nullptr;
    decltype(&ftdouble_open_handles) open_handles = nullptr;
    decltype(&FT_W32_GetCommState) get_comm_state = nullptr;

    bool complete() const {
        return reset != nullptr && add_device != nullptr && call_count != nullptr && get_call != nullptr &&
               open_handles != nullptr && get_comm_state != nullptr;
    }
};

// The first USB call that passes its own checks makes Nemlo.dll load the
// vendor's library.
const DoubleApi& the_double() {
    static const DoubleApi api = [] {
        // A refused call loads nothing; an open that passes its checks loads
        // the vendor's library, and with no device registered finds none.
        EXPECT_EQ(Nemlo_FTDI_ClosePort(nullptr), 0);
        EXPECT_EQ(::GetModuleHandleW(L"ftd2xx.dll"), nullptr) << "a refused call loaded ftd2xx.dll";
        DeviceHandle none = nullptr;
        EXPECT_EQ(Nemlo_FTDI_OpenPort("no such bridge", 9600, &none), 0);
        DoubleApi a;
        a.module = ::GetModuleHandleW(L"ftd2xx.dll");
        if (a.module == nullptr) return a;
        a.reset = resolve<decltype(a.reset)>(a.module, "ftdouble_reset");
        a.add_device = resolve<decltype(a.add_device)>(a.module, "ftdouble_add_device");
        a.call_count = resolve<decltype(a.call_count)>(a.module, "ftdouble_call_count");
        a.get_call = resolve<decltype(a.get_call)>(a.module, "ftdouble_get_call");
        a.open_handles = resolve<decltype(a.open_handles)>(a.module, "ftdouble_open_handles");
        a.get_comm_state = resolve<decltype(a.get_comm_state)>(a.module, "FT_W32_GetCommState");
        return a;
    }();
    return api;
}

std::string port_name() {
    const char* name = std::getenv("NEMLO_TEST_PORT");
    return name != nullptr ? name : "";
}

// One line per vendor call ("PurgeComm 3", "WriteFile 01", "ReadFile 16"),
// so a whole exchange compares as one list.
std::string describe(const FtDoubleCall& call) {
    const std::string name = std::strncmp(call.function, "FT_W32_", 7) == 0 ? call.function + 7 : call.function;
    char args[160] = "";
    if (name == "CreateFile") {
        std::snprintf(args, sizeof args, " '%s' %x %x %x %x", call.name, call.access, call.share, call.creation,
                      call.flags);
    } else if (name == "SetCommTimeouts") {
        const nemlo::CommTimeouts& t = call.timeouts;
        std::snprintf(args, sizeof args, " %u %u %u %u %u", t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                      t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    } else if (name == "SetupComm") {
        std::snprintf(args, sizeof args, " %u %u", call.in_queue, call.out_queue);
    } else if (name == "PurgeComm") {
        std::snprintf(args, sizeof args, " %u", call.purge_flags);
    } else if (name == "SetCommMask") {
        std::snprintf(args, sizeof args, " %u", call.event_mask);
    } else if (name == "ReadFile") {
        std::snprintf(args, sizeof args, " %u", call.requested);
    } else if (name == "WriteFile") {
        for (std::uint32_t i = 0; i < call.data_length && i < sizeof call.data; ++i) {
            std::snprintf(args + 3 * i, 4, " %02x", call.data[i]);
        }
    }
    return name + args + (call.result != 0 ? "" : " FAILED");
}

const Trace kOpenTrace = {
    "CreateFile 'Nemlo Sensor USB A' c0000000 0 3 82",
    "GetCommState",
    "SetCommState",
    "SetCommTimeouts 100 100 800 0 0",
    "SetupComm 1024 1024",
    "PurgeComm 3",
    "SetCommMask 5",
};

// Every operation starts with a purge that keeps buffered bytes...
const Trace kStart = {"PurgeComm 3"};

// ...and so does every request frame, sent one byte per write.
Trace frame(const Bytes& request) {
    Trace t = {"PurgeComm 3"};
    char line[16];
    for (const std::uint8_t b : request) {
        std::snprintf(line, sizeof line, "WriteFile %02x", b);
        t.push_back(line);
    }
    return t;
}

Trace operator+(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Through snprintf, as above: "ReadFile " + std::to_string(n) trips GCC 12's
// false -Wrestrict at -O3 on 32-bit targets.
Trace read_of(std::uint32_t n) {
    char line[24];
    std::snprintf(line, sizeof line, "ReadFile %u", static_cast<unsigned>(n));
    return {line};
}

class D2xx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(the_double().complete()) << "Nemlo.dll did not load the double as ftd2xx.dll";
        api().reset();
        const std::string port = port_name();
        ASSERT_FALSE(port.empty()) << "NEMLO_TEST_PORT is not set";
        ASSERT_EQ(api().add_device(kDescription, port.c_str()), 1);
    }
    void TearDown() override {
        // Closes what a failed test left open, so the next one opens the port.
        if (the_double().complete()) api().reset();
    }

    static const DoubleApi& api() { return the_double(); }

    // Opens the bridge; later records start after the open.
    DeviceHandle open_bridge() {
        DeviceHandle h = nullptr;
        const std::size_t before = api().call_count();
        EXPECT_EQ(Nemlo_FTDI_OpenPort(kDescription, kBaud, &h), 1) << [&] {
            std::string lines;
            FtDoubleCall call;
            for (std::size_t i = before; api().get_call(i, &call) != 0; ++i) lines += describe(call) + "\n";
            return lines;
        }();
        mark();
        return h;
    }
    void mark() { mark_ = api().call_count(); }

    std::vector<FtDoubleCall> calls() const {
        std::vector<FtDoubleCall> all;
        FtDoubleCall call;
        for (std::size_t i = mark_; api().get_call(i, &call) != 0; ++i) all.push_back(call);
        return all;
    }
    Trace trace() const {
        Trace lines;
        for (const FtDoubleCall& call : calls()) lines.push_back(describe(call));
        return lines;
    }

    std::size_t mark_ = 0;
};

// ---- Loading -----------------------------------------------------------

TEST(D2xxLoader, NemloLoadsTheDoubleFromTheProgramsFolder) {
    EXPECT_FALSE(g_double_loaded_at_start) << "ftd2xx.dll was loaded before any USB call";
    const DoubleApi& api = the_double();
    ASSERT_NE(api.module, nullptr) << "no ftd2xx.dll loaded after a USB call";
    const std::wstring program = module_path(nullptr);
    const std::wstring loaded = module_path(api.module);
    EXPECT_EQ(::CompareStringOrdinal(folder_of(loaded).c_str(), -1, folder_of(program).c_str(), -1, TRUE), CSTR_EQUAL)
        << narrow(loaded) << " is not beside " << narrow(program);
    EXPECT_TRUE(api.complete()) << "the loaded ftd2xx.dll is not the double";
}

// ---- Opening and closing ---------------------------------------------------

TEST_F(D2xx, OpenByDescriptionConfiguresTheBridgeInOrder) {
    DeviceHandle h = nullptr;
    ASSERT_EQ(Nemlo_FTDI_OpenPort(kDescription, kBaud, &h), 1);
    EXPECT_EQ(trace(), kOpenTrace);

    const std::vector<FtDoubleCall> c = calls();
    ASSERT_EQ(c.size(), kOpenTrace.size());
    // What the vendor's open returned is what the caller got, and every
    // configuration step used it.
    EXPECT_EQ(c[0].handle, h);
    EXPECT_TRUE(c[0].security_null);
    EXPECT_TRUE(c[0].template_null);
    for (std::size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].handle, h) << describe(c[i]);

    const nemlo::Dcb& applied = c[2].dcb;
    EXPECT_EQ(applied.DCBlength, 28u);
    EXPECT_EQ(applied.BaudRate, kBaud);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, nemlo::kEvenParity);
    EXPECT_EQ(applied.StopBits, nemlo::kOneStopBit);
    // Binary on; parity check, flow control, DTR and RTS all off.
    EXPECT_EQ(applied.flags & 0x7FFFu, nemlo::dcb_flag::kBinary);
    EXPECT_EQ(api().open_handles(), 1u);

    // The record went on to Wine's serial driver: the COM port reads back
    // the line the bridge was given, and the parity as the double keeps it
    // (a pseudo-terminal has none). DTR and RTS do not read back: a
    // pseudo-terminal has no modem lines, and Wine then reports both as
    // enabled whatever was set.
    nemlo::Dcb line{};
    line.DCBlength = sizeof line;
    ASSERT_EQ(api().get_comm_state(h, &line), 1);
    EXPECT_EQ(line.BaudRate, kBaud);
    EXPECT_EQ(line.ByteSize, 8);
    EXPECT_EQ(line.Parity, nemlo::kEvenParity);
    EXPECT_EQ(line.StopBits, nemlo::kOneStopBit);
    EXPECT_EQ(line.flags & (nemlo::dcb_flag::kOutxCtsFlow | nemlo::dcb_flag::kOutxDsrFlow | nemlo::dcb_flag::kOutX |
                            nemlo::dcb_flag::kInX),
              0u);

    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

TEST_F(D2xx, DescriptionMatchingNoBridgeOpensNothing) {
    for (const char* description : {"Nemlo Sensor USB B", "Nemlo Sensor", "nemlo sensor usb a", ""}) {
        SCOPED_TRACE(description);
        mark();
        const DeviceHandle sentinel = reinterpret_cast<DeviceHandle>(std::uintptr_t{0x5151});
        DeviceHandle h = sentinel;
        EXPECT_EQ(Nemlo_FTDI_OpenPort(description, kBaud, &h), 0);
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(trace(), (Trace{"CreateFile '" + std::string(description) + "' c0000000 0 3 82 FAILED"}));
    }
    EXPECT_EQ(api().open_handles(), 0u);
}

TEST_F(D2xx, CloseHandsTheHandleToTheVendorOnce) {
    const DeviceHandle h = open_bridge();
    ASSERT_EQ(Nemlo_FTDI_ClosePort(h), 1);
    ASSERT_EQ(trace(), (Trace{"CloseHandle"}));
    EXPECT_EQ(calls()[0].handle, h);
    EXPECT_EQ(api().open_handles(), 0u);

    // The closed handle is stale: the vendor refuses it, nothing is stored.
    mark();
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(h, kAddress, &record), 0);
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_EQ(record.word2, 0xEEEE);

    // Neither 0 nor the all-ones value reaches the vendor.
    mark();
    EXPECT_EQ(Nemlo_FTDI_ClosePort(nullptr), 0);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(NEMLO_INVALID_HANDLE), 0);
    EXPECT_TRUE(trace().empty());

    // Really closed: the bridge opens again.
    const DeviceHandle again = open_bridge();
    EXPECT_EQ(Nemlo_FTDI_ClosePort(again), 1);
}

// ---- The operations over the COM port -----------------------------------

TEST_F(D2xx, HelloFillsTheRecord) {
    const DeviceHandle h = open_bridge();
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(Nemlo_FTDI_HelloCmd(h, kAddress, &record), 1);
    EXPECT_EQ(std::memcmp(&record, &kHello, sizeof record), 0);
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x81}) + read_of(16));
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

TEST_F(D2xx, MeasureReadsWithTheBridgesTimeouts) {
    const DeviceHandle h = open_bridge();
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_FTDI_Measure(h, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x86}) + read_of(4));
    const FtDoubleCall read = calls().back();
    EXPECT_EQ(read.count, 4u);
    EXPECT_EQ(read.timeouts.ReadIntervalTimeout, 100u);
    EXPECT_EQ(read.timeouts.ReadTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(read.timeouts.ReadTotalTimeoutConstant, 800u);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

TEST_F(D2xx, ParameterRunWriteThenReadBack) {
    const DeviceHandle h = open_bridge();
    const std::uint8_t written[3] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(Nemlo_FTDI_WriteCustomParameter(h, kAddress, 0x10, 3, written), 1);
    // One frame per cell, last cell first: index then value as nibble
    // bytes, low nibble first. Nothing is read back.
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x83, 0x82, 0x81, 0x83, 0x8C}) +
                           frame({0x01, 0x83, 0x81, 0x81, 0x82, 0x8B}) + frame({0x01, 0x83, 0x80, 0x81, 0x81, 0x8A}));

    mark();
    std::uint8_t cells[3] = {};
    ASSERT_EQ(Nemlo_FTDI_ReadCustomParameter(h, kAddress, 0x10, 3, cells), 1);
    EXPECT_EQ(Bytes(cells, cells + 3), Bytes(written, written + 3));
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x82, 0x80, 0x81}) + read_of(2) + frame({0x01, 0x82, 0x81, 0x81}) +
                           read_of(2) + frame({0x01, 0x82, 0x82, 0x81}) + read_of(2));

    // The ParameterCode wrappers over the same cells.
    std::int32_t value = 0;
    ASSERT_EQ(Nemlo_FTDI_ReadParameter(h, kAddress, NEMLO_PARAMETER_CODE(0x11, 2), &value), 1);
    EXPECT_EQ(value, 0xC3B2);
    ASSERT_EQ(Nemlo_FTDI_WriteParameter(h, kAddress, NEMLO_PARAMETER_CODE(0x10, 4), 0x44332211), 1);
    ASSERT_EQ(Nemlo_FTDI_ReadParameter(h, kAddress, NEMLO_PARAMETER_CODE(0x10, 4), &value), 1);
    EXPECT_EQ(value, 0x44332211);

    // Counts 0 and 5 are refused before anything reaches the vendor.
    mark();
    for (const std::int32_t code : {NEMLO_PARAMETER_CODE(0x10, 0), NEMLO_PARAMETER_CODE(0x10, 5)}) {
        value = 99;
        EXPECT_EQ(Nemlo_FTDI_ReadParameter(h, kAddress, code, &value), 0) << code;
        EXPECT_EQ(value, 0) << code;
        EXPECT_EQ(Nemlo_FTDI_WriteParameter(h, kAddress, code, 0x55), 0) << code;
    }
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

TEST_F(D2xx, FlashSaveThenRestoreBringsBackTheSavedCell) {
    const DeviceHandle h = open_bridge();
    const std::int32_t code = NEMLO_PARAMETER_CODE(0x30, 1);
    ASSERT_EQ(Nemlo_FTDI_WriteParameter(h, kAddress, code, 0x5A), 1);

    mark();
    ASSERT_EQ(Nemlo_FTDI_FlushToFlash(h, kAddress), 1);
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x84, 0x8A, 0x8A}) + read_of(2));

    ASSERT_EQ(Nemlo_FTDI_WriteParameter(h, kAddress, code, 0xA5), 1);
    mark();
    ASSERT_EQ(Nemlo_FTDI_RestoreFromFlash(h, kAddress), 1);
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x84, 0x89, 0x86}) + read_of(2));

    std::int32_t value = 0;
    ASSERT_EQ(Nemlo_FTDI_ReadParameter(h, kAddress, code, &value), 1);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

TEST_F(D2xx, RawCommandShortReplyFailsWithTheBytesThatCame) {
    const DeviceHandle h = open_bridge();
    const std::uint8_t measure[2] = {kAddress, 0x86};
    // 0x1234 as nibble bytes, least significant first.
    const Bytes reply_bytes = {0x84, 0x83, 0x82, 0x81};

    // Exactly the reply's length: success.
    std::uint8_t reply[8];
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t length = 4;
    ASSERT_EQ(Nemlo_FTDI_CustomCmd(h, measure, 2, reply, &length), 1);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(reply, reply + 4), reply_bytes);
    EXPECT_EQ(trace(), kStart + frame({0x01, 0x86}) + read_of(4));

    // More asked for than comes: 0, the four bytes in the buffer, the rest
    // and the length as they were.
    mark();
    std::memset(reply, 0xEE, sizeof reply);
    length = 8;
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(h, measure, 2, reply, &length), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(Bytes(reply, reply + 4), reply_bytes);
    EXPECT_EQ(Bytes(reply + 4, reply + 8), Bytes(4, 0xEE));
    const std::vector<FtDoubleCall> c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(describe(c.back()), "ReadFile 8");
    EXPECT_EQ(c.back().count, 4u);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

// ---- Handles -------------------------------------------------------------

struct HandleOp {
    const char* name;
    std::function<std::int32_t(DeviceHandle)> run;
};

TEST_F(D2xx, HandleZeroIsRefusedBeforeTheVendor) {
    const DeviceHandle h = open_bridge();
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    std::uint16_t value = 0xBEEF;
    std::uint8_t cells[2] = {0xEE, 0xEE};
    const HandleOp ops[] = {
        {"ClosePort", [](DeviceHandle x) { return Nemlo_FTDI_ClosePort(x); }},
        {"HelloCmd", [&](DeviceHandle x) { return Nemlo_FTDI_HelloCmd(x, kAddress, &record); }},
        {"Measure", [&](DeviceHandle x) { return Nemlo_FTDI_Measure(x, kAddress, &value); }},
        {"LockResult", [](DeviceHandle x) { return Nemlo_FTDI_LockResult(x, kAddress); }},
        {"StartStream", [](DeviceHandle x) { return Nemlo_FTDI_StartStream(x, kAddress); }},
        {"StopStream", [](DeviceHandle x) { return Nemlo_FTDI_StopStream(x, kAddress); }},
        {"GetStreamMeasure", [&](DeviceHandle x) { return Nemlo_FTDI_GetStreamMeasure(x, &value); }},
        {"ReadCustomParameter",
         [&](DeviceHandle x) { return Nemlo_FTDI_ReadCustomParameter(x, kAddress, 0, 2, cells); }},
        {"WriteCustomParameter",
         [&](DeviceHandle x) { return Nemlo_FTDI_WriteCustomParameter(x, kAddress, 0, 2, cells); }},
        {"ReadParameter",
         [](DeviceHandle x) {
             std::int32_t v = 0;
             return Nemlo_FTDI_ReadParameter(x, kAddress, NEMLO_PARAMETER_CODE(0, 2), &v);
         }},
        {"WriteParameter",
         [](DeviceHandle x) { return Nemlo_FTDI_WriteParameter(x, kAddress, NEMLO_PARAMETER_CODE(0, 2), 7); }},
        {"FlushToFlash", [](DeviceHandle x) { return Nemlo_FTDI_FlushToFlash(x, kAddress); }},
        {"RestoreFromFlash", [](DeviceHandle x) { return Nemlo_FTDI_RestoreFromFlash(x, kAddress); }},
    };
    for (const DeviceHandle bad : {DeviceHandle{nullptr}, NEMLO_INVALID_HANDLE}) {
        for (const HandleOp& op : ops) {
            EXPECT_EQ(op.run(bad), 0) << op.name << (bad == nullptr ? " with 0" : " with all-ones");
        }
    }
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(cells[0], 0xEE);

    // The raw command alone hands 0 on: the vendor refuses both purges and
    // the first byte, and nothing reaches the sensor or the buffer.
    const std::uint8_t hello[2] = {kAddress, 0x81};
    std::uint8_t reply[16];
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t length = 16;
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(nullptr, hello, 2, reply, &length), 0);
    EXPECT_EQ(trace(), (Trace{"PurgeComm 3 FAILED", "PurgeComm 3 FAILED", "WriteFile 01 FAILED"}));
    for (const FtDoubleCall& c : calls()) EXPECT_EQ(c.handle, nullptr);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(reply[0], 0xEE);
    mark();
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(NEMLO_INVALID_HANDLE, hello, 2, reply, &length), 0);
    EXPECT_TRUE(trace().empty());

    // The bridge itself is still fine.
    ASSERT_EQ(Nemlo_FTDI_HelloCmd(h, kAddress, &record), 1);
    EXPECT_EQ(std::memcmp(&record, &kHello, sizeof record), 0);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
}

}  // namespace
