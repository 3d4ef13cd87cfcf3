#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace nemlo::test {
namespace {

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string pty_problem() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return std::string(" (posix_openpt: ") + std::strerror(errno) + ")";
}

Child::Child(const std::vector<std::string>& argv, const std::string& stderr_path) {
    start(argv, stderr_path, false, {});
}

Child::Child(const std::vector<std::string>& argv, const OnTerminal& terminal) { start(argv, terminal.path, true, {}); }

Child::Child(const std::vector<std::string>& argv, const EnvironmentChanges& environment) {
    start(argv, {}, false, environment);
}

void Child::close_stdout() { close_fd(out_fd_); }

void Child::start(const std::vector<std::string>& argv, const std::string& stderr_path, bool session,
                  const EnvironmentChanges& environment) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (stderr_path.empty() && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (session) {
        // A session leader's first terminal opened without O_NOCTTY becomes
        // its controlling terminal, with the leader's group in the foreground.
        posix_spawn_file_actions_addopen(&actions, 0, stderr_path.c_str(), O_RDWR, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (stderr_path.empty()) {
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    // The child starts with the default dispositions, whatever the test
    // runner ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (session ? POSIX_SPAWN_SETSID : 0)));

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool changed = std::any_of(environment.begin(), environment.end(),
                                         [&name](const std::string& c) { return c.substr(0, c.find('=')) == name; });
        if (!changed) env_text.push_back(entry);
    }
    for (const auto& change : environment) {
        if (change.find('=') != std::string::npos) env_text.push_back(change);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    start_ = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (stderr_path.empty()) {
        ::close(err_pipe[1]);
        err_fd_ = err_pipe[0];
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void Child::send(int signal_number) const {
    if (pid_ > 0) ::kill(pid_, signal_number);
}

void Child::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
        return;
    }
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        const bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
            (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(is_out ? out_fd_ : err_fd_);
        }
    }
}

bool Child::wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >= lines) return true;
        if (out_fd_ < 0 || Clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(remaining_ms(deadline)));
    }
}

std::optional<std::string> Child::first_line(std::chrono::milliseconds timeout) {
    if (!wait_for_lines(1, timeout)) return std::nullopt;
    return out_.substr(0, out_.find('\n'));
}

Outcome Child::wait(std::chrono::milliseconds timeout) {
    Outcome outcome;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    bool exited = pid_ <= 0;
    while (!exited) {
        // Drain the pipes while waiting, so a chatty child never blocks.
        pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), 20)));
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited = true;
        } else if (Clock::now() >= deadline) {
            outcome.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited = true;
        }
    }
    outcome.elapsed = Clock::now() - start_;
    // What the child wrote last is still in the pipes.
    // (bounded: a grandchild could still hold them open).
    const auto drained = Clock::now() + std::chrono::seconds(2);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drained) pump(std::chrono::milliseconds(100));
    if (pid_ > 0) {
        if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    pid_ = -1;
    outcome.out = out_;
    outcome.err = err_;
    return outcome;
}

Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
            const EnvironmentChanges& environment) {
    Child child(argv, environment);
    return child.wait(timeout);
}

}  // namespace nemlo::test
