// A program the tests start and watch: the built tools and simulator, run as
// a user or a script runs them, with stdin from /dev/null, stdout (and
// stderr, unless it goes to a terminal) captured, the default signal
// dispositions whatever the test runner has, and a time limit on every wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nemlo::test {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int exit_code = -1;  // -1 when the child did not exit by itself
    int signal = 0;      // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
    Clock::duration elapsed{};
};

// "" where this process can open a pseudo-terminal; otherwise the reason,
// in the words the suite's skip rule looks for, so that a test whose
// simulator or shell could not start in a build chroot without devpts is
// counted as skipped, not failed.
std::string pty_problem();

// Changes to the test's own environment for one child: "NAME=value" sets
// NAME, a plain "NAME" removes it.
using EnvironmentChanges = std::vector<std::string>;

class Child {
public:
    // Starts argv[0] with stdin from /dev/null, stdout into a pipe and stderr
    // into a pipe, or onto the terminal at stderr_path when one is given.
    explicit Child(const std::vector<std::string>& argv, const std::string& stderr_path = {});
    // As a terminal user runs it: in a session of its own whose controlling
    // terminal is `terminal` (stdin and stderr), as the foreground process
    // group, so a ^C written to the terminal's master sends it SIGINT;
    // stdout still goes into the pipe.
    struct OnTerminal {
        std::string path;
    };
    Child(const std::vector<std::string>& argv, const OnTerminal& terminal);
    // Both outputs into pipes, in the environment as changed.
    Child(const std::vector<std::string>& argv, const EnvironmentChanges& environment);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void send(int signal_number) const;

    // Waits until stdout has held `lines` complete lines; false on time-out
    // or when the child closed its stdout first.
    bool wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout);
    // The first stdout line, without its newline; nullopt on time-out or EOF.
    std::optional<std::string> first_line(std::chrono::milliseconds timeout);

    // Collects everything until the child exits; kills it after `timeout`.
    Outcome wait(std::chrono::milliseconds timeout);

    // Closes the read end of stdout, as `| head` does when it has enough.
    void close_stdout();
    const std::string& out() const { return out_; }

private:
    void start(const std::vector<std::string>& argv, const std::string& stderr_path, bool session,
               const EnvironmentChanges& environment);
    // Reads what is ready on the pipes, waiting at most `timeout`.
    void pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    Clock::time_point start_{};
};

// Runs a program to completion.
Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(15),
            const EnvironmentChanges& environment = {});

}  // namespace nemlo::test
