// Every signal that would end the tool (a closed terminal's SIGHUP, ^C,
// ^\, SIGTERM, the user and timer signals) only raises a flag the loops and
// the port's sliced reads check, so a stream is stopped and the port closed
// before the tool exits with 128 + the signal; a second signal ends it the
// usual way. SIGPIPE is ignored: a closed stdout shows up as EPIPE from a
// write, which ends the loops the same way.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>

namespace nemlo::cli {

#ifndef _WIN32
inline constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
#endif
// A signal the parent left ignored (nohup's SIGHUP, the SIGINT and SIGQUIT
// of a non-interactive shell's background job) stays ignored.
void install_stop_handlers();
bool stop_requested();
// 130 after SIGINT, 143 after SIGTERM, 141 after a closed stdout pipe;
// nullopt when nothing stopped the tool.
std::optional<int> stop_status();
// Notes a failed write to stdout; true when it was a closed pipe (the tool
// then stops quietly).
bool note_output_error(int error);
// How often the tool has been continued after a stop (^Z, SIGSTOP): a wait
// that spans a change of it was not all spent waiting on the line.
std::uint32_t continue_count();

}  // namespace nemlo::cli
