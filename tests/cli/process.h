// Running the real nemlo and nemlo-sim binaries from a test (the child
// process itself is support/child_process.h): the simulator as a child that
// reports its port, and a scripted peer on a pseudo-terminal that records
// every byte the tool sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "support/child_process.h"

namespace nemlo::cli_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Child;
using test::Outcome;
using test::pty_problem;
using test::run;

// nemlo-sim on its own pseudo-terminal; stopped with SIGTERM on destruction.
class Simulator {
public:
    explicit Simulator(std::vector<std::string> options = {});
    ~Simulator();
    // Empty when the simulator did not come up.
    const std::string& port() const { return port_; }

private:
    Child child_;
    std::string port_;
};

// The sensor's end of a pseudo-terminal, played by a script: it records
// every byte and answers as told. Nothing here decodes requests beyond the
// stream commands, so tests see exactly what went out on the wire.
class Peer {
public:
    Peer();
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& port() const { return pty_.slave_path(); }

    // Once `after` bytes have arrived in all, writes `reply` (once).
    void answer(std::size_t after, std::vector<std::uint8_t> reply);
    // From the start stream request (01 87) on, sends `value` every 10 ms,
    // at most `limit` results, until the stop stream request (01 88).
    void stream(std::uint16_t value, std::size_t limit = SIZE_MAX);
    // As stream(), but the stop request is ignored: once started, the
    // results never end.
    void stream_ignoring_stop(std::uint16_t value);

    // From now on sends `value` every 10 ms whatever it receives: a sensor
    // whose stream another program started, and that ignores stop.
    // `every` apart: a slow line's backlog comes a result at a time.
    void babble(std::uint16_t value, std::chrono::milliseconds every = 10ms);
    // As babble(), the first result `every` after `received` bytes have
    // arrived: a sensor that starts streaming after it answered.
    void babble_after(std::size_t received, std::uint16_t value, std::chrono::milliseconds every);

    std::vector<std::uint8_t> received() const;

private:
    void serve();

    sim::PseudoTerminal pty_;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> received_;
    std::size_t answer_after_ = 0;
    std::vector<std::uint8_t> answer_;
    bool answered_ = true;
    std::optional<std::uint16_t> stream_value_;
    std::size_t stream_limit_ = 0;
    std::size_t streamed_ = 0;
    bool ignore_stop_ = false;
    std::optional<std::uint16_t> babble_value_;
    std::chrono::milliseconds babble_every_{10};
    std::size_t babble_after_ = 0;
    bool babbling_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The four nibble bytes of a measured value, least significant first.
std::vector<std::uint8_t> value_bytes(std::uint16_t value);

}  // namespace nemlo::cli_test
