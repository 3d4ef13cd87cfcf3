// The D2XX double and the USB backend over it: that the library's own
// loading lands in the double the tests control, that D2xxPort hands every
// call through unchanged, and that the double behaves as the vendor's
// library does where the link depends on it.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "double_trace.h"
#include "ftd2xx_double.h"
#include "port/d2xx/d2xx_port.h"
#include "port/port.h"
#include "sensor_server.h"
#include "support/trace.h"

namespace nemlo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDescription = "Nemlo Sensor USB A";
// The double finds a bridge by name only when this flag is set. The combined value is the 82 (hex)
// that ends the CreateFile line in the trace below.
constexpr std::uint32_t kByDescription = d2xx::kOpenByDescription | kAttributeNormal;

Handle failed_open() { return d2xx::failed_open(); }

// The difference is taken unsigned and cast before the division, which drops the fraction:
// 199'999'999 ns gives 199. Bounds written against this must allow for that lost millisecond.
std::int64_t elapsed_ms(std::uint64_t start_ns, std::uint64_t end_ns) {
    return static_cast<std::int64_t>(end_ns - start_ns) / 1'000'000;
}

// Identity is proved in three steps: the loaded object is the linked one, the resolved pointers
// are the test's own functions, and a call made through usb_port() shows up in the double's count.
TEST(UsbLoading, LibraryLoadLandsInTheLinkedDouble) {
    // The double is linked in, so it is loaded at start-up; the library's
    // dlopen("libftd2xx.so") must reuse that object, not load a second copy
    // whose records the test would never see.
    void* loaded = ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD never loads anything. It yields a handle only for an object already in the
    // process, so null here would mean that this soname does not name the linked double.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(::dlsym(loaded, "ftdouble_reset"), reinterpret_cast<void*>(&ftdouble_reset));

    d2xx::Functions f{};
    ASSERT_TRUE(d2xx::resolve_functions(loaded, f));
    EXPECT_EQ(f.create_file, &FT_W32_CreateFile);
    EXPECT_EQ(f.close_handle, &FT_W32_CloseHandle);
    EXPECT_EQ(f.read_file, &FT_W32_ReadFile);
    EXPECT_EQ(f.write_file, &FT_W32_WriteFile);
    EXPECT_EQ(f.get_comm_state, &FT_W32_GetCommState);
    EXPECT_EQ(f.set_comm_state, &FT_W32_SetCommState);
    EXPECT_EQ(f.set_comm_timeouts, &FT_W32_SetCommTimeouts);
    EXPECT_EQ(f.setup_comm, &FT_W32_SetupComm);
    EXPECT_EQ(f.purge_comm, &FT_W32_PurgeComm);
    EXPECT_EQ(f.set_comm_mask, &FT_W32_SetCommMask);
    ::dlclose(loaded);

    // Resetting first makes the count below exact. The purge is sent on a null handle, and its
    // result is ignored because the call only has to be recorded, not to succeed.
    ftdouble_reset();
    Port* port = usb_port();
    ASSERT_NE(port, nullptr);
    (void)port->purge(nullptr, 3);
    // Exactly one also shows that usb_port() itself makes no recorded call.
    ASSERT_EQ(ftdouble_call_count(), 1u);
}

TEST(UsbLoading, ConcurrentFirstCallsAllGetTheOneBackend) {
    std::vector<Port*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector that is never resized, so no lock is needed. The
    // slots are read only after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = usb_port(); });
    for (std::thread& t : threads) t.join();
    // Without this check, eight null answers would compare equal and pass.
    ASSERT_NE(seen[0], nullptr);
    for (Port* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(usb_port(), seen[0]);
}

// Puts a simulated sensor behind the double under kDescription and reaches it through the backend
// that usb_port() picks. The double's records, devices and scripted faults are shared by the whole
// process, so they are cleared on both sides of each test.
class DoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the device is added, since it forgets registered devices as
        // well as records. A fatal failure in SetUp makes gtest skip the test body.
        ftdouble_reset();
        server_ = std::make_unique<sim::SensorServer>();
        ASSERT_EQ(ftdouble_add_device(kDescription, server_->path().c_str()), 1);
        port_ = usb_port();
        ASSERT_NE(port_, nullptr);
    }
    // Runs before the members are destroyed, so the double lets go of the serial port while the
    // simulated sensor still exists.
    void TearDown() override { ftdouble_reset(); }

    // Opens through the backend, with the link's request.
    Handle open_device() {
        const Handle h = port_->open({kDescription, kGenericReadWrite, 0, kOpenExisting, kByDescription});
        // An ASSERT cannot be used in a function that returns a value. After a failure here the
        // test carries on with the failure handle.
        EXPECT_NE(h, failed_open());
        return h;
    }

    std::unique_ptr<sim::SensorServer> server_;
    // Borrowed from usb_port(); the fixture never frees it.
    Port* port_ = nullptr;
};

