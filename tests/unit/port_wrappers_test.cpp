// The ports that stand between an operation and a backend: the forwarding
// base of the wrapping ports, the null USB backend, and the frame layer's
// clock that every backend pauses on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/clock.h"
#include "port/forwarding_port.h"
#include "port/usb_backend.h"

#ifndef _WIN32
#  include <signal.h>
#  include <sys/time.h>
#endif

namespace nemlo {
namespace {

Handle handle_of(std::uintptr_t v) { return reinterpret_cast<Handle>(v); }

// Records every call with its handle and arguments, answers each role with
// the result it was given, and fills the out-arguments with values of its
// own, so a wrapper that changes or drops anything shows.
class SpyPort final : public Port {
public:
    std::vector<std::string> calls;
    bool result = true;

    Handle open(const OpenRequest& r) noexcept override {
        record("open " + std::string(r.name) + " " + std::to_string(r.access) + " " + std::to_string(r.share) + " " +
               std::to_string(r.creation) + " " + std::to_string(r.flags));
        return result ? handle_of(0x5150) : invalid_handle();
    }
    bool close(Handle h) noexcept override { return record("close", h); }
    bool get_state(Handle h, Dcb& dcb) noexcept override {
        dcb.BaudRate = 31250;
        return record("get_state", h);
    }
    bool set_state(Handle h, const Dcb& dcb) noexcept override {
        return record("set_state " + std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.flags), h);
    }
    bool set_timeouts(Handle h, const CommTimeouts& t) noexcept override {
        return record(
            "set_timeouts " + std::to_string(t.ReadIntervalTimeout) + " " +
                std::to_string(t.ReadTotalTimeoutMultiplier) + " " + std::to_string(t.ReadTotalTimeoutConstant) + " " +
                std::to_string(t.WriteTotalTimeoutMultiplier) + " " + std::to_string(t.WriteTotalTimeoutConstant),
            h);
    }
    bool setup_queues(Handle h, std::uint32_t in, std::uint32_t out) noexcept override {
        return record("setup_queues " + std::to_string(in) + " " + std::to_string(out), h);
    }
    bool purge(Handle h, std::uint32_t flags) noexcept override { return record("purge " + std::to_string(flags), h); }
    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override {
        return record("set_event_mask " + std::to_string(mask), h);
    }
    bool escape(Handle h, std::uint32_t function) noexcept override {
        return record("escape " + std::to_string(function), h);
    }
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override {
        written = n - 1;
        return record("write " + std::to_string(n) + " " + std::to_string(bytes[0]), h);
    }
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& t) noexcept override {
        std::memset(buffer, 0xA5, n);
        received = n / 2;
        return record("read " + std::to_string(n) + " " + std::to_string(t.ReadTotalTimeoutConstant), h);
    }
    void sleep_ms(std::uint32_t ms) noexcept override { record("sleep " + std::to_string(ms)); }
    void pause(Handle h, PauseChain&, std::uint32_t ms, std::uint32_t bits) noexcept override {
        record("pause " + std::to_string(ms) + " " + std::to_string(bits), h);
    }

private:
    bool record(std::string line, Handle h = nullptr) {
        if (h != nullptr) line += " on " + std::to_string(reinterpret_cast<std::uintptr_t>(h));
        calls.push_back(std::move(line));
        return result;
    }
};

class Wrapper final : public ForwardingPort {
public:
    explicit Wrapper(Port& inner) : inner_(inner) {}

private:
    Port& target() noexcept override { return inner_; }
    Port& inner_;
};

