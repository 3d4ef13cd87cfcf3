// nemlo as a user runs it: the built binary against nemlo-sim for results,
// and against a scripted pseudo-terminal (Peer) where the bytes on the wire
// or the order of requests matter.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "process.h"
#include "pseudo_terminal.h"

namespace nemlo::cli_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

// The first word of the argument lists that with_port builds; the two tests that write a shell
// command themselves name it directly, as that shell's $0.
const std::string kNemlo = NEMLO_TOOL_PATH;
// Opening this fails with exit 1, while bad usage exits 2 and help or version exits 0. A test that
// passes it as the port therefore learns from the exit code alone whether the tool got as far as
// opening.
const std::string kMissingPort = "/nonexistent/ttyNEMLO0";

// "PORT" in a case's arguments stands for the port under test.
Args with_port(const Args& args, const std::string& port) {
    // The program path goes first because the whole list becomes the argv of the process. Only an
    // argument equal to PORT is replaced, so a case has to write {"--port", "PORT"} as two words;
    // "--port=PORT" would reach the tool as it stands.
    Args out{kNemlo};
    for (const auto& a : args) out.push_back(a == "PORT" ? port : a);
    return out;
}

// Runs the tool to its end and hands back its exit code and both outputs. Tests that must signal
// the tool while it works, or wait for its first rows, start a Child instead. A port of "" is for
// cases without the word PORT.
Outcome nemlo(const Args& args, const std::string& port) { return run(with_port(args, port)); }

