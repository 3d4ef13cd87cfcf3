/*
 * Linker-wrapped ioctl, tcdrain, tcflush and write calls land here, get noted as text if their
 * descriptor is the watched one, and then go on to the real function with the same arguments. One
 * mutex guards the watched descriptor, the list of calls and the last TCSETS2 settings, so calls
 * from several threads form one order. A test starts a record, makes its calls, then takes the
 * list, which also stops recording.
 */
#include "line_call_hook.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __real_tcdrain(int fd);
extern "C" int __real_tcflush(int fd, int queue);
extern "C" ssize_t __real_write(int fd, const void* bytes, size_t n);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_tcdrain(int fd);
extern "C" int __wrap_tcflush(int fd, int queue);
extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t n);

namespace nemlo::test {
namespace {

std::mutex g_mutex;
int g_fd = -1;
std::vector<std::string> g_calls;
std::optional<AskedLine> g_asked;

// Reads g_fd without locking, so the caller must hold g_mutex. The fd >= 0 test keeps a call on
// descriptor -1 from matching the idle value of g_fd.
bool watched(int fd) { return g_fd == kEveryDescriptor || (fd >= 0 && fd == g_fd); }

void note(int fd, std::string line) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (watched(fd)) g_calls.push_back(std::move(line));
}

void note_asked(int fd, const termios2* t) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (watched(fd) && t != nullptr) g_asked = AskedLine{t->c_cflag, t->c_ispeed, t->c_ospeed};
}

// Each name brings its own leading space, so both bits give " DTR RTS" and a null argument adds
// nothing to the request's name.
std::string lines_of(const void* arg) {
    int bits = 0;
    if (arg != nullptr) bits = *static_cast<const int*>(arg);
    std::string text;
    if ((bits & TIOCM_DTR) != 0) text += " DTR";
    if ((bits & TIOCM_RTS) != 0) text += " RTS";
    bits &= ~(TIOCM_DTR | TIOCM_RTS);
    if (bits != 0) text += " 0x" + std::to_string(bits);
    return text;
}

std::string ioctl_line(unsigned long request, const void* arg) {
    switch (request) {
        case TIOCMBIS:
            return "ioctl TIOCMBIS" + lines_of(arg);
        case TIOCMBIC:
            return "ioctl TIOCMBIC" + lines_of(arg);
        case TCSETS2:
            return "ioctl TCSETS2";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "ioctl 0x%lx", request);
            return text;
        }
    }
}

}  // namespace

void record_line_calls(int fd) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = fd;
    g_calls.clear();
    g_asked.reset();
}

std::optional<AskedLine> last_asked_line() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_asked;
}

// Leaves g_asked in place, so last_asked_line still answers after the list is taken, until the
// next record_line_calls.
std::vector<std::string> recorded_line_calls() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = -1;
    return std::exchange(g_calls, {});
}

}  // namespace nemlo::test

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    // Noted before the kernel sees the request, so a refused call is recorded too. Returning the
    // real call's result directly also leaves its errno untouched for the caller.
    nemlo::test::note(fd, nemlo::test::ioctl_line(request, arg));
    if (request == TCSETS2) nemlo::test::note_asked(fd, static_cast<const termios2*>(arg));
    return __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_tcdrain(int fd) {
    nemlo::test::note(fd, "tcdrain");
    return __real_tcdrain(fd);
}

extern "C" int __wrap_tcflush(int fd, int queue) {
    const char* name = queue == TCIFLUSH ? "TCIFLUSH" : queue == TCOFLUSH ? "TCOFLUSH" : "TCIOFLUSH";
    nemlo::test::note(fd, std::string("tcflush ") + name);
    return __real_tcflush(fd, queue);
}

extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t n) {
    nemlo::test::note(fd, "write " + std::to_string(n));
    return __real_write(fd, bytes, n);
}