// All four numbers differ from those of the link's normal open (c0000000, 0, 3 and 82 in hex), so
// a backend that filled in its own values would be caught. 0x11 lacks the 0x02 bit that asks for a
// search by description.
TEST_F(DoubleTest, OpenPassesTheRequestThroughAndItsResultBackUnchanged) {
    // Without the open-by-description flag the double finds nothing, and
    // its Linux failure value reaches the caller as it is: telling it from
    // a handle is the link's business.
    const Handle h = port_->open({kDescription, 0x40000000u, 7, 2, 0x11});
    EXPECT_EQ(h, failed_open());

    const std::vector<FtDoubleCall> calls = double_calls();
    // A refused open is recorded too, which is what lets the arguments be checked after the
    // failure.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(calls[0].name, kDescription);
    EXPECT_EQ(calls[0].access, 0x40000000u);
    EXPECT_EQ(calls[0].share, 7u);
    EXPECT_EQ(calls[0].creation, 2u);
    EXPECT_EQ(calls[0].flags, 0x11u);
    // The port's request has no field for these two pointers, so the backend must supply null for
    // both.
    EXPECT_TRUE(calls[0].security_null);
    EXPECT_TRUE(calls[0].template_null);
}

// Walks through the port's operations in one session, then compares the full list of vendor calls.
// An extra, missing or reordered call in the backend breaks the comparison.
TEST_F(DoubleTest, EveryRoleIsOneVendorCallOnTheSameHandle) {
    const Handle h = open_device();
    Dcb dcb{};
    ASSERT_TRUE(port_->get_state(h, dcb));
    dcb.BaudRate = 57600;
    // An unusual value in a field the link has no need to change, to show that the record travels
    // whole and not just its baud rate.
    dcb.XonLim = 0x1234;
    ASSERT_TRUE(port_->set_state(h, dcb));
    ASSERT_TRUE(port_->set_timeouts(h, {1, 2, 300, 4, 5}));
    ASSERT_TRUE(port_->setup_queues(h, 64, 128));
    ASSERT_TRUE(port_->purge(h, 3));
    ASSERT_TRUE(port_->set_event_mask(h, 5));
    const std::uint8_t hello[] = {0x01, 0x81};
    // Starting from 99 proves that the backend stored the count. Zero could have been left over.
    std::uint32_t written = 99;
    ASSERT_TRUE(port_->write(h, hello, 2, written));
    EXPECT_EQ(written, 2u);
    // Waits until the sensor has sent the whole 16-byte reply, so that the read below does not
    // race with it.
    ASSERT_TRUE(server_->wait_for_sent(16, 2s));
    std::uint8_t reply[16];
    std::uint32_t received = 99;
    ASSERT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 16u);
    EXPECT_TRUE(port_->close(h));

    EXPECT_EQ(double_trace(), (Trace{"CreateFile 'Nemlo Sensor USB A' c0000000 0 3 82", "GetCommState",
                                     "SetCommState", "SetCommTimeouts 1 2 300 4 5", "SetupComm 64 128",
                                     "PurgeComm 3", "SetCommMask 5", "WriteFile 01 81", "ReadFile 16",
                                     "CloseHandle"}));
    const std::vector<FtDoubleCall> calls = double_calls();
    // Starts at 1 because record 0 is the open that produced h. The indexes below follow the trace
    // above: 2 is SetCommState, 7 WriteFile and 8 ReadFile.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].handle, h) << describe(calls[i]);
    EXPECT_EQ(calls[2].dcb.BaudRate, 57600u);
    EXPECT_EQ(calls[2].dcb.XonLim, 0x1234u);
    EXPECT_TRUE(calls[7].overlapped_null);
    EXPECT_TRUE(calls[8].overlapped_null);
    EXPECT_EQ(std::vector<std::uint8_t>(calls[8].data, calls[8].data + 16), server_->wire_log().sent);
}