// Joins with single spaces and no quoting, which is enough for traces. The zsh and fish helpers
// also use it to build the typed line: an empty last word leaves a trailing space, so {"nemlo",
// "param", ""} becomes "nemlo param ", which is how a shell sees that a new word has begun.
std::string joined(const Args& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1. The tests that poll
// a growing file rely on this, since a row still being written does not count yet.
std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A failure says what failed in exactly one line.
::testing::AssertionResult one_line(const std::string& err) {
    // The count comes first: it is 0 for empty text, and back() may not be called on an empty
    // string. A count of 1 with the newline at the end leaves no room for text after it.
    if (line_count(err) == 1 && err.back() == '\n') return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stderr is not one line: '" << err << "'";
}

// "index,value" and then `values` with their indices from 0.
std::string csv(std::size_t count, std::uint16_t value) {
    // csv(2, 4660) gives "index,value\n0,4660\n1,4660\n". It serves where the number of rows is
    // known beforehand; consecutive_csv serves where time or a signal decides it.
    std::string out = "index,value\n";
    for (std::size_t i = 0; i < count; ++i) out += std::to_string(i) + "," + std::to_string(value) + "\n";
    return out;
}

// Every line after the header is "i,value" with i counting up from 0.
::testing::AssertionResult consecutive_csv(const std::string& out, std::uint16_t value) {
    // A header with no rows passes, so callers that need rows check line_count as well. getline
    // drops the newline, so a last row without one passes too. The line number in a failure is the
    // row's index, with the header not counted.
    std::istringstream in(out);
    std::string line;
    if (!std::getline(in, line) || line != "index,value") {
        return ::testing::AssertionFailure() << "no CSV header in '" << out << "'";
    }
    for (std::size_t i = 0; std::getline(in, line); ++i) {
        if (line != std::to_string(i) + "," + std::to_string(value)) {
            return ::testing::AssertionFailure() << "line " << i << " is '" << line << "'";
        }
    }
    return ::testing::AssertionSuccess();
}

// Two requests to address 1 back to back: 0x87 starts the stream and 0x88 stops it. Comparing all
// that a Peer received with this shows that each went out once, in this order, with nothing
// between or after.
const Bytes kStartThenStop = {0x01, 0x87, 0x01, 0x88};

// d0..d7 = 01..08: the words show which byte lands in which half.
const Args kSimulatorOptions = {"--value", "4660", "--hello", "0102030405060708"};

// ---- Results against the simulator -----------------------------------------

struct ResultCase {
    // May hold the word PORT anywhere; the loops that run the case put the simulator's port in its
    // place.
    Args args;
    std::string out;
};

TEST(CliResults, ExactOutputForEachCommand) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string hello = "byte0=0x01 byte1=0x02 word0=0x0403 word1=0x0605 word2=0x0807\n";
    const ResultCase cases[] = {
        {{"PORT", "hello"}, hello},
        {{"-p", "PORT", "hello"}, hello},
        {{"hello", "--port", "PORT", "--address", "0x01", "--baud", "9600"}, hello},
        {{"PORT", "--json", "hello"},
         "{\"ok\":true,\"command\":\"hello\",\"byte0\":1,\"byte1\":2,\"word0\":1027,\"word1\":1541,\"word2\":2055}\n"},
        {{"PORT", "measure"}, "4660\n"},
        {{"PORT", "measure", "--count", "3", "--interval-ms", "20"}, "4660\n4660\n4660\n"},
        {{"PORT", "measure", "--count", "2", "--json"},
         "{\"ok\":true,\"command\":\"measure\",\"index\":0,\"value\":4660}\n"
         "{\"ok\":true,\"command\":\"measure\",\"index\":1,\"value\":4660}\n"},
        // A short reply that --allow-short accepts is marked so.
        {{"PORT", "--json", "raw", "0186", "--reply-length", "8", "--allow-short"},
         "{\"ok\":true,\"command\":\"raw\",\"reply\":[132,131,130,129],\"short\":true,\"expected\":8}\n"},
        {{"PORT", "--json", "lock"}, "{\"ok\":true,\"command\":\"lock\"}\n"},
        // 4660 = 0x1234 goes out as nibbles, least significant first.
        {{"PORT", "raw", "01", "86", "--reply-length", "4"}, "84 83 82 81\n"},
        {{"PORT", "raw", "0186", "--reply-length", "4"}, "84 83 82 81\n"},
        // A reply shorter than asked for is printed when allowed.
        {{"PORT", "raw", "0x01", "0x86", "--reply-length", "8", "--allow-short"}, "84 83 82 81\n"},
        {{"PORT", "--json", "raw", "0186", "--reply-length", "4"},
         "{\"ok\":true,\"command\":\"raw\",\"reply\":[132,131,130,129]}\n"},
        {{"PORT", "raw", "01", "88"}, ""},
        {{"PORT", "flash", "save"}, ""},
        {{"PORT", "flash", "restore"}, ""},
        {{"PORT", "stream", "--count", "3"}, csv(3, 4660)},
        {{"PORT", "--json", "stream", "--count", "2"},
         "{\"ok\":true,\"command\":\"stream\",\"index\":0,\"value\":4660}\n{\"ok\":true,\"command\":\"stream\","
         "\"index\":1,\"value\":4660}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = nemlo(c.args, sim.port());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliResults, ParametersReadBackAsWrittenAndSurviveAFlashRoundTrip) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const ResultCase steps[] = {
        {{"PORT", "param", "set", "16", "1", "2", "0xFF"}, ""},
        {{"PORT", "param", "get", "16", "3"}, "0x01 0x02 0xFF\n"},
        {{"PORT", "param", "get", "0x11"}, "0x02\n"},
        {{"PORT", "param", "get", "16", "3", "--decimal"}, "1 2 255\n"},
        {{"PORT", "--json", "param", "get", "16", "3"},
         "{\"ok\":true,\"command\":\"param get\",\"first\":16,\"bytes\":[1,2,255]}\n"},
        {{"PORT", "param", "set", "--code", "0x0220", "0xBEEF"}, ""},
        {{"PORT", "param", "get", "--code", "0x0220"}, "48879\n"},
        {{"PORT", "param", "get", "0x20", "2"}, "0xEF 0xBE\n"},
        // What param get prints pastes back into param set, either way.
        {{"PORT", "param", "set", "0x20", "0xEF", "190"}, ""},
        {{"PORT", "param", "get", "--code", "0x0220"}, "48879\n"},
        {{"PORT", "--json", "param", "get", "--code", "0x0220"},
         "{\"ok\":true,\"command\":\"param get\",\"code\":544,\"value\":48879}\n"},
        {{"PORT", "param", "set", "255", "7"}, ""},
        {{"PORT", "param", "get", "--code", "0x01FF"}, "7\n"},
        {{"PORT", "flash", "save"}, ""},
        {{"PORT", "param", "set", "16", "0", "0", "0"}, ""},
        {{"PORT", "param", "get", "16", "3"}, "0x00 0x00 0x00\n"},
        {{"PORT", "flash", "restore"}, ""},
        {{"PORT", "param", "get", "16", "3"}, "0x01 0x02 0xFF\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(joined(step.args));
        const Outcome r = nemlo(step.args, sim.port());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, step.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliResults, HelpExitsZeroOnStdout) {
    // One case for each depth: the tool itself, a command, and an operation of a command. None of
    // them has a port, so help must also come before the check that one was given.
    for (const Args& args : {Args{"--help"}, Args{"stream", "--help"}, Args{"param", "get", "--help"}}) {
        SCOPED_TRACE(joined(args));
        const Outcome r = nemlo(args, "");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// -V is --version, as -v is --verbose: one line on stdout, nothing opened.
TEST(CliResults, VersionInEitherSpelling) {
    // The long form's output is the reference for the short ones, so the test need not know the
    // version number itself.
    const Outcome long_form = nemlo({"--version"}, "");
    ASSERT_EQ(long_form.exit_code, 0) << long_form.err;
    // rfind with position 0 can only match at the start, which makes it a test for a prefix. The
    // same idiom appears below wherever just the beginning of a message is fixed.
    EXPECT_EQ(long_form.out.rfind("nemlo ", 0), 0u) << long_form.out;
    EXPECT_EQ(line_count(long_form.out), 1u);
    for (const Args& args : {Args{"-V"}, Args{"PORT", "-V"}, Args{"PORT", "hello", "-V"}}) {
        SCOPED_TRACE(joined(args));
        // The missing port would turn into exit 1 if -V were acted on after opening, even where a
        // port and a command stand before it.
        const Outcome r = nemlo(args, kMissingPort);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, long_form.out);
        EXPECT_EQ(r.err, "");
    }
}

// ---- Failures of the port or the sensor: exit 1 ------------------------------

struct SilenceCase {
    Args args;
    // What the message puts in brackets after the port: the request that went unanswered, with the
    // detail that belongs to it, such as the index in hex or the length of the silence.
    std::string operation;
    // Empty except for the stream, which has printed its CSV header before the silence is noticed.
    std::string out;
    // The default suits a sensor that has not answered at all, where a wrong address or speed is
    // likely. A stream that falls silent after some results gets another hint, which
    // SilentSensorStillGetsTheStopRequest checks.
    std::string hint = " - check --address and --baud";
};

TEST(CliFailures, SensorAtAnotherAddressIsReportedOnOneLine) {
    // The simulator answers address 1 only.
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const SilenceCase cases[] = {
        {{"PORT", "--address", "2", "hello"}, "hello", ""},
        {{"PORT", "measure", "--count", "3", "--address", "2"}, "measure", ""},
        {{"PORT", "--address", "2", "param", "get", "16"}, "param get at index 0x10", ""},
        {{"PORT", "--address", "2", "param", "get", "--code", "0x0110"}, "param get", ""},
        {{"PORT", "--address", "2", "flash", "save"}, "flash save", ""},
        {{"PORT", "--address", "2", "flash", "restore"}, "flash restore", ""},
        {{"PORT", "--address", "2", "stream", "--count", "2", "--silence", "0.5"},
         "stream: no result for 0.5 s",
         "index,value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = nemlo(c.args, sim.port());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "no reply from sensor 2 on " + sim.port() + " (" + c.operation + ")" + c.hint + "\n");
    }
}

TEST(CliFailures, PortThatDoesNotExist) {
    const Outcome r = nemlo({"PORT", "hello"}, kMissingPort);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open " + kMissingPort + ": no such file\n");
}

TEST(CliFailures, JsonMessagesAreValidUtf8WhateverThePath) {
    // A path in Latin-1: its byte 0xE9 stands alone.
    const Outcome r = nemlo({"PORT", "--json", "hello"}, "/nonexistent/caf\xE9");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err,
              "{\"ok\":false,\"command\":\"hello\",\"kind\":\"no-port\",\"error\":\"cannot open "
              "/nonexistent/caf\xEF\xBF\xBD: no such file\",\"exit\":3}\n");
}

TEST(CliFailures, UsbBridgeThatDoesNotExist) {
    const Outcome r = nemlo({"--usb", "nemlo test bridge that is not there", "hello"}, "");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "cannot open USB device 'nemlo test bridge that is not there': no FTDI device with description "
              "'nemlo test bridge that is not there' (see nemlo ports)\n");

    const Outcome both = nemlo({"PORT", "--usb", "bridge", "hello"}, kMissingPort);
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_TRUE(one_line(both.err));
}

// ---- Bad usage: exit 2 before the port is opened ------------------------------

struct UsageCase {
    Args args;
    std::string message;  // empty: CLI11's own wording, not checked
};

const UsageCase kBadUsage[] = {
    {{"PORT", "raw", "01", "zz"}, "invalid hex byte 'zz'"},
    {{"PORT", "raw", "181"}, "invalid hex byte '181'"},
    {{"PORT", "raw", "0x181"}, "invalid hex byte '0x181'"},
    {{"PORT", "raw", "01", "--reply-length", "1025"}, "invalid reply length '1025' (0-1024)"},
    {{"PORT", "raw", "01", "--reply-length", "4x"}, "invalid reply length '4x' (0-1024)"},
    {{"PORT", "param", "get", "0x100"}, "invalid parameter index '0x100' (0-255)"},
    {{"PORT", "param", "get", ""}, "invalid parameter index '' (0-255)"},
    {{"PORT", "param", "get", "16", "0"}, "invalid count '0' (1-255)"},
    {{"PORT", "param", "get", "16", "256"}, "invalid count '256' (1-255)"},
    {{"PORT", "param", "get", "250", "7"}, "parameter run of 7 from index 250 goes past index 255"},
    {{"PORT", "param", "get", "--code", "0x0510"},
     "invalid parameter code '0x0510' (0xCCFF: count CC 1-4, first index FF)"},
    {{"PORT", "param", "get", "--code", "0x0010"},
     "invalid parameter code '0x0010' (0xCCFF: count CC 1-4, first index FF)"},
    {{"PORT", "param", "get", "--code", "0x10110"},
     "invalid parameter code '0x10110' (0xCCFF: count CC 1-4, first index FF)"},
    {{"PORT", "param", "get", "--code", "0x02FF"}, "parameter run of 2 from index 255 goes past index 255"},
    {{"PORT", "param", "get", "--code", "0x0110", "16"}, "param get takes either FIRST [COUNT] or --code CODE"},
    {{"PORT", "param", "get"}, "param get needs FIRST [COUNT] or --code CODE"},
    {{"PORT", "param", "set", "16", "256"}, "invalid byte '256' (0-255)"},
    {{"PORT", "param", "set", "16", "1", "x"}, "invalid byte 'x' (0-255)"},
    {{"PORT", "param", "set", "16"}, "param set needs FIRST BYTE... or --code CODE VALUE"},
    {{"PORT", "param", "set", "--code", "0x0110", "0x100"}, "invalid value '0x100' (0-255)"},
    {{"PORT", "param", "set", "--code", "0x0410", "4294967296"}, "invalid value '4294967296' (0-4294967295)"},
    {{"PORT", "param", "set", "--code", "0x0110", "1", "2"}, "param set --code CODE takes exactly one VALUE"},
    {{"PORT", "--address", "12abc", "hello"}, "invalid address '12abc' (0-255)"},
    {{"PORT", "--address", "256", "hello"}, "invalid address '256' (0-255)"},
    {{"PORT", "hello", "--address", "-1"}, "invalid address '-1' (0-255)"},
    {{"PORT", "--baud", "", "hello"}, "invalid baud rate '' (1-4294967295)"},
    {{"PORT", "--baud", "0", "hello"}, "invalid baud rate '0' (1-4294967295)"},
    {{"PORT", "measure", "--count", "4294967296"}, "invalid count '4294967296' (0-4294967295)"},
    {{"PORT", "stream", "--count", "4294967296"}, "invalid count '4294967296' (0-4294967295)"},
    {{"PORT", "stream", "--count", "-1"}, "invalid count '-1' (0-4294967295)"},
    {{"PORT", "measure", "--interval-ms", "1.5"}, "invalid interval '1.5' (0-4294967295)"},
    {{"PORT", "stream", "--silence", "0"}, "invalid silence '0' (seconds, e.g. 3 or 0.5)"},
    {{"--usb", "bridge", "stream", "--silence-s", "0.5"},
     "--silence-s must be at least 1.2 s with --usb (the bridge's read time-out)"},
    {{"PORT", "stream", "--timestamps=utc"}, "invalid timestamps 'utc' (--timestamps or --timestamps=iso)"},
    {{"PORT", "param", "get", "--code", "0x0110", "--decimal"}, "param get --code prints a value, always in decimal"},
    {{"PORT", "stream", "--duration-s", "1e3"}, "invalid duration '1e3' (seconds, e.g. 10 or 0.5)"},
    {{"PORT", "stream", "--duration-s", "0"}, "invalid duration '0' (seconds, e.g. 10 or 0.5)"},
    {{"PORT", "stream", "--count", "1", "--output", ""}, "empty output file name"},
    {{"PORT"}, ""},
    {{"PORT", "frobnicate"}, ""},
    {{"PORT", "hello", "--bogus"}, "unknown option --bogus (see nemlo hello --help)"},
    {{"PORT", "--bogus=1", "hello"}, "unknown option --bogus (see nemlo hello --help)"},
    {{"PORT", "stream", "--cont", "3"}, "unknown option --cont (did you mean --count?) (see nemlo stream --help)"},
    {{"PORT", "--adress", "2", "hello"}, "unknown option --adress (did you mean --address?) (see nemlo hello --help)"},
    {{"PORT", "measure", "--interval", "5"},
     "unknown option --interval (did you mean --interval-ms?) (see nemlo measure --help)"},
    {{"PORT", "raw", "01", "--reply-len", "4"},
     "unknown option --reply-len (did you mean --reply-length?) (see nemlo raw --help)"},
    {{"PORT", "stream", "--sil", "2"}, "unknown option --sil (did you mean --silence-s?) (see nemlo stream --help)"},
    {{"PORT", "stream", "--a"}, "unknown option --a (see nemlo stream --help)"},
    {{"PORT", "--trac", "hello"}, "unknown option --trac (did you mean --trace?) (see nemlo hello --help)"},
    {{"PORT", "mea"}, "unknown command 'mea' (did you mean measure?) (see nemlo --help)"},
    {{"PORT", "hello", "extra"}, "unexpected argument 'extra' (see nemlo hello --help)"},
    {{"PORT", "mesure"}, "unknown command 'mesure' (did you mean measure?) (see nemlo --help)"},
    {{"PORT", "param", "gte", "1"}, "unknown command 'param gte' (did you mean param get?) (see nemlo param --help)"},
    {{"PORT", "xyzzy"}, "unknown command 'xyzzy' (see nemlo --help)"},
    {{"PORT", "measure", "--count"}, ""},
    {{"PORT", "raw"}, ""},
    {{"PORT", "flash"}, ""},
};

TEST(CliBadUsage, RejectedBeforeThePortIsOpened) {
    // Were the port opened first, the missing one would fail with exit 1.
    for (const auto& c : kBadUsage) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = nemlo(c.args, kMissingPort);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(one_line(r.err));
        // Even without a fixed message the case must exit 2, print nothing on stdout and keep to
        // one line on stderr.
        if (!c.message.empty()) {
            EXPECT_EQ(r.err, c.message + "\n");
        }
    }
}

// Every command names an option it does not know as such, with its help.
TEST(CliBadUsage, EveryCommandNamesAnUnknownOption) {
    const struct {
        // The command with just enough arguments to be complete where it needs some, so that
        // --bogus is the only fault left. A bare param or flash lacks its operation, and the
        // unknown option must still be the one reported.
        Args words;
        // The words without their arguments: for {"param", "get", "1"} the help to read is that of
        // "param get".
        std::string help;
    } commands[] = {
        {{"hello"}, "hello"},
        {{"measure"}, "measure"},
        {{"lock"}, "lock"},
        {{"stop"}, "stop"},
        {{"stream"}, "stream"},
        {{"param"}, "param"},
        {{"param", "get", "1"}, "param get"},
        {{"param", "set", "1", "2"}, "param set"},
        {{"flash"}, "flash"},
        {{"flash", "save"}, "flash save"},
        {{"flash", "restore"}, "flash restore"},
        {{"raw", "01"}, "raw"},
        {{"ports"}, "ports"},
    };
    for (const auto& c : commands) {
        Args args{"PORT"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        // Placed last, so the option falls to the innermost command and the message has to name
        // that command's help rather than the tool's.
        args.push_back("--bogus");
        SCOPED_TRACE(joined(args));
        const Outcome r = nemlo(args, kMissingPort);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "unknown option --bogus (see nemlo " + c.help + " --help)\n");
    }
}

TEST(CliBadUsage, NothingReachesTheWire) {
    // One Peer for the whole table: the port is a working one this time, and a byte sent by any of
    // the cases would still be in received() at the end.
    Peer peer;
    for (const auto& c : kBadUsage) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = nemlo(c.args, peer.port());
        EXPECT_EQ(r.exit_code, 2);
    }
    // The tool has exited by now, but a byte it wrote might still be on its way through the
    // terminal. Without the pause an empty result could just mean that the test looked too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.received(), Bytes{});
}

TEST(CliBadUsage, NoPortGiven) {
    const Outcome r = nemlo({"hello"}, "");
    EXPECT_EQ(r.exit_code, 2);
    // Only the start is fixed; what the brackets say is left open, apart from having to end on the
    // same line.
    EXPECT_EQ(r.err.rfind("no port given (", 0), 0u) << r.err;
    EXPECT_TRUE(one_line(r.err));
}

// ---- Exact bytes on the wire --------------------------------------------------

TEST(CliWire, RawSendsTheBytesAsGivenAndPrintsTheReply) {
    Peer peer;
    peer.answer(3, {0xAB, 0xCD});
    // Three spellings of a hex byte, bare, with 0x and in lower case, must give plain bytes.
    // Nothing may be added around them: raw sends no address of its own, so the leading 01 is the
    // caller's.
    const Outcome r = nemlo({"PORT", "raw", "01", "0x86", "7f", "--reply-length", "2"}, peer.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "AB CD\n");
    EXPECT_EQ(peer.received(), (Bytes{0x01, 0x86, 0x7F}));
}

TEST(CliWire, ParameterRunGoesToTheAddressGivenInHex) {
    Peer peer;
    // The Peer is given no reply to send, so exit 0 also shows that param set waits for none. A
    // frame is the address, 0x83, then index and value as nibbles, low one first, with the top bit
    // set. Index 17 is 0x11, hence 81 81, and value 2 is 82 80.
    const Outcome r = nemlo({"PORT", "--address", "0x02", "param", "set", "16", "1", "2"}, peer.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One frame per byte, the last byte first: index 17 := 2, then 16 := 1.
    EXPECT_EQ(peer.received(), (Bytes{0x02, 0x83, 0x81, 0x81, 0x82, 0x80, 0x02, 0x83, 0x80, 0x81, 0x81, 0x80}));
}

TEST(CliWire, ParameterCodeValueGoesOutLittleEndian) {
    Peer peer;
    // Code 0x0210 means two bytes from index 0x10. The low byte 0x34 belongs at the lower index
    // and goes out as 84 83; the high byte 0x12 belongs at 0x11 and goes out as 82 81.
    const Outcome r = nemlo({"PORT", "param", "set", "--code", "0x0210", "0x1234"}, peer.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 0x12 to index 0x11 first, then 0x34 to index 0x10.
    EXPECT_EQ(peer.received(), (Bytes{0x01, 0x83, 0x81, 0x81, 0x82, 0x81, 0x01, 0x83, 0x80, 0x81, 0x84, 0x83}));
}

// ---- A sensor that sends what nobody asked for ------------------------------------

// It streams for ever and ignores stop: no command takes its results for a
// reply, none sends it anything, and each says what ends it.
TEST(CliUnrequested, NoCommandTrustsASensorThatKeepsStreaming) {
    const Args commands[] = {
        {"PORT", "hello"},
        {"PORT", "measure"},
        {"PORT", "measure", "--count", "5"},
        {"PORT", "lock"},
        {"PORT", "param", "get", "0", "2"},
        {"PORT", "param", "get", "--code", "0x0210"},
        {"PORT", "param", "set", "0x10", "1"},
        {"PORT", "param", "set", "--code", "0x0110", "1"},
        {"PORT", "flash", "save"},
        {"PORT", "flash", "restore"},
        {"PORT", "raw", "01", "81", "--reply-length", "16"},
        {"PORT", "stream", "--count", "3"},
        {"PORT", "--json", "hello"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(joined(args));
        Peer peer;
        peer.babble(0xD204);
        const Outcome r = nemlo(args, peer.port());
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(r.out, "");
        const std::string message = "sensor 1 on " + peer.port() +
                                    " is sending unrequested data (still streaming?) - run nemlo " + peer.port() +
                                    " stop";
        EXPECT_EQ(r.err, args[1] == "--json"
                             ? "{\"ok\":false,\"command\":\"hello\",\"kind\":\"unrequested\",\"error\":\"" + message +
                                   "\",\"exit\":6}\n"
                             : message + "\n");
        EXPECT_EQ(peer.received(), Bytes{});
    }
}

// On a slow line a backlog arrives a result at a time (at 300 baud one
// every 147 ms): the listening before the first request outlasts the gaps,
// so nothing is sent into it.
TEST(CliUnrequested, ASlowLinesBacklogIsFoundBeforeAnythingIsSent) {
    for (const char* command : {"hello", "measure"}) {
        SCOPED_TRACE(command);
        Peer peer;
        peer.babble(0xD204, 100ms);
        const Outcome r = nemlo({"PORT", "--baud", "300", command}, peer.port());
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(peer.received(), Bytes{});
    }
}

// A sensor that starts streaming once it has answered: on a slow line its
// results come far apart, and the listening after the reply outlasts the
// gap, so the record is not trusted.
TEST(CliUnrequested, ASlowLinesStreamAfterTheReplyIsFound) {
    Peer peer;
    const Bytes hello(16, 0x81);
    peer.answer(2, hello);
    peer.babble_after(2, 0xD204, 100ms);
    const Outcome r = nemlo({"PORT", "--baud", "300", "hello"}, peer.port());
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sensor 1 on " + peer.port() + " is sending unrequested data (still streaming?) - run nemlo " +
                         peer.port() + " stop\n");
    EXPECT_EQ(peer.received(), (Bytes{0x01, 0x81}));
}

// A sensor that starts streaming while the tool waits for its reply, on a
// fast line: once the command has watched the line long enough, the look
// after the reply waits no more, but what came behind the reply is already
// there, and the value is not printed.
TEST(CliUnrequested, AStreamBehindTheReplyIsFoundByTheLookAfterIt) {
    Peer peer;
    peer.answer(2, value_bytes(4660));
    peer.babble_after(2, 0xD204, 5ms);
    const Outcome r = nemlo({"PORT", "--baud", "115200", "measure", "--count", "3"}, peer.port());
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sensor 1 on " + peer.port() + " is sending unrequested data (still streaming?) - run nemlo " +
                         peer.port() + " stop\n");
    EXPECT_EQ(peer.received(), (Bytes{0x01, 0x86}));  // one measure request
}

TEST(CliUnrequested, TheFixNamesTheAddressUsed) {
    Peer peer;
    peer.babble(0xD204);
    const Outcome r = nemlo({"PORT", "--address", "7", "hello"}, peer.port());
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.err, "sensor 7 on " + peer.port() + " is sending unrequested data (still streaming?) - run nemlo " +
                         peer.port() + " --address 7 stop\n");
}

// A stream whose sensor goes on after the stop: the tool says so rather
// than leave the line to the next command; after a signal it does not wait
// the full drain for it.
TEST(CliUnrequested, AStreamThatGoesOnAfterItsStopFails) {
    Peer peer;
    peer.stream_ignoring_stop(4660);
    const Outcome r = nemlo({"PORT", "stream", "--count", "5"}, peer.port());
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.out, csv(5, 4660));
    EXPECT_EQ(r.err,
              "sensor 1 on " + peer.port() + " is still sending after stop (is another program streaming it?)\n");

    Peer other;
    other.stream_ignoring_stop(4660);
    Child child(with_port({"PORT", "stream"}, other.port()));
    ASSERT_TRUE(child.wait_for_lines(3, 5s));
    child.send(SIGTERM);
    // The drain after the stop is bounded: the tool ends although the
    // sensor never does (the wait fails the test if it does not).
    const Outcome stopped = child.wait(10s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 143);
    EXPECT_EQ(stopped.err,
              "sensor 1 on " + other.port() + " is still sending after stop (is another program streaming it?)\n");
}

