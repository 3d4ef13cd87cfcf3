// nemlo: the command-line face of the library. Every argument is parsed and
// checked first; only a request known to be good opens the port, and the
// port is closed again on every way out.
#include <sys/stat.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "commands.h"
#include "family.h"
#include "format.h"
#include "help_format.h"
#include "nemlo_project_version.h"
#include "parse.h"
#include "ports.h"
#include "standard_descriptors.h"
#include "tools_api/operations.h"
#include "tools_api/version.h"

namespace nemlo::cli {
namespace {

// How long the USB family waits for one stream result at most.
constexpr std::chrono::milliseconds kUsbStreamRead{std::int64_t{tools::kUsbReadTimeouts.ReadTotalTimeoutMultiplier} *
                                                       codec::kValueReplyLength +
                                                   tools::kUsbReadTimeouts.ReadTotalTimeoutConstant};

// A request that cannot be sent as given; its text is the one line printed.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint32_t number(const std::string& text, const char* what, std::uint32_t min, std::uint32_t max) {
    const auto value = parse_number(text, max);
    if (!value || *value < min) {
        throw UsageError("invalid " + std::string(what) + " '" + text + "' (" + std::to_string(min) + "-" +
                         std::to_string(max) + ")");
    }
    return *value;
}

std::uint8_t byte(const std::string& text, const char* what) {
    return static_cast<std::uint8_t>(number(text, what, 0, 0xFF));
}

// Parameter runs stop at the last index: a run that would wrap around to
// index 0 is refused rather than sent.
void check_run_fits(std::uint32_t first, std::uint32_t count) {
    if (first + count > 256) {
        throw UsageError("parameter run of " + std::to_string(count) + " from index " + std::to_string(first) +
                         " goes past index 255");
    }
}

// A ParameterCode as the tool accepts it: first index in bits 0-7, a count
// of 1 to 4 in bits 8-15, nothing above.
std::uint32_t parameter_code(const std::string& text) {
    const auto code = parse_number(text, 0xFFFF);
    const std::uint32_t count = code ? NEMLO_PARAMETER_CODE_COUNT(*code) : 0;
    if (!code || count < 1 || count > 4) {
        throw UsageError("invalid parameter code '" + text + "' (0xCCFF: count CC 1-4, first index FF)");
    }
    check_run_fits(NEMLO_PARAMETER_CODE_FIRST(*code), count);
    return *code;
}

// The raw strings CLI11 collects; every number is parsed by hand afterwards
// so malformed input gets one clear message and exit 2.
struct Arguments {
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

    std::string measure_count = "1";
    std::string measure_interval = "0";
    std::string measure_timestamps;
    std::string measure_output;
    bool measure_append = false;

    std::string stream_count;
    std::string stream_duration;
    std::string stream_output;
    std::string stream_silence = "3";
    std::string stream_timestamps;
    bool stream_append = false;
    bool param_get_decimal = false;
    bool raw_allow_short = false;

    std::string param_get_first;
    std::string param_get_count;
    std::string param_get_code;
    std::vector<std::string> param_set_args;
    std::string param_set_code;

    std::vector<std::string> raw_bytes;
    std::string raw_reply_length = "0";

