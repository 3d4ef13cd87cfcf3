// PortLock across fork(): a child forked while another thread of its parent
// is inside an exchange (Python's multiprocessing forks so, on Linux) can
// make its own calls at once, and the parent's exchange goes on untouched.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/operations.h"
#include "support/lock_probe.h"
#include "support/recording_port.h"

namespace nemlo {
namespace {

using test::RecordingPort;

// A port whose read waits until the test lets it go: a thread reading it is
// in the middle of an exchange, PortLock held. Its pauses take no time.
class HeldReadPort final : public Port {
public:
    void wait_until_reading() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return reading_; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::uint8_t> wire() {
        const std::lock_guard<std::mutex> lock(m_);
        return wire_;
    }
    std::vector<std::uint32_t> purges() {
        const std::lock_guard<std::mutex> lock(m_);
        return purges_;
    }

    Handle open(const OpenRequest&) noexcept override { return RecordingPort::fake_handle(); }
    bool close(Handle) noexcept override { return true; }
    bool get_state(Handle, Dcb&) noexcept override { return true; }
    bool set_state(Handle, const Dcb&) noexcept override { return true; }
    bool set_timeouts(Handle, const CommTimeouts&) noexcept override { return true; }
    bool setup_queues(Handle, std::uint32_t, std::uint32_t) noexcept override { return true; }
    bool purge(Handle, std::uint32_t flags) noexcept override {
        const std::lock_guard<std::mutex> lock(m_);
        purges_.push_back(flags);
        return true;
    }
    bool set_event_mask(Handle, std::uint32_t) noexcept override { return true; }
    bool escape(Handle, std::uint32_t) noexcept override { return true; }
    bool write(Handle, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override {
        const std::lock_guard<std::mutex> lock(m_);
        wire_.insert(wire_.end(), bytes, bytes + n);
        written = n;
        return true;
    }
    bool read(Handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts&) noexcept override {
        std::unique_lock<std::mutex> lock(m_);
        reading_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        const std::uint8_t reply[] = {0x84, 0x83, 0x82, 0x81};  // 0x1234
        received = 0;
        for (; received < n && received < sizeof reply; ++received) buffer[received] = reply[received];
        return true;
    }
    void sleep_ms(std::uint32_t) noexcept override {}
    void pause(Handle, PauseChain&, std::uint32_t, std::uint32_t) noexcept override {}

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reading_ = false;
    bool released_ = false;
    std::vector<std::uint8_t> wire_;
    std::vector<std::uint32_t> purges_;
};

// Two measures in a child, against a fake of its own; the exit status says
// whether both returned their values.
[[noreturn]] void child_measures_twice() {
    RecordingPort port;
    port.reply({0x88, 0x87, 0x86, 0x85});  // 0x5678
    port.reply({0x81, 0x80, 0x80, 0x80});  // 0x0001
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    const bool ok = serial::measure(port, RecordingPort::fake_handle(), 1, &first) == 1 && first == 0x5678 &&
                    serial::measure(port, RecordingPort::fake_handle(), 1, &second) == 1 && second == 0x0001;
    _exit(ok ? 0 : 1);
}

// Waits up to 5 s for the child; kills it if it is still running then.
bool ended_in_time(pid_t pid, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return false;
}

TEST(PortLockFork, AChildForkedDuringAnotherThreadsExchangeCallsAtOnce) {
    HeldReadPort held;
    std::int32_t parent_result = -1;
    std::uint16_t parent_value = 0;
    std::thread exchange(
        [&] { parent_result = serial::measure(held, RecordingPort::fake_handle(), 1, &parent_value); });
    held.wait_until_reading();
    ASSERT_FALSE(test::port_lock_is_free());

    const pid_t pid = ::fork();
    if (pid == 0) child_measures_twice();
    ASSERT_GT(pid, 0);
    int status = 0;
    // Every pause in the child is the fake's, so its calls take no time:
    // still running after 5 s means it waits for a lock nobody there holds.
    const bool ended = ended_in_time(pid, status);

    // The parent's exchange was not disturbed: still waiting for its reply,
    // the lock still held, and it completes as it would have.
    EXPECT_FALSE(test::port_lock_is_free());
    held.release();
    exchange.join();
    ASSERT_TRUE(ended) << "the child's first call never returned";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parent_result, 1);
    EXPECT_EQ(parent_value, 0x1234);
    EXPECT_EQ(held.wire(), (std::vector<std::uint8_t>{0x01, 0x86}));
    EXPECT_EQ(held.purges(), (std::vector<std::uint32_t>{12}));
    EXPECT_TRUE(test::port_lock_is_free());
}

// With no exchange running at the fork, both sides go on calling.
TEST(PortLockFork, AChildForkedBetweenExchangesCallsAndSoDoesTheParent) {
    const pid_t pid = ::fork();
    if (pid == 0) child_measures_twice();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(ended_in_time(pid, status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    RecordingPort port;
    port.reply({0x84, 0x83, 0x82, 0x81});
    std::uint16_t value = 0;
    EXPECT_EQ(serial::measure(port, RecordingPort::fake_handle(), 1, &value), 1);
    EXPECT_EQ(value, 0x1234);
    EXPECT_TRUE(test::port_lock_is_free());
}

}  // namespace
}  // namespace nemlo
