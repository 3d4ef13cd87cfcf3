/*
 * Each wrapped poll asks take for a due step before and after the real call, and runs it on the
 * calling thread. The two steps form a sequence kept in one mutex-guarded hook: the second stays
 * held back until the first has been taken.
 */
#include "poll_hook.h"

#include <poll.h>

#include <mutex>
#include <utility>

extern "C" int __real_poll(pollfd* fds, nfds_t n, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t n, int timeout);

namespace nemlo::test {
namespace {

struct Hook {
    int fd = -1;
    std::function<void()> after_ready;
    std::function<void()> before_next;
};

std::mutex g_mutex;
Hook g_hook;

bool watches(const pollfd* fds, nfds_t n, int fd) {
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd == fd) return true;
    }
    return false;
}

bool reports_readable(const pollfd* fds, nfds_t n, int fd) {
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd == fd && (fds[i].revents & POLLIN) != 0) return true;
    }
    return false;
}

// Takes the step that is due, if its moment has come.
std::function<void()> take(bool before, const pollfd* fds, nfds_t n, int rc) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_hook.fd < 0 || !watches(fds, n, g_hook.fd)) return {};
    if (before) {
        // With both steps set, the poll that reports data takes after_ready, and only the next
        // poll of that descriptor gets past this line. A poll that times out leaves both waiting.
        if (g_hook.after_ready) return {};
        return std::exchange(g_hook.before_next, {});
    }
    if (rc <= 0 || !reports_readable(fds, n, g_hook.fd)) return {};
    return std::exchange(g_hook.after_ready, {});
}

}  // namespace

void hook_next_poll(int fd, std::function<void()> after_ready, std::function<void()> before_next) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = {fd, std::move(after_ready), std::move(before_next)};
}

bool poll_hook_done() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    const bool done = !g_hook.after_ready && !g_hook.before_next;
    g_hook = {};
    return done;
}

}  // namespace nemlo::test

extern "C" int __wrap_poll(pollfd* fds, nfds_t n, int timeout) {
    // take has released the mutex by now, so a step may itself call poll without deadlock.
    if (auto step = nemlo::test::take(true, fds, n, 0)) step();
    const int rc = __real_poll(fds, n, timeout);
    if (auto step = nemlo::test::take(false, fds, n, rc)) step();
    return rc;
}
