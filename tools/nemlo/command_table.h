// The tool's commands, each defined once: its name, its summary, its own
// options, what it runs once every argument is known to be good, and
// whether its result goes to stdout. The parser, the help, the dispatch
// and the check of the completions and the manual all read this table.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "recording.h"
#include "session.h"

namespace nemlo::cli {

// A request that cannot be sent as given; its text is the one line printed.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number from the command line, decimal or 0x hex, in [min, max].
std::uint32_t number(const std::string& text, const char* what, std::uint32_t min, std::uint32_t max);
std::uint8_t byte(const std::string& text, const char* what);
// Whether an option was given, even with an empty value.
bool given(const CLI::Option* option);

using Action = std::function<int(Session&)>;

// What a command asks for once its arguments are checked.
struct Plan {
    // Runs on the open connection.
    Action action;
    // A command that reaches no sensor (ports) runs this instead.
    std::function<int()> alone;
    // -o FILE: prepared (opened and locked) before the port opens.
    Recording* recording = nullptr;
    std::string recording_path;
    // A sensor that sends what nobody asked for is refused before anything
    // is sent; stop is what ends it, so it does not listen first.
    bool listen_first = true;
};

// -o FILE of a command that records: when given, the plan prepares the
// recording at `path` and the returned one is what the command writes to
// (null when not given). An empty name is refused.
Recording* record_to(Plan& plan, const CLI::Option* output, const std::string& path, Recording& recording);

// A plan that runs `action` on the open connection.
inline Plan on_sensor(Action action) {
    Plan plan;
    plan.action = std::move(action);
    return plan;
}

// The options before the command, which every command shares.
struct GlobalOptions {
    std::string port;
    std::string usb;
    std::string baud = "9600";
    std::string address = "1";
    bool json = false;
    bool trace = false;
    bool quiet = false;
    // Hidden: a made-up sysfs and /dev for the tests (ports, and --usb
    // through the kernel's driver).
    std::string sysfs_root;
    std::string dev_root;
    CLI::Option* port_option = nullptr;
    CLI::Option* usb_option = nullptr;
};

class Command {
public:
    virtual ~Command() = default;
    // Turns what was parsed into the plan; throws UsageError. `target` is
    // the sensor the global options name (unchecked for a command that
    // needs none).
    virtual Plan plan(const GlobalOptions& global, const Target& target) = 0;
    // Whether the result goes to stdout: then a stdout that cannot take it
    // stops the command before anything is sent.
    virtual bool prints_result(bool json) const = 0;
    // False for a command that opens no port.
    virtual bool needs_sensor() const { return true; }
};

struct CommandSpec {
    const char* path;     // "hello", "param get"; a group ("param") has no define
    const char* summary;  // the help's line
    // Adds the command's own options to its subcommand and returns the
    // command that reads them after the parse.
    std::unique_ptr<Command> (*define)(CLI::App& command) = nullptr;
};

// The usual define: a command class built on its subcommand (when it has
// options of its own) or on nothing.
template <class C>
std::unique_ptr<Command> define_as(CLI::App& app) {
    if constexpr (std::is_constructible_v<C, CLI::App&>) {
        return std::make_unique<C>(app);
    } else {
        (void)app;
        return std::make_unique<C>();
    }
}

// Every command, in the order the help lists them.
std::span<const CommandSpec> command_table();

// The parts of the table, by subject.
std::vector<CommandSpec> sensor_commands();     // hello, measure, lock
std::vector<CommandSpec> stream_commands();     // stop, stream
std::vector<CommandSpec> parameter_commands();  // param get/set, flash save/restore
std::vector<CommandSpec> raw_commands();        // raw
std::vector<CommandSpec> port_commands();       // ports

// The commands defined on `app`, and the one the parse chose.
struct DefinedCommands {
    std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> commands;
    // The parsed command, or nullptr when the line named none.
    Command* chosen() const;
};
DefinedCommands define_commands(CLI::App& app);

// The parser's own tree, one line a command: its path, a tab, and its
// visible long options (the global ones first, as "nemlo"), space
// separated. What the completions and the manual are checked against.
std::string command_tree(const CLI::App& app);

}  // namespace nemlo::cli