    PortsRequest ports;
};

struct Commands {
    CLI::App* hello;
    CLI::App* measure;
    CLI::App* lock;
    CLI::App* stop;
    CLI::App* stream;
    CLI::App* param_get;
    CLI::App* param_set;
    CLI::App* flash_save;
    CLI::App* flash_restore;
    CLI::App* raw;
    CLI::App* ports;
    // Options whose presence matters, even with an empty value.
    CLI::Option* port = nullptr;
    CLI::Option* usb = nullptr;
    CLI::Option* stream_count = nullptr;
    CLI::Option* stream_duration = nullptr;
    CLI::Option* stream_output = nullptr;
    CLI::Option* stream_timestamps = nullptr;
    CLI::Option* measure_timestamps = nullptr;
    CLI::Option* measure_output = nullptr;
    CLI::Option* param_get_first = nullptr;
    CLI::Option* param_get_count = nullptr;
    CLI::Option* param_get_code = nullptr;
    CLI::Option* param_set_code = nullptr;
};

bool given(const CLI::Option* option) { return option != nullptr && option->count() != 0; }

Commands define(CLI::App& app, Arguments& a) {
    Commands c{};
    use_help_format(app, "PORT [GLOBAL OPTIONS]");
    app.fallthrough();
    app.require_subcommand(1);
    // The tool's own version, and that of the library code it runs.
    app.set_version_flag("-V,--version", "nemlo " NEMLO_VERSION_STRING " (library " + tools::library_version() + ")",
                         "Print the tool's and the library's version");
    app.footer(
        "Numbers are decimal or 0x hex (raw takes hex bytes). Values print in decimal, bytes in 0x hex.\n"
        "Exit status: 0 done, 1 the port or the sensor failed, 2 bad usage (nothing sent),\n"
        "130 after Ctrl-C, 143 after SIGTERM (a running stream is stopped first), 141 when stdout closed.");

    c.port = app.add_option("port,-p,--port", a.port, "Serial port, e.g. /dev/ttyUSB0 (before the subcommand)")
                 ->type_name("PATH");
    app.add_option("--baud", a.baud, "Line speed")->type_name("N")->capture_default_str();
    app.add_option("--address", a.address, "Sensor address, 0-255")->type_name("N")->capture_default_str();
    app.add_flag("--json", a.json, "One JSON object per line, errors included (on stderr)");
    app.add_flag("-q,--quiet", a.quiet, "No live status or summary on the terminal");
    // Verbose is the trace: what the tool did, byte by byte, is all it has to
    // say beyond the result.
    app.add_flag("-v,--verbose,--trace", a.trace,
                 "Show every purge, write, pause and read on stderr, timed from the start");
    c.usb = app.add_option("--usb", a.usb, "Description of the FTDI USB bridge, instead of a port (see ports)")
                ->type_name("DESCRIPTION")
                ->excludes(c.port);
    app.add_option("--sysfs-root", a.sysfs_root)->group("");
    app.add_option("--dev-root", a.dev_root)->group("");

    c.hello = app.add_subcommand("hello", "Identify the sensor: print its hello record");

    c.measure = app.add_subcommand("measure", "Single measurements, one value per line");
    c.measure->add_option("-c,--count", a.measure_count, "How many; 0: until interrupted")
        ->type_name("N")
        ->capture_default_str();
    c.measure->add_option("--interval-ms", a.measure_interval, "From one measurement's start to the next")
        ->type_name("MS")
        ->capture_default_str();
    c.measure_timestamps = c.measure
                               ->add_option("--timestamps", a.measure_timestamps,
                                            "Rows index,time,value: seconds since the start, or =iso (UTC)")
                               ->type_name("[iso]")
                               ->expected(0, 1);
    c.measure_output =
        c.measure
            ->add_option("-o,--output", a.measure_output,
                         "Write rows to FILE instead of stdout (locked; emptied once the sensor answers)")
            ->type_name("FILE");
    c.measure->add_flag("--append", a.measure_append, "Add to FILE instead of emptying it")->needs(c.measure_output);

    c.lock = app.add_subcommand("lock", "Lock result: the sensor holds a measurement for the next measure");
    c.stop = app.add_subcommand("stop", "Stop a stream the sensor is still sending (after a killed stream)");

    c.stream = app.add_subcommand(
        "stream", "Stream results as CSV (index,value) until --count, --duration-s, --silence-s or Ctrl-C");
    c.stream_count = c.stream
                         ->add_option("-c,--count", a.stream_count,
                                      "Stop after this many results (or --duration-s, whichever comes first)")
                         ->type_name("N");
    c.stream_duration =
        c.stream->add_option("--duration-s", a.stream_duration, "Stop after this many seconds (e.g. 2.5)")
            ->type_name("S");
    c.stream->add_option("--silence-s,--silence", a.stream_silence, "Fail after this many seconds without a result")
        ->type_name("S")
        ->capture_default_str();
    c.stream_timestamps = c.stream
                              ->add_option("--timestamps", a.stream_timestamps,
                                           "Add the host's time: seconds since the start, or =iso for ISO 8601 (UTC)")
                              ->type_name("[iso]")
                              ->expected(0, 1);
    c.stream_output =
        c.stream
            ->add_option("-o,--output", a.stream_output,
                         "Write the results to FILE instead of stdout (locked; emptied once the sensor answers)")
            ->type_name("FILE");
    c.stream->add_flag("--append", a.stream_append, "Add to FILE instead of emptying it (a header only if it is new)")
        ->needs(c.stream_output);

    auto* param = app.add_subcommand("param", "Read or write parameters");
    param->require_subcommand(1);
    c.param_get = param->add_subcommand("get", "FIRST [COUNT]: bytes in 0x hex; --code CODE: the value in decimal");
    c.param_get_first = c.param_get->add_option("FIRST", a.param_get_first, "First index, 0-255")->type_name("N");
    c.param_get_count =
        c.param_get->add_option("COUNT", a.param_get_count, "Bytes to read, 1-255 (default 1)")->type_name("N");
    c.param_get_code =
        c.param_get->add_option("--code", a.param_get_code, "ParameterCode 0xCCFF: count CC (1-4), first index FF")
            ->type_name("CODE");
    c.param_get->add_flag("--decimal", a.param_get_decimal, "Print the bytes in decimal");
    c.param_set = param->add_subcommand("set", "FIRST BYTE...: a run of bytes; --code CODE VALUE: a value");
    c.param_set->add_option("ARGS", a.param_set_args, "FIRST BYTE... or, with --code, VALUE")->type_name("N");
    c.param_set_code =
        c.param_set->add_option("--code", a.param_set_code, "ParameterCode 0xCCFF: count CC (1-4), first index FF")
            ->type_name("CODE");

    auto* flash = app.add_subcommand("flash", "Save parameters to flash or restore them from it");
    flash->require_subcommand(1);
    c.flash_save = flash->add_subcommand("save", "Save the parameters to flash");
    c.flash_restore = flash->add_subcommand("restore", "Restore the parameters from flash");

    c.raw = app.add_subcommand("raw", "Send bytes as they are and print the reply in hex");
    c.raw->add_option("HEXBYTES", a.raw_bytes, "Bytes to send: 01 81, or 0181")->type_name("HEX")->required();
    c.raw->add_option("--reply-length", a.raw_reply_length, "Bytes to read back, 0-1024 (0: none)")
        ->type_name("N")
        ->capture_default_str();
    c.raw->add_flag("--allow-short", a.raw_allow_short, "A shorter reply is not a failure");

    c.ports = app.add_subcommand("ports", "List serial ports, and USB bridges by the description --usb takes");
    c.ports->footer(
        "One line each, tab-separated, - for unknown:\n"
        "  provider  kernel or vendor: what drives --usb bridges here\n"
        "  port      PATH [/dev/serial/by-id/NAME...]\n"
        "  usb       DESCRIPTION SERIAL VID:PID PORT");
    return c;
}

using Action = std::function<int(Session&)>;

Timestamps timestamps_of(const std::string& text) {
    if (text.empty()) return Timestamps::kSeconds;
    if (text == "iso") return Timestamps::kIso;
    throw UsageError("invalid timestamps '" + text + "' (--timestamps or --timestamps=iso)");
}

Action plan_stream(const Commands& c, const Arguments& a, StreamRequest& stream) {
    if (given(c.stream_count)) stream.count = number(a.stream_count, "count", 1, UINT32_MAX);
    if (given(c.stream_duration)) {
        const auto duration = parse_seconds(a.stream_duration);
        if (!duration || duration->count() == 0) {
            throw UsageError("invalid duration '" + a.stream_duration + "' (seconds, e.g. 10 or 0.5)");
        }
        stream.duration = *duration;
    }
    const auto silence = parse_seconds(a.stream_silence);
    if (!silence || silence->count() == 0) {
        throw UsageError("invalid silence '" + a.stream_silence + "' (seconds, e.g. 3 or 0.5)");
    }
    stream.silence = *silence;
    if (given(c.stream_timestamps)) stream.timestamps = timestamps_of(a.stream_timestamps);
    if (given(c.stream_output) && a.stream_output.empty()) throw UsageError("empty output file name");
    return [&stream](Session& s) { return run_stream(s, stream); };
}

Action plan_param_get(const Commands& c, const Arguments& a) {
    if (given(c.param_get_code)) {
        if (given(c.param_get_first)) throw UsageError("param get takes either FIRST [COUNT] or --code CODE");
        if (a.param_get_decimal) throw UsageError("param get --code prints a value, always in decimal");
        const std::uint32_t code = parameter_code(a.param_get_code);
        return [code](Session& s) { return run_param_get_code(s, code); };
    }
    if (!given(c.param_get_first)) throw UsageError("param get needs FIRST [COUNT] or --code CODE");
    const std::uint8_t first = byte(a.param_get_first, "parameter index");
    const auto count =
        static_cast<std::uint8_t>(!given(c.param_get_count) ? 1 : number(a.param_get_count, "count", 1, 255));
    check_run_fits(first, count);
    const ByteStyle style = a.param_get_decimal ? ByteStyle::kDecimal : ByteStyle::kHex;
    return [first, count, style](Session& s) { return run_param_get(s, first, count, style); };
}

Action plan_param_set(const Commands& c, const Arguments& a) {
    const auto& args = a.param_set_args;
    if (given(c.param_set_code)) {
        if (args.size() != 1) throw UsageError("param set --code CODE takes exactly one VALUE");
        const std::uint32_t code = parameter_code(a.param_set_code);
        const std::uint32_t count = NEMLO_PARAMETER_CODE_COUNT(code);
        const std::uint32_t max = count == 4 ? UINT32_MAX : (1u << (8 * count)) - 1;
        const std::uint32_t value = number(args[0], "value", 0, max);
        return [code, value](Session& s) { return run_param_set_code(s, code, value); };
    }
    if (args.size() < 2) throw UsageError("param set needs FIRST BYTE... or --code CODE VALUE");
    if (args.size() - 1 > 255) throw UsageError("param set writes at most 255 bytes at once");
    const std::uint8_t first = byte(args[0], "parameter index");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < args.size(); ++i) bytes.push_back(byte(args[i], "byte"));
    check_run_fits(first, static_cast<std::uint32_t>(bytes.size()));
    return [first, bytes](Session& s) { return run_param_set(s, first, bytes); };
}

