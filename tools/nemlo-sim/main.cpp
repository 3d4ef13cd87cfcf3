// nemlo-sim: serves a simulated sensor on a pseudo-terminal.
//
// Prints the pseudo-terminal's path as the first line on stdout, then serves
// until SIGINT or SIGTERM. Scripts read that line and open the path (or the
// --link symlink) as the serial port.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "help_format.h"
#include "sensor_server.h"
#include "standard_descriptors.h"

namespace {

std::optional<nemlo::sim::HelloBytes> parse_hello(const std::string& text) {
    if (text.size() != 16) return std::nullopt;
    nemlo::sim::HelloBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[2 * i + k];
            unsigned d = 0;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            v = v * 16 + d;
        }
        bytes[i] = static_cast<std::uint8_t>(v);
    }
    return bytes;
}

// A simulator serving a link holds an exclusive lock on LINK.lock for as
// long as it runs; the kernel drops it however the simulator ends, so a
// link whose lock is free is a leftover, and one whose lock is held is
// another simulator's, whatever terminal number it names.
int lock_link(const std::string& link) {
    const std::string path = link + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "nemlo-sim: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char was[4096];
        const ssize_t n = ::readlink(link.c_str(), was, sizeof was - 1);
        was[n < 0 ? 0 : n] = '\0';
        std::fprintf(stderr, "nemlo-sim: %s is served by another nemlo-sim (%s); not taking it over\n", link.c_str(),
                     n < 0 ? "?" : was);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The link is ours to replace only when it is a symlink (a leftover of an
// earlier run, whose lock is free); anything else at that path belongs to
// somebody.
bool make_link(const std::string& link, const std::string& target) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "nemlo-sim: %s exists and is not a symlink; not replacing it\n", link.c_str());
            return false;
        }
        if (::unlink(link.c_str()) != 0) {
            std::fprintf(stderr, "nemlo-sim: cannot remove old link %s: %s\n", link.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "nemlo-sim: cannot create link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only while it still points at our pseudo-terminal.
void remove_link(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (target == buf) ::unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens: the pseudo-terminal must never land on 0-2.
    (void)nemlo::common::ensure_standard_descriptors();
    CLI::App app{"Simulated Nemlo sensor on a pseudo-terminal.", "nemlo-sim"};
    nemlo::cli::use_help_format(app);
    app.footer(
        "Prints the pseudo-terminal's path on stdout, then serves until SIGINT or SIGTERM.\n"
        "Exit status: 0 stopped by a signal, 1 the sensor could not be served, 2 bad usage.");
    int address = 1;
    std::string link;
    std::uint32_t baud = 0;
    int stream_interval_ms = 10;
    std::string hello_hex;
    int value = 0;
    std::string waveform = "sawtooth";
    std::string flash_file;
    int latency_ms = 0;
    bool verbose = false;
    bool silent = false;
    bool garbage = false;
    std::optional<std::size_t> truncate_replies;
    std::optional<std::size_t> hang_up_after;
    std::optional<std::uint32_t> hang_up_after_ms;
    std::optional<std::size_t> drop_every;
    bool trace = false;

    // Counts and times in plain digits: CLI11 would take "-1" for an
    // unsigned option as its largest value.
    const CLI::Validator digits(
        [](std::string& text) {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : "'" + text + "' is not a whole number";
        },
        "");
    app.add_option("--address", address, "Sensor address (0-255)")->check(CLI::Range(0, 255));
    app.add_option("--link", link, "Also reach the pseudo-terminal through a symlink here (removed on exit)");
    app.add_option("--baud", baud, "Emulate the wire time of this line speed, 8E1 (0: off)")->check(digits);
    app.add_option("--stream-interval-ms", stream_interval_ms,
                   "Time between stream results (0: back to back, as fast as the --baud line carries them)")
        ->check(CLI::Range(0, 600000));
    app.add_option("--hello", hello_hex, "Hello record d0..d7 as 16 hex digits");
    auto* value_option =
        app.add_option("--value", value, "Fixed measurement value (0-65535)")->check(CLI::Range(0, 65535));
    app.add_option("--waveform", waveform, "Measurements when no --value: sawtooth or sine")
        ->check(CLI::IsMember({"sawtooth", "sine"}))
        ->excludes(value_option);
    app.add_option("--flash-file", flash_file, "Keep the flash image (256 bytes) in this file");
    app.add_option("--latency-ms", latency_ms, "Extra delay before every reply")->check(CLI::Range(0, 60000));
    app.add_flag("--verbose,-v", verbose, "Log frames and events on stderr");
    app.add_flag("--silent", silent, "Act on requests but send nothing back")->group("Faults");
    app.add_flag("--garbage", garbage, "Send bytes that decode wrong instead of every reply and stream result")
        ->group("Faults");
    app.add_option("--truncate-replies", truncate_replies, "Cut every reply to a request to its first N bytes")
        ->type_name("N")
        ->check(digits)
        ->group("Faults");
    // Every time the tool takes is a number of the unit its name ends in,
    // as --latency-ms and --stream-interval-ms.
    auto* hang_up_bytes = app.add_option("--hang-up-after", hang_up_after, "Close the line once N bytes were received")
                              ->type_name("N")
                              ->check(digits)
                              ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()))
                              ->group("Faults");
    app.add_option("--hang-up-after-ms", hang_up_after_ms, "Close the line this long after the start")
        ->type_name("MS")
        ->check(digits)
        ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{86'400'000}))
        ->excludes(hang_up_bytes)
        ->group("Faults");
    app.add_option("--drop-every", drop_every, "Send no reply to every Nth request (an intermittent fault)")
        ->type_name("N")
        ->check(digits)
        ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()))
        ->group("Faults");
    app.add_flag("--trace", trace, "Show every frame received and every reply sent, decoded, on stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return nemlo::cli::parse_failure(app, e);
    }

    nemlo::sim::SensorConfig config;
    config.address = address;
    if (!hello_hex.empty()) {
        const auto hello = parse_hello(hello_hex);
        if (!hello) {
            std::fprintf(stderr, "nemlo-sim: --hello wants exactly 16 hex digits\n");
            return 2;
        }
        config.hello = *hello;
    }
    if (value_option->count() > 0) {
        config.waveform.shape = nemlo::sim::Waveform::Shape::kFixed;
        config.waveform.offset = static_cast<std::uint16_t>(value);
    } else if (waveform == "sine") {
        config.waveform.shape = nemlo::sim::Waveform::Shape::kSine;
        config.waveform.offset = 0x8000;
        config.waveform.amplitude = 0x4000;
    }
    // Back to back: a result (4 bytes of 11 bits) every time the line has
    // carried one.
    config.stream_interval = stream_interval_ms != 0
                                 ? std::chrono::microseconds(std::chrono::milliseconds(stream_interval_ms))
                             : baud != 0 ? std::chrono::microseconds((44ull * 1'000'000 + baud - 1) / baud)
                                         : std::chrono::microseconds(std::chrono::milliseconds(1));
    config.flash_file = flash_file;

    nemlo::sim::ServerOptions options;
    options.baud = baud;
    options.reply_latency = std::chrono::milliseconds(latency_ms);
    options.record_wire_log = false;
    if (trace) {
        options.trace = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    }
    if (verbose) {
        options.diagnostic = [](std::string_view line) {
            std::fprintf(stderr, "nemlo-sim: %.*s\n", static_cast<int>(line.size()), line.data());
        };
    }

    // Blocked before the server thread starts, so it inherits the mask and
    // the signals are only ever taken by sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        nemlo::sim::SensorServer server(std::move(config), std::move(options));
        int link_lock = -1;
        if (!link.empty()) {
            // A file that is no link is refused before any lock file is made.
            struct stat st {};
            if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "nemlo-sim: %s exists and is not a symlink; not replacing it\n", link.c_str());
                return 1;
            }
            link_lock = lock_link(link);
            if (link_lock < 0 || !make_link(link, server.path())) return 1;
        }
        server.set_silent(silent);
        server.set_garbage(garbage);
        if (truncate_replies || drop_every) {
            // The server copies its filter for every reply: the count is shared.
            server.set_reply_filter(
                [keep = truncate_replies, every = drop_every, replies = std::make_shared<std::size_t>(0)](
                    const nemlo::sim::LoggedFrame* request, std::vector<std::uint8_t> bytes) {
                    if (request == nullptr || bytes.empty()) return bytes;
                    if (every && ++*replies % *every == 0) return std::vector<std::uint8_t>{};
                    if (keep && bytes.size() > *keep) bytes.resize(*keep);
                    return bytes;
                });
        }
        if (hang_up_after) server.hang_up_after_received(*hang_up_after);
        // The moment to hang up by time; a zero epoch when there is none.
        std::chrono::steady_clock::time_point hang_up_at{};
        const bool hang_up_by_time = hang_up_after_ms.has_value();
        if (hang_up_by_time)
            hang_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(*hang_up_after_ms);
        std::printf("%s\n", server.path().c_str());
        std::fflush(stdout);
        if (verbose) {
            std::fprintf(stderr, "nemlo-sim: address %d on %s%s%s\n", address, server.path().c_str(),
                         link.empty() ? "" : " via ", link.c_str());
        }

        int sig = 0;
        for (bool hung_up = false;;) {
            if (!hang_up_by_time || hung_up) {
                if (sigwait(&signals, &sig) == 0) break;
                continue;
            }
            const auto left = hang_up_at - std::chrono::steady_clock::now();
            const auto ns =
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
            const timespec wait{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            const int got = sigtimedwait(&signals, nullptr, &wait);
            if (got > 0) {
                sig = got;
                break;
            }
            if (got < 0 && errno == EAGAIN) {
                server.hang_up();
                hung_up = true;
                if (verbose) std::fprintf(stderr, "nemlo-sim: hung up after %u ms\n", *hang_up_after_ms);
            }
        }
        if (verbose) std::fprintf(stderr, "nemlo-sim: %s, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
        server.stop();
        int status = 0;
        if (!link.empty()) {
            remove_link(link, server.path());
            (void)::unlink((link + ".lock").c_str());
            ::close(link_lock);
        }
        if (!server.model().write_flash_file()) {
            std::fprintf(stderr, "nemlo-sim: %s\n", server.model().last_flash_error().c_str());
            status = 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nemlo-sim: %s\n", e.what());
        return 1;
    }
}