TEST_F(DoubleTest, StateKeepsTheParityAPseudoTerminalCannotHold) {
    // Twice: on a pseudo-terminal only the first even-parity setting would
    // otherwise get through.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Handle h = open_device();
        Dcb dcb{};
        ASSERT_TRUE(port_->get_state(h, dcb));
        dcb.BaudRate = 115200;
        dcb.Parity = kEvenParity;
        ASSERT_TRUE(port_->set_state(h, dcb));
        // A fresh record, so that the parity can only have come from the double and not from the
        // request.
        Dcb back{};
        ASSERT_TRUE(port_->get_state(h, back));
        EXPECT_EQ(back.Parity, kEvenParity);
        EXPECT_EQ(back.BaudRate, 115200u);
        // A bridge can be open only once at a time, so the second round needs this close.
        ASSERT_TRUE(port_->close(h));
    }
}

TEST_F(DoubleTest, EscapeIsRefusedWithoutAVendorCall) {
    const Handle h = open_device();
    // Taken after the open, which is itself recorded. An unchanged count then shows that the
    // refusal came from the backend.
    const std::size_t mark = ftdouble_call_count();
    EXPECT_FALSE(port_->escape(h, kClrDtr));
    EXPECT_FALSE(port_->escape(h, kSetRts));
    EXPECT_EQ(ftdouble_call_count(), mark);
}

// The five timeouts are read interval, read multiplier per byte, read constant, write multiplier
// and write constant. Here a read ends after 0 x 4 + 300 = 300 ms, whatever its length.
TEST_F(DoubleTest, ReadsKeepTheTimeoutsSetAtOpenAndIgnoreTheirArgument) {
    const Handle h = open_device();
    ASSERT_TRUE(port_->set_timeouts(h, {0, 0, 300, 0, 0}));
    std::uint8_t buffer[4];
    std::uint32_t received = 77;
    // A silent sensor: the read ends at the 300 ms the driver holds, not at
    // the 10 s passed in, and reports nothing through the caller's count.
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is not a failure: the call returns true and the count alone tells that
    // nothing came.
    EXPECT_TRUE(port_->read(h, buffer, 4, received, {0, 0, 10000, 0, 0}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received, 0u);
    // The lower bound leaves 50 ms of slack under the 300, and the upper one stays far below the
    // 10 s that the ignored argument would have given.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(double_calls_of("FT_W32_ReadFile").at(0).timeouts, (CommTimeouts{0, 0, 300, 0, 0}));
}

TEST_F(DoubleTest, ReadEndsAtTheIntervalTimeoutAfterAShortReply) {
    const Handle h = open_device();
    // The total limit for the 16-byte read is 16 x 100 + 800 = 2400 ms, while the interval limit
    // is 100 ms between bytes. The bound of 2000 ms below tells the two apart.
    ASSERT_TRUE(port_->set_timeouts(h, {100, 100, 800, 0, 0}));
    server_->truncate_next_reply(5);
    const std::uint8_t hello[] = {0x01, 0x81};
    std::uint32_t written = 0;
    ASSERT_TRUE(port_->write(h, hello, 2, written));
    std::uint8_t reply[16];
    std::uint32_t received = 0;
    ASSERT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 5u);
    const FtDoubleCall read = double_calls_of("FT_W32_ReadFile").at(0);
    // Well before the 2.4 s total: the 100 ms gap after the fifth byte ended it.
    EXPECT_LT(elapsed_ms(read.start_ns, read.end_ns), 2000);
}

