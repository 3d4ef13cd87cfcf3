// A stand-in for `nemlo-gateway --worker` that sends the parent a burst of
// readings and is then killed at once, with no stop of its own: the parent
// must keep every reading that reached its socket.
//
// Environment: FAKE_WORKER_READINGS (how many, default 1000). The readings
// are of the first sensor configured, values 0, 1, 2, ... (mod 65536).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

int main() {
    char config[65536];
    if (::recv(3, config, sizeof config, 0) <= 0 || config[0] != 'C') return 1;
    const char* count = std::getenv("FAKE_WORKER_READINGS");
    const long n = count ? std::strtol(count, nullptr, 10) : 1000;
    const std::string time = "2026-01-01T00:00:00.000Z";
    for (long i = 0; i < n; ++i) {
        std::string record(1, 'V');
        u32(record, 0);
        u32(record, static_cast<std::uint32_t>(i & 0xFFFF));
        u32(record, static_cast<std::uint32_t>(time.size()));
        record += time;
        while (::send(3, record.data(), record.size(), MSG_NOSIGNAL) < 0) {
            if (errno != EINTR) return 1;
        }
    }
    ::raise(SIGKILL);
    return 0;
}
