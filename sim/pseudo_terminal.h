// A pseudo-terminal pair: the master side plays the sensor, the slave side's
// path is what the library opens as a serial port.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

namespace nemlo::sim {

class PseudoTerminal {
public:
    // Opens a master, puts the line in raw mode (no echo before the library
    // configures it) and keeps one slave descriptor open, so the master
    // never sees a hang-up while the library closes and reopens the port.
    // Throws std::system_error when the system has no pseudo-terminals left.
    //
    // The terminal's exclusive flag (TIOCEXCL) belongs to the pair and would
    // outlive a killed program that set it for as long as the master is
    // open: every later open by an ordinary user would fail with EBUSY. On
    // a real port the flag ends with the last close. Here a watcher clears
    // it whenever a slave descriptor is closed, and a moment later sets it
    // again if a program still holds an flock on the terminal (every user
    // of the library takes one while the port is open, and keeps others
    // out with it in any case). Linux only; elsewhere the flag stays as the
    // kernel keeps it.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master_fd() const noexcept { return master_; }
    const std::string& slave_path() const noexcept { return slave_path_; }

    // Closes the master: the slave side sees the sensor hang up. Bytes the
    // master wrote that no reader has taken yet are lost with it.
    void hang_up() noexcept;

    // Bytes written by the master that are waiting to be read on the slave
    // side (those the line discipline already holds; bytes still on their
    // way from the master may not be counted yet). 0 when unknown.
    std::size_t slave_input_pending() const noexcept;

private:
    void start_watching() noexcept;
    void watch() noexcept;
    void restore_exclusivity_of_a_live_holder() noexcept;
    bool locked_by_anyone() noexcept;

    int master_ = -1;
    int slave_keepalive_ = -1;
    std::string slave_path_;
    // The watcher: an inotify descriptor on the slave, a descriptor whose
    // readability tells it to stop, and /proc/locks with room to read it.
    int closes_ = -1;
    int stop_ = -1;
    int locks_ = -1;
    std::string locks_text_;
    std::thread watcher_;
};

}  // namespace nemlo::sim