// Every call that takes a handle, for the handle-validation table.
const std::vector<std::pair<const char*, std::function<std::int32_t(void*)>>>& handle_calls() {
    // Each entry calls the vendor function directly, not through the port, with otherwise
    // plausible arguments so that the handle is the reason for refusal. The expected result is 0.
    static const std::vector<std::pair<const char*, std::function<std::int32_t(void*)>>> calls = {
        {"CloseHandle", [](void* h) { return FT_W32_CloseHandle(h); }},
        {"ReadFile",
         [](void* h) {
             std::uint8_t b[4];
             std::uint32_t n = 55;
             const std::int32_t r = FT_W32_ReadFile(h, b, 4, &n, nullptr);
             // Folds two checks into one result: 0 means that the call failed and also cleared the
             // count from 55. A count not cleared turns into 2, which the table's comparison with
             // 0 rejects.
             return n == 0 ? r : 2;  // a count left behind would be a fault too
         }},
        {"WriteFile",
         [](void* h) {
             const std::uint8_t b[] = {0x01};
             std::uint32_t n = 55;
             const std::int32_t r = FT_W32_WriteFile(h, b, 1, &n, nullptr);
             return n == 0 ? r : 2;
         }},
        {"GetCommState",
         [](void* h) {
             Dcb d{};
             return FT_W32_GetCommState(h, &d);
         }},
        {"SetCommState",
         [](void* h) {
             Dcb d{};
             d.DCBlength = 28;
             d.BaudRate = 9600;
             d.ByteSize = 8;
             return FT_W32_SetCommState(h, &d);
         }},
        {"SetCommTimeouts",
         [](void* h) {
             CommTimeouts t{1, 1, 1, 1, 1};
             return FT_W32_SetCommTimeouts(h, &t);
         }},
        {"SetupComm", [](void* h) { return FT_W32_SetupComm(h, 1024, 1024); }},
        {"PurgeComm", [](void* h) { return FT_W32_PurgeComm(h, 3); }},
        {"SetCommMask", [](void* h) { return FT_W32_SetCommMask(h, 5); }},
    };
    return calls;
}

// Runs every entry of the table against five handles: null, the two failure values, an invented
// one and one already closed.
TEST_F(DoubleTest, HandlesItDidNotIssueFailCleanly) {
    const Handle live = open_device();
    ASSERT_TRUE(port_->close(live));
    // Including a handle that was valid until closed.
    const std::vector<Handle> foreign = {nullptr, invalid_handle(), failed_open(), reinterpret_cast<Handle>(0x1234),
                                         live};
    for (const Handle h : foreign) {
        for (const auto& [name, call] : handle_calls()) {
            EXPECT_EQ(call(h), 0) << name << " on " << h;
        }
    }
    // Shows that none of the refused calls opened anything or left the closed handle counted.
    EXPECT_EQ(ftdouble_open_handles(), 0u);
    // The sensor never saw a byte.
    EXPECT_TRUE(server_->wire_log().received.empty());
}

TEST_F(DoubleTest, ABridgeOpensOnceAtATimeAndAgainAfterClose) {
    const Handle first = open_device();
    // Three different refusals with the same failure value: the bridge is already open, the name
    // is not registered, and there is no name at all.
    EXPECT_EQ(port_->open({kDescription, kGenericReadWrite, 0, kOpenExisting, kByDescription}), failed_open());
    EXPECT_EQ(port_->open({"Nemlo Sensor USB B", kGenericReadWrite, 0, kOpenExisting, kByDescription}),
              failed_open());
    EXPECT_EQ(port_->open({nullptr, kGenericReadWrite, 0, kOpenExisting, kByDescription}), failed_open());
    EXPECT_TRUE(port_->close(first));
    EXPECT_FALSE(port_->close(first));
    const Handle second = open_device();
    // The closed handle's value is not handed out again at once, so a stale copy of it cannot
    // reach the new session.
    EXPECT_NE(second, first);
    EXPECT_EQ(ftdouble_open_handles(), 1u);
}

TEST_F(DoubleTest, ResetClosesWhatTestsLeftOpen) {
    (void)open_device();
    ftdouble_reset();
    EXPECT_EQ(ftdouble_open_handles(), 0u);
    EXPECT_EQ(ftdouble_call_count(), 0u);
    // The reset dropped the device along with the handle, so it has to be registered again before
    // the next open.
    ASSERT_EQ(ftdouble_add_device(kDescription, server_->path().c_str()), 1);
    (void)open_device();  // the port itself was released too
}