TEST(CliUnrequested, StopThatTheSensorIgnoresFails) {
    Peer peer;
    peer.babble(0xD204);
    const Outcome r = nemlo({"PORT", "stop"}, peer.port());
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.err,
              "sensor 1 on " + peer.port() + " is still sending after stop (is another program streaming it?)\n");
    EXPECT_EQ(peer.received(), (Bytes{0x01, 0x88}));
}

// ---- Late replies -----------------------------------------------------------------

// A sensor slower than the library's read: its reply lands after the read
// gave up. Whatever the line's speed, a command prints its own answer or
// fails; never the reply to an earlier request, and a stream after a failed
// command is not thrown out of step by it. The flash holds byte i at index
// i, so each index's answer is known.
TEST(CliLateReplies, NeverAnotherRequestsAnswer) {
    const std::string flash = testing::TempDir() + "nemlo-late-flash-" + std::to_string(::getpid());
    {
        std::ofstream out(flash, std::ios::binary);
        for (int i = 0; i < 256; ++i) out.put(static_cast<char>(i));
    }
    for (const char* baud : {"300", "115200"}) {
        for (const char* latency : {"150", "280"}) {
            SCOPED_TRACE(std::string(baud) + " baud, " + latency + " ms late");
            Simulator sim({"--latency-ms", latency, "--flash-file", flash, "--value", "4660", "--baud", baud});
            ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
            for (const std::string index : {"0x30", "0x41"}) {
                // Tried again as a script would, until it works.
                for (int attempt = 0; attempt < 2; ++attempt) {
                    const Outcome r = nemlo({"PORT", "--baud", baud, "param", "get", index}, sim.port());
                    if (r.exit_code == 0) {
                        EXPECT_EQ(r.out, "0x" + index.substr(2) + "\n") << "attempt " << attempt;
                        break;
                    }
                    EXPECT_EQ(r.exit_code, 1) << r.err;
                    EXPECT_EQ(r.out, "");
                    EXPECT_TRUE(one_line(r.err));
                }
            }
            const Outcome failed = nemlo({"PORT", "--baud", baud, "param", "get", "0x37"}, sim.port());
            const Outcome streamed = nemlo({"PORT", "--baud", baud, "stream", "-c", "5"}, sim.port());
            if (streamed.exit_code == 0) {
                EXPECT_EQ(streamed.out, csv(5, 4660)) << failed.err;
            } else {
                EXPECT_TRUE(consecutive_csv(streamed.out, 4660)) << streamed.out;
            }
        }
    }
    std::remove(flash.c_str());
}

