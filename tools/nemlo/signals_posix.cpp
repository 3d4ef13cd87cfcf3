// The stop handlers on POSIX: sigaction, and a flag the loops look at.
#include <signal.h>

#include <cerrno>

#include "signals.h"

namespace nemlo::cli {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_continues = 0;
bool g_broken_pipe = false;

extern "C" void on_continue(int) { g_continues = g_continues + 1; }

extern "C" void on_stop_signal(int signal_number) {
    if (g_stop_signal != 0) {
        // Asked twice: the loop is not getting anywhere, leave at once.
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    g_stop_signal = signal_number;
}

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a sleeping loop wakes up to look at the flag.
    action.sa_flags = 0;
    for (const int signal_number : kStopSignals) {
        // Left ignored by the parent (nohup, a background job of a script):
        // the user asked for the tool to outlive it, as other tools do.
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
    // Continued after ^Z: the time stopped is no silence of the sensor's.
    struct sigaction continued {};
    continued.sa_handler = on_continue;
    sigemptyset(&continued.sa_mask);
    continued.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &continued, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file past the size limit then fails its write (EFBIG), which the
    // recording reports, instead of ending the tool mid-row.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool stop_requested() { return g_stop_signal != 0 || g_broken_pipe; }

std::optional<int> stop_status() {
    if (g_stop_signal != 0) return 128 + g_stop_signal;
    if (g_broken_pipe) return 128 + SIGPIPE;
    return std::nullopt;
}

bool note_output_error(int error) {
    if (error == EPIPE) g_broken_pipe = true;
    return g_broken_pipe;
}

std::uint32_t continue_count() { return static_cast<std::uint32_t>(g_continues); }

}  // namespace nemlo::cli
