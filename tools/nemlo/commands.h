// The subcommands, run on an open connection once every argument is known
// to be good. Each returns the process's exit status and prints at most one
// line on stderr, naming what failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "family.h"

namespace nemlo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the port or the sensor did not do as asked
inline constexpr int kExitUsage = 2;   // the request itself was wrong; nothing was sent

// Prints one line on stderr.
void report(const std::string& message);

// SIGINT and SIGTERM only raise a flag the loops check, so a stream is
// stopped and the port closed before the tool exits; a second signal ends it
// the usual way. SIGPIPE is ignored so a closed pipe shows up as a failed
// write, which also ends the loops cleanly.
void install_stop_handlers();
bool stop_requested();

struct Target {
    const Family* family = &kSerialFamily;
    std::string name;   // handed to open as given: a port path or a bridge description
    std::string where;  // how messages name it
    std::uint32_t baud = 9600;
    std::int32_t address = 1;
    bool json = false;
};

// One connection. The destructor closes it if close() was not called, so
// every way out of the tool closes the port.
class Session {
public:
    explicit Session(Target target) : target_(std::move(target)) {}
    ~Session() { (void)close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open();
    // False when the library refused to close (the handle was never open).
    bool close();

    const Family& family() const { return *target_.family; }
    DeviceHandle handle() const { return handle_; }
    std::int32_t address() const { return target_.address; }
    bool json() const { return target_.json; }
    const std::string& where() const { return target_.where; }

    // "no reply from sensor 1 on /dev/ttyUSB0 (measure)".
    std::string no_reply(const char* operation) const;
    // Reports no_reply(operation) and returns kExitFailed.
    int fail(const char* operation) const;

private:
    Target target_;
    DeviceHandle handle_ = nullptr;
    bool open_ = false;
};

struct MeasureRequest {
    std::uint32_t count = 1;
    std::chrono::milliseconds interval{0};  // from one measurement's start to the next
};

struct StreamRequest {
    std::optional<std::uint64_t> count;
    std::optional<std::chrono::milliseconds> duration;
    std::FILE* out = stdout;
    std::string out_name = "stdout";
};

int run_hello(Session& session);
int run_measure(Session& session, const MeasureRequest& request);
int run_stream(Session& session, const StreamRequest& request);
int run_param_get(Session& session, std::uint8_t first, std::uint8_t count);
int run_param_get_code(Session& session, std::uint32_t code);
int run_param_set(Session& session, std::uint8_t first, const std::vector<std::uint8_t>& bytes);
int run_param_set_code(Session& session, std::uint32_t code, std::uint32_t value);
int run_flash_save(Session& session);
int run_flash_restore(Session& session);
int run_raw(Session& session, const std::vector<std::uint8_t>& request, std::uint32_t reply_length);

}  // namespace nemlo::cli