Action plan_raw(const Arguments& a) {
    std::vector<std::uint8_t> request;
    for (const auto& text : a.raw_bytes) {
        if (!append_hex_bytes(text, request)) throw UsageError("invalid hex byte '" + text + "'");
    }
    const std::uint32_t reply_length = number(a.raw_reply_length, "reply length", 0, 1024);
    const bool allow_short = a.raw_allow_short;
    return [request, reply_length, allow_short](Session& s) { return run_raw(s, request, reply_length, allow_short); };
}

Action plan(const Commands& c, const Arguments& a, StreamRequest& stream) {
    if (c.hello->parsed()) return run_hello;
    if (c.measure->parsed()) {
        MeasureRequest request;
        request.count = number(a.measure_count, "count", 0, UINT32_MAX);
        request.interval = std::chrono::milliseconds{number(a.measure_interval, "interval", 0, UINT32_MAX)};
        if (given(c.measure_timestamps)) request.timestamps = timestamps_of(a.measure_timestamps);
        if (given(c.measure_output)) {
            if (a.measure_output.empty()) throw UsageError("empty output file name");
            request.recording = &stream;
        }
        return [request](Session& s) { return run_measure(s, request); };
    }
    if (c.lock->parsed()) return run_lock;
    if (c.stop->parsed()) return run_stop;
    if (c.stream->parsed()) {
        stream.quiet = a.quiet;
        return plan_stream(c, a, stream);
    }
    if (c.param_get->parsed()) return plan_param_get(c, a);
    if (c.param_set->parsed()) return plan_param_set(c, a);
    if (c.flash_save->parsed()) return run_flash_save;
    if (c.flash_restore->parsed()) return run_flash_restore;
    if (c.raw->parsed()) return plan_raw(a);
    throw UsageError("no command given");
}

