// The stop handlers on Windows: a console control handler, which runs on a
// thread of its own, raises the flag the loops and the port's sliced reads
// look at. The exit statuses are those of the matching POSIX signals:
// Ctrl-C 130 (SIGINT), Ctrl-Break 131 (SIGQUIT), the console window closed
// 129 (SIGHUP, the terminal gone), log-off and shutdown 143 (SIGTERM).
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "signals.h"

namespace nemlo::cli {
namespace {

constexpr int kBrokenPipeStatus = 141;  // 128 + SIGPIPE, as on POSIX

std::atomic<int> g_stop_status{0};
std::atomic<bool> g_broken_pipe{false};

int status_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return 130;
        case CTRL_BREAK_EVENT:
            return 131;
        case CTRL_CLOSE_EVENT:
            return 129;
        default:  // CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
            return 143;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    int expected = 0;
    if (!g_stop_status.compare_exchange_strong(expected, status_of(event))) {
        // Asked twice: the loop is not getting anywhere; the default
        // handler ends the process.
        return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? FALSE : TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns (and a few
        // seconds after these events in any case): the handler waits so the
        // main thread can stop the stream and close the port first; its
        // exit ends this thread with it.
        ::Sleep(10000);
    }
    return TRUE;
}

}  // namespace

void install_stop_handlers() {
    // A process started with Ctrl-C ignored (CREATE_NEW_PROCESS_GROUP)
    // keeps it ignored: the system calls no handler for it then.
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return g_stop_status.load() != 0 || g_broken_pipe.load(); }

std::optional<int> stop_status() {
    if (const int status = g_stop_status.load(); status != 0) return status;
    if (g_broken_pipe.load()) return kBrokenPipeStatus;
    return std::nullopt;
}

bool note_output_error(int error) {
    // The C run-time reports a pipe whose reader has gone as EPIPE
    // (ERROR_BROKEN_PIPE) or, while the pipe is being closed, as EINVAL:
    // the failed write's system error tells that apart from any other.
    const DWORD system_error = ::GetLastError();
    if (error == EPIPE || (error == EINVAL && (system_error == ERROR_NO_DATA || system_error == ERROR_BROKEN_PIPE ||
                                               system_error == ERROR_PIPE_NOT_CONNECTED))) {
        g_broken_pipe = true;
    }
    return g_broken_pipe.load();
}

// Windows does not stop and continue a console program.
std::uint32_t continue_count() { return 0; }

}  // namespace nemlo::cli
