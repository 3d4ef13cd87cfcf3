// nemlo against a misbehaving sensor, as a user meets it: each case a
// sensor behaviour and a command line, and the stdout, the one stderr line
// and the exit status it must give. Then the ways a user stops the tool (a
// ^C on its terminal, SIGTERM, a pipe closed by `head`), and the trace of
// one command of each family against the bytes the sensor received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "fake_system.h"
#include "process.h"
#include "pseudo_terminal.h"
#include "sensor_server.h"

namespace nemlo::cli_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

const std::string kNemlo = NEMLO_TOOL_PATH;

// "PORT" in arguments and expected text stands for the port under test.
std::string with_port(std::string text, const std::string& port) {
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at + port.size())) {
        text.replace(at, 4, port);
    }
    return text;
}

Args command(const Args& args, const std::string& port) {
    Args out{kNemlo};
    for (const auto& a : args) out.push_back(with_port(a, port));
    return out;
}

std::string joined(const Args& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A flash acknowledgement of 0xAB instead of the 0xAA a save expects.
Bytes wrong_flash_ack(const sim::LoggedFrame* request, Bytes bytes) {
    if (request != nullptr && request->bytes.size() >= 2 && request->bytes[1] == 0x84) return {0x8B, 0x8A};
    return bytes;
}

struct BehaviourCase {
    const char* behaviour;
    std::function<void(sim::SensorServer&)> arrange;
    Args args;
    std::string out;
    std::string err;  // the one line, without its newline
    int exit_code;
};

TEST(CliBehaviour, EachFaultGivesItsOutputLineAndStatus) {
    const BehaviourCase cases[] = {
        {"answers", [](sim::SensorServer&) {}, {"PORT", "measure"}, "4660\n", "", 0},
        {"silent",
         [](sim::SensorServer& s) { s.set_silent(true); },
         {"PORT", "hello"},
         "",
         "no reply from sensor 1 on PORT (hello) - check --address and --baud",
         1},
        {"hello cut to 15 bytes",
         [](sim::SensorServer& s) { s.truncate_next_reply(15); },
         {"PORT", "hello"},
         "",
         "no valid reply from sensor 1 on PORT (hello: 15 of 16 bytes)",
         1},
        {"measure cut to 3 bytes",
         [](sim::SensorServer& s) { s.truncate_next_reply(3); },
         {"PORT", "measure"},
         "",
         "no valid reply from sensor 1 on PORT (measure: 3 of 4 bytes)",
         1},
        {"flash acknowledgement 0xAB",
         [](sim::SensorServer& s) { s.set_reply_filter(wrong_flash_ack); },
         {"PORT", "flash", "save"},
         "",
         "no valid reply from sensor 1 on PORT (flash save: acknowledgement 0xAB, expected 0xAA)",
         1},
        {"second parameter byte cut short",
         [](sim::SensorServer& s) {
             // The server copies its filter for every reply: the count is shared.
             s.set_reply_filter([n = std::make_shared<int>(0)](const sim::LoggedFrame* request, Bytes bytes) {
                 if (request != nullptr && ++*n == 2) bytes.resize(1);
                 return bytes;
             });
         },
         {"PORT", "param", "get", "0x10", "3"},
         "",
         "no valid reply from sensor 1 on PORT (param get at index 0x11: 1 of 2 bytes)",
         1},
        {"raw, silent",
         [](sim::SensorServer& s) { s.set_silent(true); },
         {"PORT", "raw", "01", "81", "--reply-length", "16"},
         "",
         "no reply from sensor on PORT (raw)",
         1},
        {"raw, 15 of 16 bytes",
         [](sim::SensorServer& s) { s.truncate_next_reply(15); },
         {"PORT", "raw", "01", "81", "--reply-length", "16"},
         "8E 84 81 80 82 80 81 80 89 83 80 83 80 81 80\n",
         "no valid reply from sensor on PORT (raw: 15 of 16 bytes)",
         1},
        {"raw, 15 of 16 bytes allowed",
         [](sim::SensorServer& s) { s.truncate_next_reply(15); },
         {"PORT", "raw", "01", "81", "--reply-length", "16", "--allow-short"},
         "8E 84 81 80 82 80 81 80 89 83 80 83 80 81 80\n",
         "",
         0},
        // A long paced request, so the sensor's side is gone well before the
        // last of its bytes (10 ms apart) is written, however slow the host.
        {"hangs up after the first request byte",
         [](sim::SensorServer& s) { s.hang_up_after_received(1); },
         {"PORT",
          "raw",
          "01",
          "81",
          "82",
          "83",
          "84",
          "85",
          "86",
          "87",
          "88",
          "89",
          "8A",
          "8B",
          "8C",
          "8D",
          "8E",
          "8F",
          "80",
          "81",
          "82",
          "83",
          "--reply-length",
          "1"},
         "",
         "cannot send to sensor on PORT (raw: port closed by the other end)",
         1},
        {"hangs up within its reply",
         [](sim::SensorServer& s) { s.hang_up_after_sent(8); },
         {"PORT", "hello"},
         "",
         "lost sensor 1 on PORT (hello: port closed by the other end)",
         1},
        {"streams every 400 ms",
         [](sim::SensorServer& s) { s.model().set_stream_interval(std::chrono::milliseconds(400)); },
         {"PORT", "stream", "--count", "3"},
         "index,value\n0,4660\n1,4660\n2,4660\n",
         "",
         0},
        {"never streams",
         [](sim::SensorServer& s) { s.set_silent(true); },
         {"PORT", "stream", "--silence", "0.5"},
         "index,value\n",
         "no reply from sensor 1 on PORT (stream: no result for 0.5 s) - check --address and --baud",
         1},
        // Shorter than one stream read's time-out (0.3 s), and still honoured.
        {"never streams, short silence",
         [](sim::SensorServer& s) { s.set_silent(true); },
         {"PORT", "stream", "--silence", "0.05"},
         "index,value\n",
         "no reply from sensor 1 on PORT (stream: no result for 0.05 s) - check --address and --baud",
         1},
        {"answers, writes in JSON",
         [](sim::SensorServer&) {},
         {"PORT", "--json", "param", "set", "0x10", "0x0C", "34"},
         "{\"ok\":true,\"command\":\"param set\",\"first\":16,\"bytes\":[12,34]}\n",
         "",
         0},
        {"answers, stop in JSON",
         [](sim::SensorServer&) {},
         {"PORT", "--json", "stop"},
         "{\"ok\":true,\"command\":\"stop\"}\n",
         "",
         0},
        {"silent, error in JSON",
         [](sim::SensorServer& s) { s.set_silent(true); },
         {"PORT", "--json", "measure"},
         "",
         "{\"ok\":false,\"command\":\"measure\",\"kind\":\"no-reply\",\"error\":\"no reply from sensor 1 on PORT "
         "(measure) - check --address and --baud\",\"exit\":1}",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behaviour) + ": " + joined(c.args));
        sim::SensorConfig config;
        config.waveform.shape = sim::Waveform::Shape::kFixed;
        config.waveform.offset = 4660;
        sim::SensorServer sensor(config);
        c.arrange(sensor);
        const Outcome r = run(command(c.args, sensor.path()));
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err.empty() ? "" : with_port(c.err, sensor.path()) + "\n");
    }
}