Target target_of(const Commands& c, const Arguments& a) {
    Target t;
    if (given(c.usb)) {
        t.family = &kUsbFamily;
        if (a.usb.empty()) throw UsageError("empty USB description");
        t.name = a.usb;
        t.where = "USB device '" + a.usb + "'";
    } else {
        if (!given(c.port) || a.port.empty()) throw UsageError("no port given (PORT, -p/--port or --usb)");
        t.name = a.port;
        t.where = a.port;
    }
    t.baud = number(a.baud, "baud rate", 1, UINT32_MAX);
    t.address = static_cast<std::int32_t>(number(a.address, "address", 0, 255));
    t.json = a.json;
    t.trace = a.trace;
    t.sysfs_root = a.sysfs_root;
    t.dev_root = a.dev_root;
    return t;
}

bool is_existing_path(const std::string& text) {
    struct stat st {};
    return text.find('/') != std::string::npos || ::stat(text.c_str(), &st) == 0;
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
int parse_error(CLI::App& app, const Commands& c, const Arguments& a, const CLI::ParseError& e) {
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
        if (given(c.port) && !left.empty()) {
            // "nemlo PORT frobnicate": the first word after the port names no command.
            message = "unknown command '" + left.front() + "'" + suggestion(left.front(), command_names(app));
        } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            // "nemlo frobnicate" reads the word as the port.
            message = given(c.port) && !is_existing_path(a.port)
                          ? "unknown command '" + a.port + "'" + suggestion(a.port, command_names(app))
                          : "no command given";
        }
    }
    report(one_line(message) + " (see " + help + ")", kExitUsage);
    return kExitUsage;
}