// The late reply is named, not blamed on the address or the speed.
TEST(CliLateReplies, ALateReplyIsNamed) {
    Simulator sim({"--latency-ms", "280"});
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const Outcome r = nemlo({"PORT", "param", "get", "0x37"}, sim.port());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "no reply from sensor 1 on " + sim.port() +
                         " (param get at index 0x37) - 2 bytes came late and were dropped (a slow sensor or line?)\n");
}

// ---- Failure kinds ---------------------------------------------------------------

// Each kind of failure has its exit status and its word in the JSON error,
// and every JSON line names the command, a parse error's included.
TEST(CliFailureKinds, EachKindHasItsStatusAndWord) {
    Peer silent;
    Peer babbling;
    babbling.babble(0xD204);
    Peer held;
    const int holder = ::open(held.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    Simulator hanging_up({"--hang-up-after", "1"});
    ASSERT_FALSE(hanging_up.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const struct {
        Args args;  // PORT: the case's port
        std::string port;
        std::string command;
        std::string kind;
        int exit_code;
    } cases[] = {
        {{"PORT", "--json", "measure", "--count", "x"}, silent.port(), "measure", "usage", 2},
        {{"PORT", "--json", "param", "get", "--bogus"}, silent.port(), "param get", "usage", 2},
        {{"--json", "--bogus"}, silent.port(), "", "usage", 2},
        {{"PORT", "--json", "hello"}, kMissingPort, "hello", "no-port", 3},
        {{"PORT", "--json", "hello"}, "/dev/null", "hello", "no-port", 3},
        {{"PORT", "--json", "hello"}, held.port(), "hello", "busy", 5},
        {{"PORT", "--json", "hello"}, silent.port(), "hello", "no-reply", 1},
        {{"PORT", "--json", "measure"}, hanging_up.port(), "measure", "no-reply", 1},
        {{"PORT", "--json", "hello"}, babbling.port(), "hello", "unrequested", 6},
        {{"PORT", "--json", "stream", "-o", "/nonexistent/dir/x.csv"}, silent.port(), "stream", "output", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args) + " on " + c.port);
        const Outcome r = nemlo(c.args, c.port);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(one_line(r.err));
        const std::string start =
            "{\"ok\":false,\"command\":\"" + c.command + "\",\"kind\":\"" + c.kind + "\",\"error\":\"";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("\",\"exit\":" + std::to_string(c.exit_code) + "}\n")) << r.err;
    }
    ::close(holder);
}

// The trace's JSON lines name the command too.
TEST(CliFailureKinds, TraceLinesNameTheCommand) {
    Peer peer;
    const Outcome r = nemlo({"PORT", "--json", "--trace", "hello"}, peer.port());
    std::istringstream in(r.err);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(line.starts_with("{\"command\":\"hello\",") || line.starts_with("{\"ok\":false,\"command\":\"hello\","))
            << line;
    }
    EXPECT_GT(lines, 2u);
}

// ---- Streaming ------------------------------------------------------------------

TEST(CliStream, CsvToAFileAndNothingOnStdout) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = ::testing::TempDir() + "nemlo-cli-stream-" + std::to_string(::getpid()) + ".csv";
    const Outcome r = nemlo({"PORT", "stream", "--count", "20", "--output", file}, sim.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, csv(20, 4660));
    std::remove(file.c_str());
}

TEST(CliStream, DurationEndsTheStream) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const Outcome r = nemlo({"PORT", "stream", "--duration-s", "0.5"}, sim.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(consecutive_csv(r.out, 4660));
    // A result every 10 ms: loosely, some but not unbounded.
    EXPECT_GE(line_count(r.out), 5u);
    EXPECT_GE(r.elapsed, 400ms);
    EXPECT_LT(r.elapsed, 5s);
}

