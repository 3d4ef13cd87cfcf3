#include "process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace nemlo::cli_test {

Simulator::Simulator(std::vector<std::string> options)
    : child_([&options] {
          options.insert(options.begin(), NEMLO_SIM_PATH);
          return options;
      }()) {
    if (const auto line = child_.first_line(5s)) port_ = *line;
}

Simulator::~Simulator() {
    child_.send(SIGTERM);
    (void)child_.wait(5s);
}

Peer::Peer() : thread_([this] { serve(); }) {}

Peer::~Peer() {
    done_ = true;
    thread_.join();
}

void Peer::answer(std::size_t after, std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    answer_after_ = after;
    answer_ = std::move(reply);
    answered_ = false;
}

void Peer::stream(std::uint16_t value, std::size_t limit) {
    std::lock_guard lock(mutex_);
    stream_value_ = value;
    stream_limit_ = limit;
    streamed_ = 0;
}

void Peer::stream_ignoring_stop(std::uint16_t value) {
    stream(value);
    std::lock_guard lock(mutex_);
    ignore_stop_ = true;
}

void Peer::babble(std::uint16_t value, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    babble_value_ = value;
    babble_every_ = every;
    babble_after_ = 0;
}

void Peer::babble_after(std::size_t received, std::uint16_t value, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    babble_value_ = value;
    babble_every_ = every;
    babble_after_ = received;
}

std::vector<std::uint8_t> Peer::received() const {
    // The last bytes the tool wrote before it exited may still be on their
    // way through the pseudo-terminal: wait until the line has been quiet
    // for a moment (the serving thread polls every 2 ms).
    std::size_t seen = SIZE_MAX;
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (received_.size() == seen) return received_;
            seen = received_.size();
        }
        std::this_thread::sleep_for(25ms);
    }
    std::lock_guard lock(mutex_);
    return received_;
}

void Peer::serve() {
    const int fd = pty_.master_fd();
    auto next_result = Clock::now();
    while (!done_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0 && (p.revents & POLLIN) != 0) {
            std::uint8_t buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(mutex_);
                received_.insert(received_.end(), buffer, buffer + got);
            }
        }
        std::vector<std::uint8_t> out;
        {
            std::lock_guard lock(mutex_);
            if (!answered_ && received_.size() >= answer_after_) {
                out = answer_;
                answered_ = true;
            }
            if (babble_value_) {
                if (!babbling_ && received_.size() >= babble_after_) {
                    babbling_ = true;
                    next_result = Clock::now() + (babble_after_ == 0 ? 0ms : babble_every_);
                }
                if (babbling_ && Clock::now() >= next_result) {
                    const auto bytes = value_bytes(*babble_value_);
                    out.insert(out.end(), bytes.begin(), bytes.end());
                    next_result = Clock::now() + babble_every_;
                }
            } else if (stream_value_) {
                // Streaming while the last start request is newer than the
                // last stop request.
                std::optional<std::size_t> start;
                std::optional<std::size_t> stop;
                for (std::size_t i = 0; i + 1 < received_.size(); ++i) {
                    if (received_[i] == 0x01 && received_[i + 1] == 0x87) start = i;
                    if (received_[i] == 0x01 && received_[i + 1] == 0x88) stop = i;
                }
                const bool streaming = start && (ignore_stop_ || !stop || *stop < *start);
                if (!streaming || streamed_ >= stream_limit_) {
                    next_result = Clock::now() + 10ms;
                } else if (Clock::now() >= next_result) {
                    const auto bytes = value_bytes(*stream_value_);
                    out.insert(out.end(), bytes.begin(), bytes.end());
                    ++streamed_;
                    next_result += 10ms;
                }
            }
        }
        if (!out.empty()) (void)!::write(fd, out.data(), out.size());
    }
}

std::vector<std::uint8_t> value_bytes(std::uint16_t value) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 0; shift < 16; shift += 4) {
        bytes.push_back(static_cast<std::uint8_t>(0x80 | ((value >> shift) & 0xF)));
    }
    return bytes;
}

}  // namespace nemlo::cli_test