// Whether the command's result goes to stdout: everything prints there with
// --json; otherwise the writes (lock, stop, flash, param set, raw without a
// reply) print nothing, and a stream recorded with -o prints its rows to
// the file.
bool prints_result(const Commands& c, const Arguments& a) {
    if (c.stream->parsed()) return !given(c.stream_output);
    if (c.measure->parsed() && given(c.measure_output)) return false;
    if (a.json || c.ports->parsed()) return true;
    if (c.hello->parsed() || c.measure->parsed() || c.param_get->parsed()) return true;
    if (c.raw->parsed()) return parse_number(a.raw_reply_length, 1024).value_or(1) != 0;
    return false;
}

int run(int argc, char** argv, const common::StandardDescriptors& descriptors) {
    CLI::App app{"Talk to a Nemlo sensor over a serial port or an FTDI USB bridge.", "nemlo"};
    Arguments args;
    const Commands commands = define(app, args);
    // Errors in the parse itself are JSON too when --json is anywhere.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) set_json_messages(true);
    }
    if (argc <= 1) {
        // Nothing asked: the usage, where a mistake goes, and bad usage.
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parse_error(app, commands, args, e);
    }
    set_json_messages(args.json);
    // "param get": the chain of commands given, for every JSON line.
    {
        std::string name;
        for (const CLI::App* sub = &app;;) {
            const auto subs = sub->get_subcommands();
            if (subs.empty()) break;
            sub = subs.back();
            name += (name.empty() ? "" : " ") + sub->get_name();
        }
        set_command_name(name);
    }

    // A result with nowhere to go is not asked for: nothing is sent.
    if (!descriptors.stdout_writable && prints_result(commands, args)) {
        report(descriptors.closed[1] ? "cannot write the result: stdout is closed"
                                     : "cannot write the result: stdout is open for reading only");
        return kExitFailed;
    }

    // Listing the ports opens none.
    if (commands.ports->parsed()) {
        if (given(commands.port) || given(commands.usb)) {
            report("ports takes no PORT or --usb", kExitUsage);
            return kExitUsage;
        }
        args.ports.json = args.json;
        if (!args.sysfs_root.empty()) args.ports.sysfs_root = args.sysfs_root;
        if (!args.dev_root.empty()) args.ports.dev_root = args.dev_root;
        return run_ports(args.ports);
    }

    Target sensor;
    StreamRequest stream;
    Action action;
    try {
        sensor = target_of(commands, args);
        action = plan(commands, args, stream);
        // The bridge's driver keeps its own read time-out, which a shorter
        // silence cannot cut short.
        if (commands.stream->parsed() && sensor.family->usb && stream.silence < kUsbStreamRead) {
            throw UsageError("--silence-s must be at least " + std::to_string(kUsbStreamRead.count() / 1000) + "." +
                             std::to_string(kUsbStreamRead.count() % 1000 / 100) +
                             " s with --usb (the bridge's read time-out)");
        }
    } catch (const UsageError& e) {
        report(e.what(), kExitUsage);
        return kExitUsage;
    }

    // The output file is opened and locked before the port opens, so a
    // stream that could not be recorded is never started; its content is
    // left alone until the sensor has answered.
    if (commands.stream->parsed() && given(commands.stream_output)) {
        stream.append = args.stream_append;
        if (!prepare_recording(stream, args.stream_output)) return kExitFailed;
    }
    if (commands.measure->parsed() && given(commands.measure_output)) {
        stream.append = args.measure_append;
        if (!prepare_recording(stream, args.measure_output)) return kExitFailed;
    }

    install_stop_handlers();
    int status = kExitOk;
    {
        Session session(sensor);
        if (!session.open()) {
            report(session.open_failure());
            status = kExitFailed;
        } else {
            // A sensor that sends what nobody asked for (a stream another
            // program started, or one a killed tool left running) would
            // have its bytes taken for the reply: refused before anything
            // is sent. Stop is what ends it.
            status =
                !commands.stop->parsed() && !session.nothing_in_flight() ? session.fail_unrequested() : action(session);
            if (!session.close() && status == kExitOk) {
                report("cannot close " + sensor.where);
                status = kExitFailed;
            }
        }
    }
    if (!finish_recording(stream) && status == kExitOk) {
        report("cannot write to " + stream.out_name);
        status = kExitFailed;
    }
    if (std::fflush(stdout) != 0 && !note_output_error(errno) && status == kExitOk) {
        report("cannot write to stdout (" + error_text(errno) + ")");
        status = kExitFailed;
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
    try {
        return nemlo::cli::run(argc, argv, descriptors);
    } catch (const std::exception& e) {
        nemlo::cli::report(e.what());
    } catch (...) {
        nemlo::cli::report("unexpected failure");
    }
    return nemlo::cli::kExitFailed;
}