// --count and --duration-s together: whichever comes first ends it; -c is
// --count.
TEST(CliStream, CountAndDurationTogetherWhicheverComesFirst) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const Outcome by_count = nemlo({"PORT", "stream", "-c", "3", "--duration-s", "30"}, sim.port());
    EXPECT_EQ(by_count.exit_code, 0) << by_count.err;
    EXPECT_EQ(by_count.out, csv(3, 4660));
    EXPECT_LT(by_count.elapsed, 10s);
    const Outcome by_time = nemlo({"PORT", "stream", "--count", "1000000", "--duration-s", "0.3"}, sim.port());
    EXPECT_EQ(by_time.exit_code, 0) << by_time.err;
    EXPECT_TRUE(consecutive_csv(by_time.out, 4660));
    EXPECT_LT(line_count(by_time.out), 1000u);
    const Outcome measured = nemlo({"PORT", "measure", "-c", "2"}, sim.port());
    EXPECT_EQ(measured.exit_code, 0) << measured.err;
    EXPECT_EQ(measured.out, "4660\n4660\n");
}

// measure --count 0 measures until it is stopped.
TEST(CliStream, MeasureCountZeroRunsUntilInterrupted) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    Child child(with_port({"PORT", "measure", "--count", "0"}, sim.port()));
    ASSERT_TRUE(child.wait_for_lines(5, 10s));
    child.send(SIGINT);
    const Outcome r = child.wait(5s);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(line_count(r.out), 5u);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) EXPECT_EQ(line, "4660");
}

// stream --count 0, as measure's: no limit, until it is stopped.
TEST(CliStream, StreamCountZeroRunsUntilInterrupted) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    Child child(with_port({"PORT", "stream", "-c", "0"}, sim.port()));
    ASSERT_TRUE(child.wait_for_lines(5, 10s));
    child.send(SIGINT);
    const Outcome r = child.wait(5s);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(consecutive_csv(r.out, 4660));
}

TEST(CliStream, SilentSensorStillGetsTheStopRequest) {
    Peer peer;
    // Three results and then silence, with ten asked for. The tool must keep the three rows it has
    // and give up after 0.5 s without another.
    peer.stream(4660, 3);
    const Outcome r = nemlo({"PORT", "stream", "--count", "10", "--silence", "0.5"}, peer.port());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, csv(3, 4660));
    EXPECT_EQ(r.err, "no reply from sensor 1 on " + peer.port() +
                         " (stream: no result for 0.5 s) - a slower stream needs a longer --silence-s\n");
    // The stop goes out although the command is already failing: the sensor may only be slow, and
    // would otherwise go on streaming into the next command.
    EXPECT_EQ(peer.received(), kStartThenStop);
}

TEST(CliStream, OutputFileIsCreatedBeforeThePortOpens) {
    Peer peer;
    const Outcome r = nemlo({"PORT", "stream", "--count", "1", "-o", "/nonexistent/dir/out.csv"}, peer.port());
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.err, "cannot write to /nonexistent/dir/out.csv (no such file or directory)\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.received(), Bytes{});
}

// ---- Closed standard descriptors -----------------------------------------------------

// The tool run by a shell with some of 0-2 closed or redirected: a closed
// descriptor must not become the port (results or messages would go out on
// the serial line), and a result with nowhere to go is not asked for.
TEST(CliDescriptors, ClosedStandardDescriptorsNeverBecomeThePort) {
    const struct {
        const char* redirect;
        Args args;
        int exit_code;
        std::string err;
        Bytes sent;
    } cases[] = {
        {">&-", {"PORT", "hello"}, 7, "cannot write the result: stdout is closed\n", {}},
        {">&-", {"PORT", "measure"}, 7, "cannot write the result: stdout is closed\n", {}},
        {">&-",
         {"PORT", "--json", "stop"},
         7,
         "{\"ok\":false,\"command\":\"stop\",\"kind\":\"output\",\"error\":\"cannot write the result: stdout is "
         "closed\",\"exit\":7}\n",
         {}},
        {"1</dev/null", {"PORT", "hello"}, 7, "cannot write the result: stdout is open for reading only\n", {}},
        // Nothing to print: the command runs, and only its request goes out.
        {">&-", {"PORT", "stop"}, 0, "", {0x01, 0x88}},
        {"<&-", {"PORT", "stop"}, 0, "", {0x01, 0x88}},
        {"<&- 2>&-", {"PORT", "raw", "01", "86"}, 0, "", {0x01, 0x86}},
        // The failure's message goes nowhere, not onto the line.
        {"2>&-", {"PORT", "hello"}, 1, "", {0x01, 0x81}},
        {"<&- >&- 2>&-", {"PORT", "hello"}, 7, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.redirect) + " " + joined(c.args));
        Peer peer;
        Args argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirect};
        for (const auto& a : with_port(c.args, peer.port())) argv.push_back(a);
        const Outcome r = run(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(peer.received(), c.sent);
    }
}

TEST(CliDescriptors, AStreamRecordedToAFileNeedsNoStdout) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = ::testing::TempDir() + "nemlo-cli-nostdout-" + std::to_string(::getpid()) + ".csv";
    const Outcome r =
        run({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", kNemlo, sim.port(), "stream", "--count", "5", "-o", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), csv(5, 4660));
    std::remove(file.c_str());
}

// nemlo-sim started without stdout: its pseudo-terminal does not take
// descriptor 1, so its path is not written into the line, and a host reads
// the sensor's replies alone.
TEST(CliDescriptors, SimulatorWithoutStdoutServesCleanReplies) {
    const std::string link = ::testing::TempDir() + "nemlo-cli-sim-nostdout-" + std::to_string(::getpid());
    std::remove(link.c_str());
    Child sim({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", NEMLO_SIM_PATH, "--link", link, "--value", "4660", "--hello",
               "0102030405060708"});
    const auto deadline = Clock::now() + 20s;
    while (::access(link.c_str(), F_OK) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::access(link.c_str(), F_OK), 0) << "nemlo-sim did not start" << pty_problem();
    // Its descriptors 0-2 are /dev/null and the terminals it was given, never
    // its own pseudo-terminal.
    char target[256] = {};
    const std::string fd1 = "/proc/" + std::to_string(sim.pid()) + "/fd/1";
    ASSERT_GT(::readlink(fd1.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    const Outcome r = nemlo({"PORT", "--json", "hello"}, link);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ok\":true,\"command\":\"hello\",\"byte0\":1,\"byte1\":2,\"word0\":1027,\"word1\":1541,"
              "\"word2\":2055}\n");
    sim.send(SIGTERM);
    EXPECT_EQ(sim.wait(5s).exit_code, 0);
}

// ---- Recording to a file ----------------------------------------------------------

std::string file_text(const std::string& path) {
    // A file that does not exist reads as "", with no error. The loops that wait for a recording
    // depend on that, since they start polling before the tool has made the file.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string temp_file(const std::string& name) {
    // The path is the same for the same name within one run, so each test picks a name of its own;
    // two tests sharing one would find each other's rows.
    return ::testing::TempDir() + "nemlo-cli-" + name + "-" + std::to_string(::getpid()) + ".csv";
}

// A recording that does not start leaves an existing file as it was, and
// makes no new one: the port is missing, the sensor does not answer hello,
// or it is busy streaming for someone else.
TEST(CliRecording, AFileIsUntouchedUnlessTheRecordingStarts) {
    const struct {
        const char* what;
        std::function<void(Peer&)> arrange;
        bool missing_port;
        std::string err_start;
        int exit_code;
    } cases[] = {
        {"missing port", [](Peer&) {}, true, "cannot open " + kMissingPort, 3},
        {"silent sensor", [](Peer&) {}, false, "no reply from sensor 1 on ", 1},
        {"streaming sensor", [](Peer& p) { p.babble(4660); }, false, "sensor 1 on ", 6},
    };
    for (const auto& c : cases) {
        for (const char* recorder : {"stream", "measure"})
            for (const bool append : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " " + recorder + (append ? " --append" : ""));
                Peer peer;
                c.arrange(peer);
                const std::string port = c.missing_port ? kMissingPort : peer.port();
                const std::string kept = temp_file("kept");
                std::ofstream(kept) << "index,value\n0,17\n1,18\n";
                const std::string fresh = temp_file("fresh");
                std::remove(fresh.c_str());
                for (const std::string& file : {kept, fresh}) {
                    Args args{"PORT", recorder, "--count", "5", "-o", file};
                    if (append) args.push_back("--append");
                    const Outcome r = nemlo(args, port);
                    EXPECT_EQ(r.exit_code, c.exit_code);
                    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
                }
                EXPECT_EQ(file_text(kept), "index,value\n0,17\n1,18\n");
                EXPECT_FALSE(exists(fresh));
                std::remove(kept.c_str());
            }
    }
}

// A second recorder of the same file fails before it opens its port and
// changes nothing: the first one's recording stays whole.
TEST(CliRecording, ASecondRecorderOfTheSameFileFailsAndChangesNothing) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    Peer other;
    const std::string file = temp_file("locked");
    std::remove(file.c_str());
    Child first(with_port({"PORT", "stream", "--duration-s", "20", "-o", file}, sim.port()));
    const auto deadline = Clock::now() + 20s;
    while (line_count(file_text(file)) < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(line_count(file_text(file)), 5u);
    for (const bool append : {false, true}) {
        Args args{"PORT", "stream", "--count", "5", "-o", file};
        if (append) args.push_back("--append");
        const Outcome second = nemlo(args, other.port());
        EXPECT_EQ(second.exit_code, 7);
        EXPECT_EQ(second.err, "cannot record to " + file + ": another program is recording to it\n");
    }
    // The first recording goes on after the refusals: a row more arrives
    // before it is stopped (however slowly a loaded machine runs it).
    const std::size_t after_refusals = line_count(file_text(file));
    const auto more_by = Clock::now() + 20s;
    while (line_count(file_text(file)) <= after_refusals && Clock::now() < more_by) {
        std::this_thread::sleep_for(10ms);
    }
    first.send(SIGINT);
    const Outcome r = first.wait(5s);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_TRUE(consecutive_csv(file_text(file), 4660)) << file_text(file);
    EXPECT_GT(line_count(file_text(file)), after_refusals);
    EXPECT_EQ(other.received(), Bytes{});
    std::remove(file.c_str());
}

TEST(CliRecording, AppendAddsRowsAndWritesTheHeaderOnlyToANewFile) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = temp_file("append");
    std::remove(file.c_str());
    for (int run = 0; run < 2; ++run) {
        const Outcome r = nemlo({"PORT", "stream", "--count", "3", "-o", file, "--append"}, sim.port());
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_EQ(file_text(file), "index,value\n0,4660\n1,4660\n2,4660\n0,4660\n1,4660\n2,4660\n");
    // Without --append the file starts again.
    const Outcome r = nemlo({"PORT", "stream", "--count", "2", "-o", file}, sim.port());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(file_text(file), csv(2, 4660));
    std::remove(file.c_str());
}

// measure records and times its values as a stream does.
TEST(CliRecording, MeasureWritesTimedRowsAndRecordsToAFile) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const Outcome timed = nemlo({"PORT", "measure", "-c", "3", "--timestamps"}, sim.port());
    EXPECT_EQ(timed.exit_code, 0) << timed.err;
    std::istringstream in(timed.out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "index,time,value");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(std::getline(in, line));
        const auto first = line.find(',');
        const auto second = line.rfind(',');
        EXPECT_EQ(line.substr(0, first), std::to_string(i)) << line;
        EXPECT_EQ(line.substr(second + 1), "4660") << line;
        EXPECT_NE(line.substr(first + 1, second - first - 1).find('.'), std::string::npos) << line;
    }
    EXPECT_FALSE(std::getline(in, line));

    const std::string file = temp_file("measure");
    std::remove(file.c_str());
    const Outcome recorded = nemlo({"PORT", "measure", "-c", "3", "-o", file}, sim.port());
    EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
    EXPECT_EQ(recorded.out, "");
    EXPECT_EQ(file_text(file), csv(3, 4660));
    const Outcome appended = nemlo({"PORT", "measure", "-o", file, "--append"}, sim.port());
    EXPECT_EQ(appended.exit_code, 0) << appended.err;
    EXPECT_EQ(file_text(file), csv(3, 4660) + "0,4660\n");
    std::remove(file.c_str());
}