// The second argument is the zero-based number of the call within its own function. Of the three
// opens, numbers 0 and 2 succeed and number 1 fails; purge number 0 fails and number 1 succeeds,
// however many opens came between.
TEST_F(DoubleTest, ScriptedFailuresCountEachFunctionFromZero) {
    ASSERT_EQ(ftdouble_fail_call("FT_W32_CreateFile", 1), 1);
    ASSERT_EQ(ftdouble_fail_call("FT_W32_PurgeComm", 0), 1);
    const Handle h = open_device();
    ASSERT_TRUE(port_->close(h));
    EXPECT_EQ(port_->open({kDescription, kGenericReadWrite, 0, kOpenExisting, kByDescription}), failed_open());
    const Handle again = open_device();
    EXPECT_FALSE(port_->purge(again, 3));
    EXPECT_TRUE(port_->purge(again, 3));

    const std::vector<FtDoubleCall> creates = double_calls_of("FT_W32_CreateFile");
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_FALSE(creates[0].scripted);
    EXPECT_TRUE(creates[1].scripted);
    EXPECT_EQ(creates[1].nth, 1u);
    EXPECT_EQ(creates[1].handle, failed_open());
    // Unknown names and short counts outside reads and writes are refused,
    // so a typo cannot quietly script nothing.
    EXPECT_EQ(ftdouble_fail_call("FT_W32_Purge", 0), 0);
    EXPECT_EQ(ftdouble_fail_call(nullptr, 0), 0);
    EXPECT_EQ(ftdouble_report_short("FT_W32_PurgeComm", 0, 1), 0);
    EXPECT_EQ(ftdouble_stop_short("FT_W32_SetCommMask", 0, 1), 0);
}

TEST_F(DoubleTest, AFailedTransferMovesNothing) {
    const Handle h = open_device();
    ASSERT_TRUE(port_->set_timeouts(h, {100, 100, 800, 0, 0}));
    ASSERT_EQ(ftdouble_fail_call("FT_W32_WriteFile", 0), 1);
    const std::uint8_t hello[] = {0x01, 0x81};
    std::uint32_t written = 9;
    EXPECT_FALSE(port_->write(h, hello, 2, written));
    // The count must be brought down from 9 even though the call failed.
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(port_->write(h, hello, 2, written));
    ASSERT_TRUE(server_->wait_for_sent(16, 2s));

    // Reads are numbered apart from writes, so 0 still means the first read although two writes
    // have been made.
    ASSERT_EQ(ftdouble_fail_call("FT_W32_ReadFile", 0), 1);
    std::uint8_t reply[16];
    std::uint32_t received = 9;
    EXPECT_FALSE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 0u);
    // The reply is still there for the next read.
    ASSERT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 16u);
    // One hello, not two: the failed write put nothing on the wire.
    EXPECT_EQ(server_->wire_log().received, (std::vector<std::uint8_t>{0x01, 0x81}));
}

TEST_F(DoubleTest, ReportShortMovesEverythingButReportsLess) {
    const Handle h = open_device();
    ASSERT_TRUE(port_->set_timeouts(h, {100, 100, 800, 0, 0}));
    // The last argument is the count to report. The write sends both bytes but claims 0, and the
    // read takes 16 but claims 3.
    ASSERT_EQ(ftdouble_report_short("FT_W32_WriteFile", 0, 0), 1);
    ASSERT_EQ(ftdouble_report_short("FT_W32_ReadFile", 0, 3), 1);
    const std::uint8_t hello[] = {0x01, 0x81};
    std::uint32_t written = 9;
    EXPECT_TRUE(port_->write(h, hello, 2, written));
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(server_->wait_for_sent(16, 2s));  // it went out all the same

    std::uint8_t reply[16];
    // The fill makes untouched bytes visible: reply[3] must still hold it, so the read may not
    // store more than it reports.
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t received = 9;
    EXPECT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 3u);
    const std::vector<std::uint8_t> sent = server_->wire_log().sent;
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 3), std::vector<std::uint8_t>(sent.begin(), sent.begin() + 3));
    EXPECT_EQ(reply[3], 0xEE);
    // The other 13 are lost: nothing is left for the next read.
    ASSERT_TRUE(port_->set_timeouts(h, {0, 0, 200, 0, 0}));
    ASSERT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 0u);
}