bool ends_with_stop(const sim::WireLog& log) {
    return !log.frames.empty() && log.frames.back().bytes == Bytes{0x01, 0x88} && log.only_whole_frames();
}

// The tool has exited once it wrote the stop; the sensor's thread may still
// be reading it off the line, so this waits (up to 5 s) for it to arrive.
bool ends_with_stop(const sim::SensorServer& sensor) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ends_with_stop(sensor.wire_log())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(CliBehaviour, AfterAKilledStreamStopEndsIt) {
    sim::SensorServer sensor;
    Child child(command({"PORT", "stream"}, sensor.path()));
    ASSERT_TRUE(child.wait_for_lines(3, std::chrono::seconds(5)));
    child.send(SIGKILL);
    (void)child.wait(std::chrono::seconds(5));
    ASSERT_TRUE(sensor.model().streaming());
    const Outcome r = run(command({"PORT", "stop"}, sensor.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ends_with_stop(sensor));
    EXPECT_FALSE(sensor.model().streaming());
}

// A reply followed at once by bytes nobody asked for (a stream that started
// under it) is not trusted, however well it decodes.
TEST(CliBehaviour, AReplyWithMoreBytesBehindItIsNotTrusted) {
    const struct {
        std::uint8_t code;
        Args args;
    } cases[] = {
        {0x81, {"PORT", "hello"}},
        {0x86, {"PORT", "measure"}},
        {0x82, {"PORT", "param", "get", "0x10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        sim::SensorServer sensor;
        const std::uint8_t code = c.code;
        sensor.set_reply_filter([code](const sim::LoggedFrame* request, Bytes bytes) {
            if (request != nullptr && request->bytes.size() >= 2 && request->bytes[1] == code) {
                const Bytes result = value_bytes(0xD204);
                bytes.insert(bytes.end(), result.begin(), result.end());
            }
            return bytes;
        });
        const Outcome r = run(command(c.args, sensor.path()));
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_port("sensor 1 on PORT is sending unrequested data (still streaming?) - run nemlo "
                                   "PORT stop\n",
                                   sensor.path()));
    }
}

// At 9600 baud with a result every 5 ms, results are still on the line when
// the stop goes out; the stream reads them off before it exits, so the
// commands after it find their own replies.
TEST(CliBehaviour, ResultsInFlightAfterAStopAreNotTheNextReply) {
    sim::SensorConfig config;
    config.waveform.shape = sim::Waveform::Shape::kFixed;
    config.waveform.offset = 4660;
    config.stream_interval = std::chrono::milliseconds(5);
    sim::ServerOptions options;
    options.baud = 9600;
    sim::SensorServer sensor(config, options);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const Outcome streamed = run(command({"PORT", "--baud", "9600", "stream", "--count", "20"}, sensor.path()));
        EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
        const Outcome measured = run(command({"PORT", "--baud", "9600", "measure"}, sensor.path()));
        EXPECT_EQ(measured.exit_code, 0) << measured.err;
        EXPECT_EQ(measured.out, "4660\n");
        const Outcome params = run(command({"PORT", "--baud", "9600", "param", "get", "0", "2"}, sensor.path()));
        EXPECT_EQ(params.exit_code, 0) << params.err;
    }
    EXPECT_TRUE(sensor.wire_log().only_whole_frames());
}

// ---- Ports that do not open -------------------------------------------------------

TEST(CliOpen, EachReasonIsNamed) {
    sim::SensorServer busy;
    // Another program holds the port, as the library itself would.
    const int holder = ::open(busy.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string regular = ::testing::TempDir() + "nemlo-cli-regular-" + std::to_string(::getpid());
    std::ofstream(regular) << "not a port\n";

    const struct {
        std::string port;
        std::string reason;
        int exit_code;
    } cases[] = {
        {"/nonexistent/ttyNEMLO0", "no such file", 3},
        {regular, "not a serial port", 3},
        {"/dev/null", "not a serial port", 3},
        {busy.path(), "in use by another program", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const Outcome r = run(command({"PORT", "hello"}, c.port));
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot open " + c.port + ": " + c.reason + "\n");
    }
    ::close(holder);
    std::remove(regular.c_str());
    EXPECT_EQ(busy.wire_log().received, Bytes{});
}

// A port the user may not open: the message names the way in. Root opens
// anything, so as root the tool runs as nobody, outside the port's group.
TEST(CliOpen, PermissionDeniedNamesTheFix) {
    sim::SensorServer sensor;
    Args args = command({"PORT", "hello"}, sensor.path());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(sensor.path().c_str(), 0660), 0);
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        // Its owner, by the owner's bits, may not; its group may.
        ASSERT_EQ(::chmod(sensor.path().c_str(), 0060), 0);
    }
    const Outcome r = run(args);
    EXPECT_EQ(r.exit_code, 4);
    const std::string start = "cannot open " + sensor.path() + ": permission denied (";
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("group "), std::string::npos) << r.err;
    EXPECT_EQ(sensor.wire_log().received, Bytes{});
}