// A file that reaches its size limit (as on a full disk) ends with the
// last whole row, and the tool says why it stopped.
TEST(CliRecording, AFullFileEndsWithAWholeRow) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = temp_file("full");
    std::remove(file.c_str());
    // 1000 bytes: not a whole number of rows.
    const Outcome r = run({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", kNemlo, sim.port(), "stream",
                           "--count", "1000", "-o", file});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.err, "cannot write to " + file + " (file too large)\n");
    const std::string text = file_text(file);
    EXPECT_GT(text.size(), 400u);
    EXPECT_LE(text.size(), 1024u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(consecutive_csv(text, 4660)) << text;
    std::remove(file.c_str());
}

TEST(CliRecording, AnInterruptedRecordingSaysSoInJson) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = temp_file("json");
    Child child(with_port({"PORT", "--json", "stream", "--count", "100000", "-o", file}, sim.port()));
    const auto deadline = Clock::now() + 20s;
    while (line_count(file_text(file)) < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    child.send(SIGTERM);
    const Outcome r = child.wait(5s);
    EXPECT_EQ(r.exit_code, 143);
    const std::string rows = std::to_string(line_count(file_text(file)));
    EXPECT_EQ(r.err, "{\"ok\":false,\"command\":\"stream\",\"kind\":\"interrupted\",\"error\":\"stream interrupted after " + rows +
                         " of 100000 results\",\"exit\":143}\n");
    std::remove(file.c_str());
}

// The parameter is the number of the signal to send.
class CliStreamSignal : public ::testing::TestWithParam<int> {};

TEST_P(CliStreamSignal, StopsTheStreamAndExitsWithTheSignalsStatus) {
    Peer peer;
    // No number of results is given, so the Peer does not fall silent by itself and the signal is
    // what ends the stream. --duration-s below is a ceiling for a tool that ignores it.
    peer.stream(4660);
    Child child(with_port({"PORT", "stream", "--duration-s", "20"}, peer.port()));
    // The header and three rows. Once results have been printed the start request has surely gone
    // out, and the stop must follow.
    ASSERT_TRUE(child.wait_for_lines(4, 5s)) << "no results streamed";
    child.send(GetParam());
    const Outcome r = child.wait(5s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + GetParam()) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(consecutive_csv(r.out, 4660));
    // The point of the test: the tool catches the signal and sends the stop before it exits. A
    // second stop or a missing one would both fail here.
    EXPECT_EQ(peer.received(), kStartThenStop);
}

// Every signal whose default would end the tool with the sensor still
// streaming: a closed terminal, ^C, ^\\, kill, and the user and timer signals.
INSTANTIATE_TEST_SUITE_P(CliSignals, CliStreamSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                           SIGPROF),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// nohup: the hang-up it ignores does not end the stream.
TEST(CliSignals, NohupsIgnoredHangUpStaysIgnored) {
    Simulator sim({"--value", "4660", "--stream-interval-ms", "10"});
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    Child child({"/usr/bin/nohup", kNemlo, sim.port(), "stream", "--count", "150"});
    ASSERT_TRUE(child.wait_for_lines(20, 10s)) << "no results streamed";
    child.send(SIGHUP);
    const Outcome r = child.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, csv(150, 4660));
}

// A background job of a script ignores ^C and ^\ (the shell sets them
// ignored); the tool keeps them so.
TEST(CliSignals, ABackgroundJobOfAScriptKeepsIgnoringInterrupts) {
    Simulator sim({"--value", "4660", "--stream-interval-ms", "10"});
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    const std::string file = testing::TempDir() + "nemlo-background-" + std::to_string(::getpid()) + ".csv";
    std::remove(file.c_str());
    Child child({"/bin/sh", "-c", "\"$0\" \"$1\" stream --count 150 -o \"$2\" & echo $!; wait $!; echo status $?",
                 kNemlo, sim.port(), file});
    const auto pid = child.first_line(5s);
    ASSERT_TRUE(pid.has_value());
    std::this_thread::sleep_for(500ms);
    ::kill(static_cast<pid_t>(std::stol(*pid)), SIGINT);
    ::kill(static_cast<pid_t>(std::stol(*pid)), SIGQUIT);
    const Outcome r = child.wait(20s);
    EXPECT_EQ(r.out, *pid + "\nstatus 0\n") << r.err;
    std::ifstream in(file);
    std::stringstream rows;
    rows << in.rdbuf();
    EXPECT_EQ(rows.str(), csv(150, 4660));
    std::remove(file.c_str());
}