// Unlike a short report, a short stop really moves fewer bytes, so the caller can go on from the
// reported count without loss: 1 + 2 bytes written, 4 + 12 read.
TEST_F(DoubleTest, StopShortLeavesTheRestWhereItWas) {
    const Handle h = open_device();
    ASSERT_TRUE(port_->set_timeouts(h, {100, 100, 800, 0, 0}));
    ASSERT_EQ(ftdouble_stop_short("FT_W32_WriteFile", 0, 1), 1);
    ASSERT_EQ(ftdouble_stop_short("FT_W32_ReadFile", 0, 4), 1);
    const std::uint8_t frames[] = {0x01, 0x01, 0x81};
    std::uint32_t written = 9;
    // Only the stray first byte goes out; the whole hello follows.
    EXPECT_TRUE(port_->write(h, frames, 3, written));
    EXPECT_EQ(written, 1u);
    ASSERT_TRUE(port_->write(h, frames + 1, 2, written));
    ASSERT_TRUE(server_->wait_for_sent(16, 2s));
    EXPECT_EQ(server_->wire_log().received, (std::vector<std::uint8_t>{0x01, 0x01, 0x81}));

    std::uint8_t reply[16];
    std::uint32_t received = 0;
    ASSERT_TRUE(port_->read(h, reply, 16, received, {}));
    EXPECT_EQ(received, 4u);
    ASSERT_TRUE(port_->read(h, reply + 4, 12, received, {}));
    EXPECT_EQ(received, 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 16), server_->wire_log().sent);
}

TEST_F(DoubleTest, LatencyDelaysEveryRead) {
    const Handle h = open_device();
    // All zeros means no time limit, so the read waits for its 4 bytes. They have already been
    // sent by the time it starts, which leaves the added latency as the main part of the measured
    // time.
    ASSERT_TRUE(port_->set_timeouts(h, {0, 0, 0, 0, 0}));
    const std::uint8_t measure[] = {0x01, 0x86};
    std::uint32_t written = 0;
    ASSERT_TRUE(port_->write(h, measure, 2, written));
    ASSERT_TRUE(server_->wait_for_sent(4, 2s));
    ftdouble_set_latency_ms(200);
    std::uint8_t reply[4];
    std::uint32_t received = 0;
    ASSERT_TRUE(port_->read(h, reply, 4, received, {}));
    EXPECT_EQ(received, 4u);
    const FtDoubleCall read = double_calls_of("FT_W32_ReadFile").at(0);
    // 199 and not 200, because elapsed_ms drops the fraction of a millisecond.
    EXPECT_GE(elapsed_ms(read.start_ns, read.end_ns), 199);
    EXPECT_LT(elapsed_ms(read.start_ns, read.end_ns), 3000);
}

TEST_F(DoubleTest, GetCommStateCanReportAChosenRecord) {
    const Handle h = open_device();
    Dcb chosen{};
    chosen.BaudRate = 1234;
    chosen.flags = 0xA5A5FFFEu;
    chosen.XoffChar = 0x13;
    ftdouble_set_reported_state(&chosen);
    Dcb dcb{};
    ASSERT_TRUE(port_->get_state(h, dcb));
    // Compares the whole record, so the fields left at zero must come back unchanged too.
    EXPECT_EQ(std::memcmp(&dcb, &chosen, sizeof dcb), 0);
    // A chosen record does not get round the handle check. Passing null to the setter afterwards
    // returns to the port's real state.
    EXPECT_FALSE(port_->get_state(nullptr, dcb));
    ftdouble_set_reported_state(nullptr);
    ASSERT_TRUE(port_->get_state(h, dcb));
    EXPECT_NE(dcb.flags, chosen.flags);
}

TEST_F(DoubleTest, RecordsCarryTheirTimes) {
    // Taken from the same steady clock as the records, so the test can bracket them: before, first
    // call, sleep, second call, after.
    const std::uint64_t before = steady_now_ns();
    const Handle h = open_device();
    port_->sleep_ms(20);
    ASSERT_TRUE(port_->purge(h, 3));
    const std::uint64_t after = steady_now_ns();
    const std::vector<FtDoubleCall> calls = double_calls();
    // The sleep leaves no record, so the open and the purge are neighbours and the gap between
    // them holds the full 20 ms.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_LE(before, calls[0].start_ns);
    EXPECT_LE(calls[0].start_ns, calls[0].end_ns);
    // The backend's sleep is the serial backend's: at least the 20 ms asked.
    EXPECT_GE(calls[1].start_ns - calls[0].end_ns, 20'000'000u);
    EXPECT_LE(calls[1].end_ns, after);
}

}  // namespace
}  // namespace nemlo::test
