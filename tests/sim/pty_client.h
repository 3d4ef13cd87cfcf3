// The host's end of a simulated sensor for the sim tests: the slave side of
// the pseudo-terminal opened with plain POSIX calls, in raw mode, and
// bounded reads. Deliberately independent of the library's serial code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nemlo::sim::test {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

class PtyClient {
public:
    explicit PtyClient(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        if (::tcgetattr(fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~PtyClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // True once a read saw the sensor hang up (end of file, EIO or POLLHUP).
    bool hung_up() const { return hung_up_; }

    bool write_all(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    pollfd p{fd_, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until n bytes arrived, the sensor hung up, or `timeout` passed.
    Bytes read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && !hung_up_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            std::uint8_t buf[256];
            const std::size_t want = std::min(sizeof buf, n - out.size());
            const ssize_t got = ::read(fd_, buf, want);
            if (got > 0) {
                out.insert(out.end(), buf, buf + got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                hung_up_ = true;
            } else if ((p.revents & POLLHUP) != 0) {
                hung_up_ = true;
            }
        }
        return out;
    }

    // Everything that arrives until the line stays quiet for `quiet` (gives
    // up after `limit`, so a sensor that never stops cannot hang a test).
    Bytes drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        Bytes out;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < give_up) {
            const Bytes more = read_bytes(4096, quiet);
            if (more.empty()) return out;
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }

private:
    int fd_ = -1;
    bool hung_up_ = false;
};

}  // namespace nemlo::sim::test