// Whatever the terminal received so far (the slave stays open: no hang-up).
std::string drain(int fd) {
    std::string text;
    for (;;) {
        // The text counts as complete when nothing more comes for 100 ms. This works because drain
        // is called after the child has exited, when all it wrote is already waiting in the
        // terminal.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return text;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(CliStream, RateIsShownInPlaceOnlyWhenStderrIsATerminal) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    sim::PseudoTerminal terminal;
    Child child(with_port({"PORT", "stream", "--duration-s", "1"}, sim.port()), terminal.slave_path());
    const Outcome r = child.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(consecutive_csv(r.out, 4660));
    const std::string shown = drain(terminal.master_fd());
    EXPECT_NE(shown.find(" results/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.front(), '\r');
    // Redrawn in place, then wiped for the one summary line that stays.
    const auto wiped = shown.rfind("\r\033[K");
    ASSERT_NE(wiped, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << "the status must be redrawn in place";
    const std::string summary = shown.substr(wiped + 4);
    EXPECT_NE(summary.find(" results in "), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with(" results/s)\r\n") || summary.ends_with(" results/s)\n")) << summary;
    // Without a terminal (CliResults, CliStream.DurationEndsTheStream) stderr stays empty.
}

TEST(CliStream, QuietShowsNothingOnTheTerminal) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    sim::PseudoTerminal terminal;
    Child child(with_port({"PORT", "-q", "stream", "--count", "20"}, sim.port()), terminal.slave_path());
    const Outcome r = child.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, csv(20, 4660));
    EXPECT_EQ(drain(terminal.master_fd()), "");
}

// Stopped (as ^Z stops it) for longer than the silence, then continued:
// the sensor went on sending, its results waited on the line, and the
// stream goes on with every one of them.
TEST(CliStream, APauseLongerThanTheSilenceKeepsTheStream) {
    Simulator sim({"--value", "4660", "--stream-interval-ms", "10"});
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    Child child(with_port({"PORT", "stream", "--count", "300", "--silence-s", "1"}, sim.port()));
    ASSERT_TRUE(child.wait_for_lines(20, 10s)) << "no results streamed";
    child.send(SIGSTOP);
    std::this_thread::sleep_for(2500ms);
    child.send(SIGCONT);
    const Outcome r = child.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, csv(300, 4660));
}

// A reader that stops reading for longer than the silence: the tool waits
// in its write, which is no silence of the sensor's.
TEST(CliStream, AReaderThatStallsKeepsTheStream) {
    Simulator sim({"--value", "4660", "--stream-interval-ms", "0"});
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    // 5000 rows with their times fill the pipe long before the reader
    // wakes up.
    const Outcome r =
        run({"/bin/sh", "-c", "\"$0\" \"$1\" stream --count 5000 --timestamps=iso --silence-s 1 | (sleep 2.5; cat)",
             kNemlo, sim.port()},
            60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream in(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "index,time,value");
    std::size_t rows = 0;
    for (; std::getline(in, line); ++rows) {
        ASSERT_TRUE(line.starts_with(std::to_string(rows) + ",") && line.ends_with("Z,4660")) << line;
    }
    EXPECT_EQ(rows, 5000u);
}

// -o to whatever takes writes, not only regular files: a device, a pipe
// through /dev/stdout, a FIFO, a shell's process substitution. $0 is nemlo,
// $1 the port, $2 a directory of the test's.
struct DestinationCase {
    std::string script;
    std::string out;
};

TEST(CliRecording, RecordsToPipesFifosAndDevices) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    char dir[] = "/tmp/nemlo-destinations-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const DestinationCase cases[] = {
        {"\"$0\" \"$1\" stream --count 5 -o /dev/null", ""},
        {"\"$0\" \"$1\" stream --count 5 --append -o /dev/null", ""},
        {"\"$0\" \"$1\" stream --count 5 -o /dev/stdout | cat", csv(5, 4660)},
        {"\"$0\" \"$1\" stream --count 5 --append -o /dev/stdout | cat", csv(5, 4660)},
        {"\"$0\" \"$1\" measure --count 3 -o /dev/stdout | cat", csv(3, 4660)},
        {"rm -f \"$2/fifo\"; mkfifo \"$2/fifo\" && { cat \"$2/fifo\" & \"$0\" \"$1\" stream --count 5 -o \"$2/fifo\"; "
         "wait; }",
         csv(5, 4660)},
        {"\"$0\" \"$1\" stream --count 5 -o >(cat > \"$2/sub\"); s=$?; wait $!; cat \"$2/sub\"; exit $s", csv(5, 4660)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Outcome r = run({"/bin/bash", "-c", c.script, kNemlo, sim.port(), dir}, 20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// ---- Smaller things ---------------------------------------------------------------

// The stop hint can be pasted as it is: a path with a space is quoted.
TEST(CliSmall, TheStopHintQuotesAPathWithSpaces) {
    Peer peer;
    peer.babble(0xD204);
    char dir[] = "/tmp/nemlo-hint-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/my sensor";
    ASSERT_EQ(::symlink(peer.port().c_str(), link.c_str()), 0);
    const Outcome r = nemlo({"PORT", "hello"}, link);
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.err, "sensor 1 on " + link + " is sending unrequested data (still streaming?) - run nemlo '" + link +
                         "' stop\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

struct SmallUsageCase {
    Args args;
    std::string err;
};

TEST(CliSmall, MistypedGlobalOptionsAreNamedWhereverTheyStand) {
    const SmallUsageCase cases[] = {
        {{"--verison"}, "unknown option --verison (did you mean --version?) (see nemlo --help)\n"},
        {{"PORT", "--verison"}, "unknown option --verison (did you mean --version?) (see nemlo --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = nemlo(c.args, kMissingPort);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliSmall, PortsHelpShowsNoPort) {
    const Outcome r = nemlo({"ports", "--help"}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage: nemlo [GLOBAL OPTIONS] ports"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nemlo PORT"), std::string::npos) << r.out;
}

// A terminal that cannot redraw a line in place gets no escape sequences,
// only the summary.
TEST(CliSmall, ADumbTerminalGetsTheSummaryAlone) {
    Simulator sim(kSimulatorOptions);
    ASSERT_FALSE(sim.port().empty()) << "nemlo-sim did not start" << pty_problem();
    sim::PseudoTerminal terminal;
    const char* before = std::getenv("TERM");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TERM", "dumb", 1);
    Child child(with_port({"PORT", "stream", "--duration-s", "1"}, sim.port()), terminal.slave_path());
    if (before != nullptr) {
        ::setenv("TERM", saved.c_str(), 1);
    } else {
        ::unsetenv("TERM");
    }
    const Outcome r = child.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    const std::string shown = drain(terminal.master_fd());
    EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\r1"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" results in "), std::string::npos) << shown;
}

// ---- Shell completion ------------------------------------------------------------

const std::string kCompletions = NEMLO_COMPLETIONS_DIR;

// Sorted, one a line, each cut at a tab (fish adds the description there).
std::string sorted_offers(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Without a tab find gives npos and substr keeps the whole line. Empty lines are dropped
        // because printf in the bash helper prints one when there is nothing to offer.
        if (!line.empty()) lines.push_back(line.substr(0, line.find('\t')));
    }
    // Each shell lists its offers in an order of its own; sorting lets one table serve all three.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// What bash offers for the words typed so far (the last one being completed).
std::string bash_offers(const Args& words) {
    // Does what bash does when Tab is pressed: fills COMP_WORDS, points COMP_CWORD at the last
    // word and calls _nemlo, which leaves its offers in COMPREPLY. For nemlo, a port and "str" the
    // index is 2. The completion file is $0, so it is not among the words.
    const std::string script =
        "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nemlo; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"";
    Args argv{"/bin/bash", "-c", script, kCompletions + "/nemlo.bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    const Outcome r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return sorted_offers(r.out);
}

// What zsh's completion system offers for the line typed at its prompt,
// with the tool's _nemlo on fpath.
std::string zsh_offers(const Args& words) {
    // -f keeps the user's start-up files out. The helper script gets the completion directory and
    // the line as typed, where a trailing space from joined() asks for a new word. The longer
    // limit is for starting zsh with its completion system.
    const Outcome r = run({"/usr/bin/zsh", "-f", NEMLO_ZSH_COMPLETE, kCompletions, joined(words)}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return sorted_offers(r.out);
}

// What fish offers for the line, with nemlo.fish loaded and no user
// configuration; fish keeps its own files under a home of the test's.
std::string fish_offers(const Args& words, const std::string& home) {
    // complete -C prints the offers for a line without an interactive prompt, and "and" runs it
    // only if the completion file loaded. Both are passed as arguments, so no path or word has to
    // be quoted inside the script.
    const Outcome r = run({"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                           kCompletions + "/nemlo.fish", joined(words)},
                          30s, {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_DATA_HOME=" + home});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return sorted_offers(r.out);
}

struct CompletionCase {
    Args words;  // the last one is being completed
    // In the form that sorted_offers returns: in alphabetical order, one a line, each ended by a
    // newline.
    std::string offers;
};

// What every shell offers alike: the commands after a port, each command's
// own options with the global ones, the operations of param and flash.
const CompletionCase kCompletionCases[] = {
    {{"nemlo", "/dev/ttyUSB0", "str"}, "stream\n"},
    {{"nemlo", "/dev/ttyUSB0", "stream", "--a"}, "--address\n--append\n"},
    {{"nemlo", "/dev/ttyUSB0", "stream", "--d"}, "--duration-s\n"},
    {{"nemlo", "/dev/ttyUSB0", "stream", "-o", "out.csv", "--app"}, "--append\n"},
    {{"nemlo", "/dev/ttyUSB0", "--baud", "9600", "measure", "--i"}, "--interval-ms\n"},
    {{"nemlo", "/dev/ttyUSB0", "-q", "me"}, "measure\n"},
    {{"nemlo", "-p", "/dev/ttyUSB0", "hel"}, "hello\n"},
    {{"nemlo", "/dev/ttyUSB0", "param", ""}, "get\nset\n"},
    {{"nemlo", "/dev/ttyUSB0", "param", "get", "--d"}, "--decimal\n"},
    {{"nemlo", "/dev/ttyUSB0", "flash", "r"}, "restore\n"},
    {{"nemlo", "/dev/ttyUSB0", "raw", "01", "--r"}, "--reply-length\n"},
    {{"nemlo", "--j"}, "--json\n"},
    {{"nemlo", "/dev/ttyUSB0", "--ver"}, "--verbose\n--version\n"},
};

// The other two shells are skipped where they are not installed; bash is taken as given, and
// without it this test fails.
TEST(CliCompletion, BashOffersCommandsAndTheirOptions) {
    for (const auto& c : kCompletionCases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(bash_offers(c.words), c.offers);
    }
}

TEST(CliCompletion, ZshOffersCommandsAndTheirOptions) {
    if (const std::string p = pty_problem(); !p.empty()) GTEST_SKIP() << "zsh's zpty needs a pseudo-terminal" << p;
    if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no zsh (scripts/setup.sh installs it)";
    for (const auto& c : kCompletionCases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(zsh_offers(c.words), c.offers);
    }
}

TEST(CliCompletion, FishOffersCommandsAndTheirOptions) {
    if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "no fish (scripts/setup.sh installs it)";
    // mkdtemp writes the new name over the six X's, so this has to be an array that can be
    // changed, not a pointer to a literal.
    char home[] = "/tmp/nemlo-fish-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    // All cases share the one home, so fish sets up its own files there once and the directory is
    // removed once at the end.
    for (const auto& c : kCompletionCases) {
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(fish_offers(c.words, home), c.offers);
    }
    std::error_code ignored;
    // The form with an error_code does not throw, so trouble while cleaning up cannot fail a test
    // whose checks have passed.
    std::filesystem::remove_all(home, ignored);
}

// The parser's own tree: one line a command, its path, a tab, its long
// options (the first line, "nemlo", the global ones).
struct TreeNode {
    Args path;
    std::vector<std::string> options;
};

std::vector<TreeNode> command_tree() {
    const Outcome r = run({kNemlo, "--command-tree"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<TreeNode> tree;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        TreeNode node;
        std::istringstream path(line.substr(0, line.find('\t')));
        for (std::string word; path >> word;) node.path.push_back(word);
        std::istringstream options(line.substr(line.find('\t') + 1));
        for (std::string option; options >> option;) node.options.push_back(option);
        tree.push_back(node);
    }
    return tree;
}

// Whether a command of the tree has commands below it (param, flash).
bool is_group(const std::vector<TreeNode>& tree, const Args& path) {
    return std::any_of(tree.begin(), tree.end(), [&](const TreeNode& n) {
        return n.path.size() == path.size() + 1 && std::equal(path.begin(), path.end(), n.path.begin());
    });
}

// Every command of the parser is offered where it may come, and every long
// option of a command (and every global one) after it: a command or option
// the parser has and a completion lacks fails here.
void expect_completions_cover_the_tree(const std::function<std::string(const Args&)>& offers) {
    const std::vector<TreeNode> tree = command_tree();
    ASSERT_GT(tree.size(), 10u);
    const std::vector<std::string>& global = tree.front().options;
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const TreeNode& node = tree[i];
        Args parent_words{"nemlo", "/dev/ttyUSB0"};
        parent_words.insert(parent_words.end(), node.path.begin(), node.path.end() - 1);
        parent_words.push_back("");
        const std::string commands = offers(parent_words);
        EXPECT_NE(commands.find("\n" + node.path.back() + "\n"), std::string::npos)
            << joined(node.path) << " not offered after '" << joined(parent_words) << "': " << commands;
        if (is_group(tree, node.path)) continue;
        Args words{"nemlo", "/dev/ttyUSB0"};
        words.insert(words.end(), node.path.begin(), node.path.end());
        words.push_back("--");
        const std::string options = "\n" + offers(words);
        std::vector<std::string> wanted = node.options;
        wanted.insert(wanted.end(), global.begin(), global.end());
        for (const std::string& option : wanted) {
            EXPECT_NE(options.find("\n" + option + "\n"), std::string::npos)
                << option << " not offered after '" << joined(node.path) << "'";
        }
    }
}

TEST(CliCompletion, BashCoversEveryCommandAndOptionOfTheParser) {
    expect_completions_cover_the_tree([](const Args& words) { return "\n" + bash_offers(words); });
}

TEST(CliCompletion, ZshCoversEveryCommandAndOptionOfTheParser) {
    if (const std::string p = pty_problem(); !p.empty()) GTEST_SKIP() << "zsh's zpty needs a pseudo-terminal" << p;
    if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no zsh (scripts/setup.sh installs it)";
    expect_completions_cover_the_tree([](const Args& words) { return "\n" + zsh_offers(words); });
}

TEST(CliCompletion, FishCoversEveryCommandAndOptionOfTheParser) {
    if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "no fish (scripts/setup.sh installs it)";
    char home[] = "/tmp/nemlo-fish-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const std::string h = home;
    expect_completions_cover_the_tree([&h](const Args& words) { return "\n" + fish_offers(words, h); });
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

// nemlo(1) names every command and every long option of the parser.
TEST(CliManual, NamesEveryCommandAndOptionOfTheParser) {
    std::ifstream in(NEMLO_MANUAL_SOURCE);
    ASSERT_TRUE(in) << NEMLO_MANUAL_SOURCE;
    std::stringstream text;
    text << in.rdbuf();
    const std::string manual = text.str();
    const std::vector<TreeNode> tree = command_tree();
    for (const TreeNode& node : tree) {
        if (node.path.front() != "nemlo" && !is_group(tree, node.path)) {
            EXPECT_NE(manual.find("*" + joined(node.path) + "*"), std::string::npos) << joined(node.path);
        }
        for (const std::string& option : node.options) {
            EXPECT_NE(manual.find("*" + option + "*"), std::string::npos) << option << " of " << joined(node.path);
        }
    }
}

// After the port only the commands come, not the system's terminals.
TEST(CliCompletion, BashOffersNoPortsOnceAPortIsGiven) {
    EXPECT_EQ(bash_offers({"nemlo", "/dev/ttyUSB0", ""}), "flash\nhello\nlock\nmeasure\nparam\nports\nraw\nstop\nstream\n");
    EXPECT_EQ(bash_offers({"nemlo", "-p", "/dev/ttyUSB0", "--baud", "9600", ""}),
              "flash\nhello\nlock\nmeasure\nparam\nports\nraw\nstop\nstream\n");
}

// A path with a space is one offer, whole.
TEST(CliCompletion, BashKeepsAPathWithSpacesWhole) {
    char dir[] = "/tmp/nemlo-complete-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/my port";
    std::ofstream(file).put('\n');
    EXPECT_EQ(bash_offers({"nemlo", std::string(dir) + "/my"}), file + "\n");
    EXPECT_EQ(bash_offers({"nemlo", "/dev/ttyUSB0", "stream", "-o", std::string(dir) + "/my"}), file + "\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// ---- The demo script ------------------------------------------------------------

TEST(CliDemo, RunsToCompletionAgainstTheSimulator) {
    const Outcome r = run({"/bin/bash", NEMLO_DEMO_PATH, NEMLO_BUILD_DIR}, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The script shows each command before its output; the space in front and the newline behind
    // make sure that the whole command is matched to its end.
    for (const char* command : {" hello\n", " measure --count 3\n", " stream --count 20\n"}) {
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
    }
    // The header directly followed by row 0 shows a stream that began properly. Together with the
    // next two checks, row 19 present and row 20 absent, this pins the 20 results without fixing
    // their values.
    EXPECT_NE(r.out.find("\nindex,value\n0,"), std::string::npos);
    EXPECT_NE(r.out.find("\n19,"), std::string::npos);
    EXPECT_EQ(r.out.find("\n20,"), std::string::npos);
}

TEST(CliDemo, FailsWhenTheBuildIsMissing) {
    const Outcome r = run({"/bin/bash", NEMLO_DEMO_PATH, "/nonexistent/build"}, 10s);
    EXPECT_NE(r.exit_code, 0);
    // A build directory that does not exist must give one clear line, not a series of shell errors
    // from the commands that follow.
    EXPECT_TRUE(one_line(r.err));
}

}  // namespace
}  // namespace nemlo::cli_test
