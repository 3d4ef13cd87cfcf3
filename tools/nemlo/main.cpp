// nemlo: the command-line face of the library. Every argument is parsed and
// checked first; only a request known to be good opens the port, and the
// port is closed again on every way out.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command_table.h"
#include "console.h"
#include "console_text.h"
#include "family.h"
#include "format.h"
#include "help_format.h"
#include "nemlo_project_version.h"
#include "output.h"
#include "probe.h"
#include "signals.h"
#include "standard_descriptors.h"
#include "tools_api/operations.h"
#include "tools_api/version.h"

namespace nemlo::cli {
namespace {

// The options before the command, on the tool itself.
void define_global(CLI::App& app, GlobalOptions& g) {
    use_help_format(app, "PORT [GLOBAL OPTIONS]");
    app.fallthrough();
    app.require_subcommand(1);
    // The tool's own version, and that of the library code it runs.
    app.set_version_flag("-V,--version", "nemlo " NEMLO_VERSION_STRING " (library " + tools::library_version() + ")",
                         "Print the tool's and the library's version");
    app.footer(
        "Numbers are decimal or 0x hex (raw takes hex bytes). Values print in decimal, bytes in 0x hex.\n"
        "Exit status: 0 done, 1 no reply (or a wrong one, or the line hung up), 2 bad usage (nothing sent),\n"
        "3 no such port, 4 permission denied, 5 port busy, 6 unrequested data, 7 output failed, 8 other;\n"
        "130 after Ctrl-C, 143 after SIGTERM (a running stream is stopped first), 141 when stdout closed.");

    g.port_option = app.add_option("port,-p,--port", g.port,
                                   std::string("Serial port, e.g. ") + kSerialPortExample + " (before the subcommand)")
                        ->type_name("PATH");
    app.add_option("--baud", g.baud, "Line speed")->type_name("N")->capture_default_str();
    app.add_option("--address", g.address, "Sensor address, 0-255")->type_name("N")->capture_default_str();
    app.add_flag("--json", g.json, "One JSON object per line, errors included (on stderr)");
    app.add_flag("-q,--quiet", g.quiet, "No live status or summary on the terminal");
    // Verbose is the trace: what the tool did, byte by byte, is all it has to
    // say beyond the result.
    app.add_flag("-v,--verbose,--trace", g.trace,
                 "Show every purge, write, pause and read on stderr, timed from the start");
    g.usb_option = app.add_option("--usb", g.usb, "Description of the FTDI USB bridge, instead of a port (see ports)")
                       ->type_name("DESCRIPTION")
                       ->excludes(g.port_option);
    app.add_option("--sysfs-root", g.sysfs_root)->group("");
    app.add_option("--dev-root", g.dev_root)->group("");
}

Target target_of(const GlobalOptions& g) {
    Target t;
    if (given(g.usb_option)) {
        t.family = &kUsbFamily;
        if (g.usb.empty()) throw UsageError("empty USB description");
        t.name = g.usb;
        t.where = "USB device '" + g.usb + "'";
    } else {
        if (!given(g.port_option) || g.port.empty()) throw UsageError("no port given (PORT, -p/--port or --usb)");
        t.name = serial_port_name(g.port);
        t.where = g.port;
    }
    t.baud = number(g.baud, "baud rate", 1, UINT32_MAX);
    t.address = static_cast<std::int32_t>(number(g.address, "address", 0, 255));
    t.json = g.json;
    t.trace = g.trace;
    t.sysfs_root = g.sysfs_root;
    t.dev_root = g.dev_root;
    return t;
}

bool is_existing_path(const std::string& text) {
    struct stat st {};
    return text.find('/') != std::string::npos || serial_port_name(text) != text || ::stat(text.c_str(), &st) == 0;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn one word into the other.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The names of each thing a word could have meant: a command's, or all of
// an option's (--silence-s and --silence are one option).
using Names = std::vector<std::vector<std::string>>;

// " (did you mean hello?)" for the one thing whose name is close to `word`,
// or that `word` begins ("--interval" for --interval-ms); "" when none is
// or two things are equally close.
std::string suggestion(const std::string& word, const Names& things, const std::string& prefix = {}) {
    std::string best;
    std::size_t best_thing = 0;
    std::size_t best_distance = 3;  // at most two edits away
    bool tie = false;
    for (std::size_t t = 0; t < things.size(); ++t) {
        for (const std::string& name : things[t]) {
            const std::size_t distance = edit_distance(word, name);
            if (distance < best_distance) {
                best = name;
                best_thing = t;
                best_distance = distance;
                tie = false;
            } else if (distance == best_distance && !best.empty() && t != best_thing) {
                tie = true;
            }
        }
    }
    const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    if (best.empty() && letters >= 3) {
        for (std::size_t t = 0; t < things.size(); ++t) {
            for (const std::string& name : things[t]) {
                if (name.size() <= word.size() || name.compare(0, word.size(), word) != 0) continue;
                if (!best.empty() && t != best_thing) tie = true;
                if (best.empty()) {
                    best = name;
                    best_thing = t;
                }
            }
        }
    }
    return best.empty() || tie ? "" : " (did you mean " + prefix + best + "?)";
}

Names command_names(const CLI::App& app) {
    Names names;
    for (const CLI::App* s : app.get_subcommands({})) names.push_back({s->get_name()});
    return names;
}

// Every option a word could have meant at this subcommand: its own and
// those of the commands above it (global options may come anywhere).
Names option_names(const CLI::App* app) {
    Names names;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
        for (const CLI::Option* o : a->get_options()) {
            std::vector<std::string> option;
            for (const std::string& n : o->get_lnames()) option.push_back("--" + n);
            for (const std::string& n : o->get_snames()) option.push_back("-" + n);
            if (!option.empty()) names.push_back(option);
        }
    }
    return names;
}

// CLI11's own errors become one line (and exit 2) that says where to look;
// help and --version are not errors and print as CLI11 formats them.
int parse_error(CLI::App& app, const GlobalOptions& g, const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // The deepest subcommand given, whose help is the one to read.
    std::string help = "nemlo --help";
    const CLI::App* deepest = nullptr;
    for (const CLI::App* sub = &app; sub != nullptr;) {
        const CLI::App* next = nullptr;
        for (const CLI::App* s : sub->get_subcommands()) next = s;
        if (next != nullptr) deepest = next;
        sub = next;
    }
    if (deepest != nullptr) {
        std::string chain;
        for (const CLI::App* s = deepest; s->get_parent() != nullptr; s = s->get_parent()) {
            chain.insert(0, " " + s->get_name());
        }
        help = "nemlo" + chain + " --help";
        // The JSON error names the command as far as it was given.
        set_command_name(chain.substr(1));
    }
    std::string message = e.what();
    const CLI::App* where = deepest != nullptr ? deepest : &app;
    const std::vector<std::string> extras = app.remaining(true);
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !extras.empty()) {
        // The first word nothing took, named for what it is.
        const std::string& word = extras.front();
        if (word.size() > 1 && word[0] == '-') {
            const std::string name = word.substr(0, word.find('='));
            message = "unknown option " + name + suggestion(name, option_names(where));
        } else {
            message = "unexpected argument '" + word + "'";
        }
    } else if (deepest != nullptr && !deepest->get_subcommands({}).empty() && !extras.empty() &&
               dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && extras.front().size() > 1 &&
               extras.front()[0] == '-') {
        // "nemlo PORT param --bogus": an option, not a command.
        const std::string name = extras.front().substr(0, extras.front().find('='));
        message = "unknown option " + name + suggestion(name, option_names(deepest));
    } else if (deepest != nullptr && !deepest->get_subcommands({}).empty() && !extras.empty() &&
               dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        // "nemlo PORT param gte 1".
        message = "unknown command '" + deepest->get_name() + " " + extras.front() + "'" +
                  suggestion(extras.front(), command_names(*deepest), deepest->get_name() + " ");
    }
    if (deepest == nullptr) {
        const auto left = app.remaining();
        const auto option =
            std::find_if(left.begin(), left.end(), [](const std::string& w) { return w.size() > 1 && w[0] == '-'; });
        if (option != left.end()) {
            // "nemlo --verison": an option nothing knows, wherever it stands.
            const std::string name = option->substr(0, option->find('='));
            message = "unknown option " + name + suggestion(name, option_names(&app));
        } else if (given(g.port_option) && !left.empty()) {
            // "nemlo PORT frobnicate": the first word after the port names no command.
            message = "unknown command '" + left.front() + "'" + suggestion(left.front(), command_names(app));
        } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            // "nemlo frobnicate" reads the word as the port.
            message = given(g.port_option) && !is_existing_path(g.port)
                          ? "unknown command '" + g.port + "'" + suggestion(g.port, command_names(app))
                          : "no command given";
        }
    }
    return report(one_line(message) + " (see " + help + ")", Failure::kUsage);
}