// ---- Stopping the tool --------------------------------------------------------------

// Whatever the terminal shows within `quiet` of silence.
std::string drain(int fd, int quiet_ms = 200) {
    std::string text;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) return text;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A terminal as a shell leaves it for a program: ^C raises SIGINT, lines
// end in CR LF. (The simulator's pseudo-terminals start raw.)
class UserTerminal {
public:
    UserTerminal() {
        const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
            t.c_lflag |= ISIG | ICANON | ECHO;
            t.c_oflag |= OPOST | ONLCR;
            t.c_cc[VINTR] = 0x03;
            ::tcsetattr(fd, TCSANOW, &t);
        }
        if (fd >= 0) ::close(fd);
    }
    const std::string& path() const { return pty_.slave_path(); }
    void type_control_c() const {
        const char control_c = '\x03';
        EXPECT_EQ(::write(pty_.master_fd(), &control_c, 1), 1);
    }
    std::string shown() const { return drain(pty_.master_fd()); }

private:
    sim::PseudoTerminal pty_;
};

TEST(CliStop, ControlCOnTheTerminalStopsTheStreamAndExits130) {
    sim::SensorServer sensor;
    UserTerminal terminal;
    Child child(command({"PORT", "stream"}, sensor.path()), Child::OnTerminal{terminal.path()});
    ASSERT_TRUE(child.wait_for_lines(5, std::chrono::seconds(5))) << "no results streamed";
    terminal.type_control_c();
    const Outcome r = child.wait(std::chrono::seconds(5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(ends_with_stop(sensor));
    EXPECT_FALSE(sensor.model().streaming());
    // The summary stays on the terminal, and says the stream was cut short.
    const std::string shown = terminal.shown();
    EXPECT_NE(shown.find(" results in "), std::string::npos) << shown;
    EXPECT_NE(shown.find("interrupted after "), std::string::npos) << shown;
}

TEST(CliStop, ControlCStopsAParameterRunAfterTheCurrentByte) {
    sim::SensorServer sensor;
    UserTerminal terminal;
    Child child(command({"PORT", "param", "get", "0", "255"}, sensor.path()), Child::OnTerminal{terminal.path()});
    ASSERT_TRUE(sensor.wait_for_frames(3, std::chrono::seconds(5)));
    terminal.type_control_c();
    const Outcome r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.out, "");
    const std::size_t done = sensor.wire_log().frames.size();
    EXPECT_LT(done, 255u);
    EXPECT_TRUE(sensor.wire_log().only_whole_frames());
    const std::string shown = terminal.shown();
    EXPECT_NE(shown.find("param get interrupted after " + std::to_string(done) + " of 255 bytes"), std::string::npos)
        << shown;
}

// Runs are written from their last index down: the message names the
// indices that hold their new bytes, and exactly those do.
TEST(CliStop, AnInterruptedParameterWriteNamesTheIndicesWritten) {
    sim::SensorServer sensor;
    for (int i = 0; i < 256; ++i) sensor.model().set_parameter(static_cast<std::uint8_t>(i), 0xEE);
    Args args{"PORT", "param", "set", "0"};
    for (int i = 0; i < 60; ++i) args.push_back(std::to_string(i));
    Child child(command(args, sensor.path()));
    ASSERT_TRUE(sensor.wait_for_frames(15, std::chrono::seconds(10)));
    child.send(SIGTERM);
    const Outcome r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 143);
    const std::size_t done = sensor.wire_log().frames.size();
    ASSERT_GT(done, 0u);
    ASSERT_LT(done, 60u);
    char range[32];
    std::snprintf(range, sizeof range, "0x%02zX-0x3B", 60 - done);
    EXPECT_EQ(r.err, "param set interrupted after " + std::to_string(done) + " of 60 bytes (wrote " + range + ")\n");
    for (std::size_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sensor.model().parameter(static_cast<std::uint8_t>(i)), i >= 60 - done ? i : 0xEE);
    }
}