// Every role once, with arguments no role has by default; what came back.
std::vector<std::string> every_role(Port& port) {
    std::vector<std::string> out;
    const auto said = [&out](const char* role, bool ok) { out.push_back(std::string(role) + (ok ? " 1" : " 0")); };
    const Handle h = handle_of(77);
    const Handle opened = port.open({"COM9", 0xC0000000u, 1, 3, 0x82});
    out.push_back("open gave " + std::to_string(reinterpret_cast<std::uintptr_t>(opened)));
    Dcb dcb{};
    said("get_state", port.get_state(h, dcb));
    out.push_back("state baud " + std::to_string(dcb.BaudRate));
    dcb.flags = 0x1011;
    said("set_state", port.set_state(h, dcb));
    said("set_timeouts", port.set_timeouts(h, {1, 2, 3, 4, 5}));
    said("setup_queues", port.setup_queues(h, 1024, 512));
    said("purge", port.purge(h, 12));
    said("set_event_mask", port.set_event_mask(h, 5));
    said("escape", port.escape(h, 6));
    const std::uint8_t bytes[3] = {0x81, 0x82, 0x83};
    std::uint32_t written = 99;
    said("write", port.write(h, bytes, 3, written));
    out.push_back("written " + std::to_string(written));
    std::uint8_t buffer[4] = {};
    std::uint32_t received = 99;
    said("read", port.read(h, buffer, 4, received, {0, 0, 300, 0, 0}));
    out.push_back("received " + std::to_string(received) + " first " + std::to_string(buffer[0]));
    port.sleep_ms(10);
    said("close", port.close(h));
    return out;
}

TEST(ForwardingPort, HandsEveryRoleOnWithItsArgumentsAndResults) {
    for (const bool result : {true, false}) {
        SpyPort direct;
        SpyPort behind;
        direct.result = behind.result = result;
        Wrapper wrapper(behind);
        EXPECT_EQ(every_role(wrapper), every_role(direct)) << "result " << result;
        EXPECT_EQ(behind.calls, direct.calls) << "result " << result;
        EXPECT_EQ(behind.calls.size(), 12u);
    }
}

TEST(NullUsbBackend, OpensNothingAndFailsEveryRoleAtOnce) {
    Port& port = null_usb_port();
    EXPECT_TRUE(is_invalid(port.open({"Nemlo bridge", 0xC0000000u, 0, 3, 0x82})));
    const Handle h = handle_of(77);
    Dcb dcb{};
    dcb.BaudRate = 9600;
    EXPECT_FALSE(port.get_state(h, dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_FALSE(port.set_state(h, dcb));
    EXPECT_FALSE(port.set_timeouts(h, {100, 100, 800, 0, 0}));
    EXPECT_FALSE(port.setup_queues(h, 1024, 1024));
    EXPECT_FALSE(port.purge(h, 3));
    EXPECT_FALSE(port.set_event_mask(h, 5));
    EXPECT_FALSE(port.escape(h, 5));
    const std::uint8_t byte = 0x81;
    std::uint32_t written = 7;
    EXPECT_FALSE(port.write(h, &byte, 1, written));
    EXPECT_EQ(written, 0u);
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    std::uint32_t received = 7;
    EXPECT_FALSE(port.read(h, buffer, 4, received, {100, 100, 800, 0, 0}));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(buffer[0], 1);
    // Nothing to wait for: an hour's pause returns (the test's own time-out
    // would end it otherwise).
    port.sleep_ms(3'600'000);
    EXPECT_FALSE(port.close(h));
}

TEST(UsbBackend, IsChosenOnceAndTheOnDemandPortReachesIt) {
    Port& chosen = usb_backend();
    EXPECT_EQ(&usb_backend(), &chosen);
    EXPECT_EQ(usb_provider() == UsbProvider::none, &chosen == &null_usb_port());
    EXPECT_EQ(usb_port(), usb_provider() == UsbProvider::none ? nullptr : &chosen);
    UsbPortOnDemand on_demand;
    EXPECT_FALSE(on_demand.missing());  // nothing looked up before the first call
    on_demand.sleep_ms(0);
    EXPECT_EQ(on_demand.missing(), usb_provider() == UsbProvider::none);
}

using Clock = std::chrono::steady_clock;

TEST(Clock, PausesAtLeastTheTimeAsked) {
    for (const std::uint32_t ms : {0u, 1u, 10u, 25u}) {
        const auto start = Clock::now();
        pause_ms(ms);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms)) << ms << " ms";
    }
}

#ifndef _WIN32
extern "C" void ignore_alarm(int) {}

// A host's signals (a timer, a child's exit) wake the sleep early; the
// pause goes on until its deadline.
TEST(Clock, SignalsDoNotShortenAPause) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = ignore_alarm;  // no SA_RESTART: the sleep sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    itimerval every_2ms{{0, 2000}, {0, 2000}};
    itimerval was{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_2ms, &was), 0);
    const auto start = Clock::now();
    pause_ms(40);
    const auto took = Clock::now() - start;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(40));
}
#endif

}  // namespace
}  // namespace nemlo