// The command given on the line, "param get", for every JSON line.
std::string command_path(const CLI::App& app) {
    std::string name;
    for (const CLI::App* sub = &app;;) {
        const auto subs = sub->get_subcommands();
        if (subs.empty()) break;
        sub = subs.back();
        name += (name.empty() ? "" : " ") + sub->get_name();
    }
    return name;
}

int run(int argc, char** argv, const common::StandardDescriptors& descriptors) {
    CLI::App app{"Talk to a Nemlo sensor over a serial port or an FTDI USB bridge.", "nemlo"};
    GlobalOptions global;
    define_global(app, global);
    const DefinedCommands commands = define_commands(app);
    // The parser's own tree, for the check of the completions and the manual.
    if (argc == 2 && std::strcmp(argv[1], "--command-tree") == 0) {
        return common::put_text(stdout, command_tree(app)) && std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    // Errors in the parse itself are JSON too when --json is anywhere.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) set_json_messages(true);
    }
    if (argc <= 1) {
        // Nothing asked: the usage, where a mistake goes, and bad usage.
        (void)common::put_text(stderr, app.help());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parse_error(app, global, e);
    }
    set_json_messages(global.json);
    set_command_name(command_path(app));
    Command* const command = commands.chosen();
    if (command == nullptr) {
        return report("no command given", Failure::kUsage);
    }

    // A result with nowhere to go is not asked for: nothing is sent.
    if (!descriptors.stdout_writable && command->prints_result(global.json)) {
        return report(descriptors.closed[1] ? "cannot write the result: stdout is closed"
                                            : "cannot write the result: stdout is open for reading only",
                      Failure::kOutput);
    }

    Target sensor;
    Plan plan;
    try {
        if (command->needs_sensor()) sensor = target_of(global);
        plan = command->plan(global, sensor);
    } catch (const UsageError& e) {
        return report(e.what(), Failure::kUsage);
    }
    // Listing the ports opens none.
    if (plan.alone) return plan.alone();

    // The output file is opened and locked before the port opens, so a
    // recording that could not be made is never started; its content is
    // left alone until the sensor has answered.
    if (plan.recording != nullptr && !prepare_recording(*plan.recording, plan.recording_path)) {
        return exit_status(Failure::kOutput);
    }

    install_stop_handlers();
    int status = kExitOk;
    {
        Session session(sensor);
        if (!session.open()) {
            status = report(session.open_failure(), session.open_failure_kind());
        } else {
            // A sensor that sends what nobody asked for (a stream another
            // program started, or one a killed tool left running) would
            // have its bytes taken for the reply: refused before anything
            // is sent. Stop is what ends it.
            status =
                plan.listen_first && !session.nothing_in_flight() ? session.fail_unrequested() : plan.action(session);
            if (!session.close() && status == kExitOk) {
                status = report("cannot close " + sensor.where, Failure::kFailed);
            }
        }
    }
    if (plan.recording != nullptr && !finish_recording(*plan.recording) && status == kExitOk) {
        status = report("cannot write to " + plan.recording->name, Failure::kOutput);
    }
    if (std::fflush(stdout) != 0 && !note_output_error(errno) && status == kExitOk) {
        status = report("cannot write to stdout (" + error_text(errno) + ")", Failure::kOutput);
    }
    // After a stop signal or a closed pipe, cleaned up: the status a shell
    // gives a program the signal ended.
    if (const auto stopped = stop_status()) return *stopped;
    return status;
}

}  // namespace
}  // namespace nemlo::cli

int main(int argc, char** argv) {
    // First of all: a closed 0-2 must not become the port.
    const auto descriptors = nemlo::common::ensure_standard_descriptors();
    nemlo::cli::use_utf8_console(argc, argv);
    try {
        return nemlo::cli::run(argc, argv, descriptors);
    } catch (const std::exception& e) {
        return nemlo::cli::report(e.what(), nemlo::cli::Failure::kFailed);
    } catch (...) {
        return nemlo::cli::report("unexpected failure", nemlo::cli::Failure::kFailed);
    }
}