// A parameter run the sensor hangs up in says, as an interrupted one does,
// which indices hold their new bytes, and exactly those do.
TEST(CliStop, AParameterWriteTheSensorHangsUpInNamesTheIndicesWritten) {
    sim::SensorServer sensor;
    for (int i = 0; i < 256; ++i) sensor.model().set_parameter(static_cast<std::uint8_t>(i), 0xEE);
    sensor.hang_up_after_received(2 * 6);  // two frames of six bytes
    const Outcome r = run(command({"PORT", "param", "set", "0x10", "1", "2", "3", "4"}, sensor.path()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "cannot send to sensor 1 on " + sensor.path() +
                         " (param set at index 0x11: port closed by the other end) (wrote 0x12-0x13)\n");
    for (std::uint8_t i = 0x10; i <= 0x13; ++i) {
        SCOPED_TRACE(int{i});
        EXPECT_EQ(sensor.model().parameter(i), i >= 0x12 ? i - 0x10 + 1 : 0xEE);
    }
}

TEST(CliStop, SigtermDuringMeasurementsExits143) {
    sim::SensorServer sensor;
    Child child(command({"PORT", "measure", "--count", "1000", "--interval-ms", "50"}, sensor.path()));
    ASSERT_TRUE(child.wait_for_lines(2, std::chrono::seconds(5)));
    child.send(SIGTERM);
    const Outcome r = child.wait(std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sensor.wire_log().only_whole_frames());
}

// A 1024-byte raw read from a silent sensor lasts 51 s by its time-outs; ^C
// and SIGTERM end it between two of the port's short slices, and the JSON
// error carries the status the tool exits with.
TEST(CliStop, SignalsEndALongReadPromptly) {
    const struct {
        int signal_number;
        bool json;
        std::string err;
    } cases[] = {
        {SIGINT, false, "raw interrupted"},
        {SIGTERM, false, "raw interrupted"},
        {SIGINT, true, "{\"ok\":false,\"command\":\"raw\",\"kind\":\"interrupted\",\"error\":\"raw interrupted\",\"exit\":130}"},
        {SIGTERM, true, "{\"ok\":false,\"command\":\"raw\",\"kind\":\"interrupted\",\"error\":\"raw interrupted\",\"exit\":143}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        sim::SensorServer sensor;
        sensor.set_silent(true);
        Args args{"PORT", "raw", "01", "81", "--reply-length", "1024"};
        if (c.json) args.insert(args.begin() + 1, "--json");
        Child child(command(args, sensor.path()));
        ASSERT_TRUE(sensor.wait_for_frames(1, std::chrono::seconds(5)));
        // Well into the read (the request's pauses are 10 ms each).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto sent = Clock::now();
        child.send(c.signal_number);
        const Outcome r = child.wait(std::chrono::seconds(30));
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
        EXPECT_EQ(r.exit_code, 128 + c.signal_number);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
}

// The same through a USB bridge on the kernel's driver, whose 1024-byte
// read would last 103 s.
TEST(CliStop, SigtermEndsALongUsbReadPromptly) {
    sim::SensorServer sensor;
    sensor.set_silent(true);
    test::FakeSystem system;
    system.add_usb_serial("ttyUSB0", {.product = "Nemlo Slow Bridge"});
    system.add_node("ttyUSB0", sensor.path());
    Child child(command({"--sysfs-root", system.sysfs(), "--dev-root", system.dev(), "--usb", "Nemlo Slow Bridge",
                         "raw", "01", "81", "--reply-length", "1024"},
                        ""));
    ASSERT_TRUE(sensor.wait_for_frames(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = Clock::now();
    child.send(SIGTERM);
    const Outcome r = child.wait(std::chrono::seconds(120));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_EQ(r.err, "raw interrupted\n");
}

TEST(CliStop, AClosedPipeEndsTheStreamQuietly) {
    sim::SensorServer sensor;
    // `nemlo PORT stream | head -3`.
    Child child(command({"PORT", "stream"}, sensor.path()));
    ASSERT_TRUE(child.wait_for_lines(3, std::chrono::seconds(5)));
    child.close_stdout();
    const Outcome r = child.wait(std::chrono::seconds(5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 141);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ends_with_stop(sensor));
    EXPECT_FALSE(sensor.model().streaming());
}

// ---- The trace against the wire --------------------------------------------------------

struct TracedBytes {
    Bytes written;
    Bytes read;
    std::vector<std::string> ops;  // "purge 12", "write", "sleep 10", "read 4"
};

// Parses "+0.012345 write 01 (1 written)" and "+0.030470 read 4, got 4: 84 83 82 81".
TracedBytes parse_trace(const std::string& err) {
    TracedBytes t;
    for (const auto& line : lines_of(err)) {
        std::istringstream in(line);
        std::string time;
        std::string op;
        in >> time >> op;
        EXPECT_EQ(time.front(), '+') << line;
        if (op == "write") {
            t.ops.push_back(op);
            for (std::string word; in >> word && word.front() != '(';) {
                t.written.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
            }
        } else if (op == "read") {
            std::string asked;
            in >> asked;
            t.ops.push_back(op + " " + asked.substr(0, asked.size() - 1));
            std::string got;
            std::string count;
            in >> got >> count;
            for (std::string word; in >> word;)
                t.read.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        } else {
            std::string value;
            in >> value;
            t.ops.push_back(op + " " + value);
        }
    }
    return t;
}

// -v and --verbose are the trace's other names.
class CliTraceSpelling : public ::testing::TestWithParam<const char*> {};

TEST_P(CliTraceSpelling, SerialMeasureShowsTheBytesTheSensorReceivedAndSent) {
    sim::SensorServer sensor;
    const Outcome r = run(command({"PORT", GetParam(), "measure"}, sensor.path()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const TracedBytes t = parse_trace(r.err);
    const sim::WireLog log = sensor.wire_log();
    EXPECT_EQ(t.written, log.received);
    EXPECT_EQ(t.read, log.sent);
    // The open's purge, the tool listening for anything unrequested, then
    // the measure exactly as the library makes it, and the tool listening
    // again before it trusts the value.
    EXPECT_EQ(t.ops, (std::vector<std::string>{"purge 15", "read 16", "purge 12", "write", "sleep 10", "write",
                                               "sleep 10", "sleep 10", "read 4", "read 16"}));
}

INSTANTIATE_TEST_SUITE_P(CliTrace, CliTraceSpelling, ::testing::Values("--trace", "-v", "--verbose"));

TEST(CliTrace, UsbHelloThroughTheKernelDriverShowsTheBytesTheSensorReceivedAndSent) {
    sim::SensorServer sensor;
    test::FakeSystem system;
    system.add_usb_serial("ttyUSB0", {.product = "Nemlo Trace Bridge"});
    system.add_node("ttyUSB0", sensor.path());
    const Outcome r = run(command({"--sysfs-root", system.sysfs(), "--dev-root", system.dev(), "--usb",
                                   "Nemlo Trace Bridge", "--trace", "--json", "hello"},
                                  ""));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.err);
    // One JSON object a line: the USB link's purges (flags 3) around a
    // 2-byte request sent a byte per call, and the 16-byte read after 1 ms;
    // before and after it the listening for a quiet line (the kernel's
    // driver honours each read's time-outs), which finds nothing.
    ASSERT_EQ(lines.size(), 9u) << r.err;
    const char* ops[] = {"purge", "read", "purge", "purge", "write", "write", "sleep", "read", "read"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(std::string("\"op\":\"") + ops[i] + "\""), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[0].find("\"flags\":3"), std::string::npos);
    EXPECT_NE(lines[1].find("\"received\":0,"), std::string::npos);
    EXPECT_NE(lines[4].find("\"bytes\":[1]"), std::string::npos);
    EXPECT_NE(lines[5].find("\"bytes\":[129]"), std::string::npos);
    EXPECT_NE(lines[6].find("\"ms\":1"), std::string::npos);
    EXPECT_NE(lines[8].find("\"received\":0,"), std::string::npos);
    const sim::WireLog log = sensor.wire_log();
    EXPECT_EQ(log.received, (Bytes{0x01, 0x81}));
    std::string sent = "[";
    for (const std::uint8_t b : log.sent) sent += (sent.size() > 1 ? "," : "") + std::to_string(b);
    EXPECT_NE(lines[7].find("\"asked\":16,\"received\":16,\"bytes\":" + sent + "]"), std::string::npos) << lines[7];
}

}  // namespace
}  // namespace nemlo::cli_test
