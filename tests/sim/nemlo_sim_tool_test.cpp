// nemlo-sim as scripts use it: start it, read the path from its first line,
// talk to the sensor there, stop it with a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol_frames.h"
#include "pty_client.h"
#include "support/child_process.h"

namespace nemlo::sim {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::PtyClient;

// Gives each test its own directory and runs the real executable. A test calls start(), waits for
// first_line() to know that the simulator is ready, talks to it through a PtyClient, then signals
// it and collects the outcome with wait_exit(). Starting a second simulator redirects the helpers
// to that one, while the first runs on.
class NemloSimTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/nemlo-sim-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        children_.clear();  // each one killed, if it still runs
        std::filesystem::remove_all(dir_);
    }

    // Starts a simulator, which the calls below then mean.
    nemlo::test::Child& start(std::vector<std::string> args) {
        // The program's own path goes first, as argv[0]. args is a copy, so the caller's list
        // stays as it was.
        args.insert(args.begin(), NEMLO_SIM_EXE);
        // Held by pointer so that the reference returned here stays valid when a later start()
        // makes the vector grow.
        children_.push_back(std::make_unique<nemlo::test::Child>(args));
        EXPECT_TRUE(children_.back()->started());
        return *children_.back();
    }
    // Needs a start() before it: back() on an empty vector is undefined.
    nemlo::test::Child& child() { return *children_.back(); }

    // The first line on the tool's stdout, or nullopt when none came in time.
    std::optional<std::string> first_line() { return child().first_line(5s); }

    // How the tool ended; timed_out when it did not end in time.
    nemlo::test::Outcome wait_exit() { return child().wait(5s); }

    std::filesystem::path dir_;
    // In order of starting; the last is the one the helpers mean.
    std::vector<std::unique_ptr<nemlo::test::Child>> children_;
};

TEST_F(NemloSimTool, ServesOnThePrintedPathAndCleansUpOnSigterm) {
    const std::string link = (dir_ / "sensor").string();
    const std::string flash = (dir_ / "flash.bin").string();
    start({"--address", "3", "--link", link, "--hello", "21436587A9CBED0F", "--flash-file", flash});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    EXPECT_EQ(path->rfind("/dev/pts/", 0), 0u) << *path;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), *path);

    {
        PtyClient host(*path);
        ASSERT_TRUE(host.is_open());
        ASSERT_TRUE(host.write_all(bytes_of(frames::hello_request(3))));
        EXPECT_EQ(host.read_bytes(16, 3s), (Bytes{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,
                                                  0x8C, 0x8D, 0x8E, 0x8F, 0x80}));
        ASSERT_TRUE(host.write_all(bytes_of(frames::parameter_write_request(3, 0x07, 0x5C))));
        ASSERT_TRUE(host.write_all(bytes_of(frames::flash_save_request(3))));
        EXPECT_EQ(host.read_bytes(2, 3s), (Bytes{0x8A, 0x8A}));
    }

    child().send(SIGTERM);
    const nemlo::test::Outcome r = wait_exit();
    ASSERT_FALSE(r.timed_out) << "nemlo-sim did not stop on SIGTERM";
    EXPECT_EQ(r.exit_code, 0);

    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the symlink is still there";
    std::ifstream in(flash, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(image[0x07], 0x5C);
}

TEST_F(NemloSimTool, RefusesToReplaceAFileThatIsNoSymlink) {
    const std::string link = (dir_ / "precious").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // simulator starts.
    std::ofstream(link) << "keep me";
    start({"--link", link});
    EXPECT_FALSE(first_line().has_value());
    const nemlo::test::Outcome r = wait_exit();
    ASSERT_FALSE(r.timed_out);
    EXPECT_GT(r.exit_code, 0);
    std::ifstream in(link);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me");
}

TEST_F(NemloSimTool, BadUsageExitsTwoWithOneLine) {
    // An unknown option, an address one past what a byte holds, an unknown waveform, an option
    // without its value, and a stray argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--address", "256"}, {"--waveform", "square"}, {"--address"}, {"extra"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        start(args);
        // A usage error must leave stdout empty, since a script would take its first line for a
        // path.
        EXPECT_FALSE(first_line().has_value());
        const nemlo::test::Outcome r = wait_exit();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("nemlo-sim: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(" (see nemlo-sim --help)\n")) << r.err;
    }
}

TEST_F(NemloSimTool, HelpNamesTheToolNotItsPath) {
    start({"--help"});
    const nemlo::test::Outcome r = wait_exit();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    // The description, then the usage.
    std::istringstream out(r.out);
    std::string line;
    std::getline(out, line);
    // Overwrites the first line, so what is compared is the usage. It must show the bare name
    // although the tool was started by the path in NEMLO_SIM_EXE.
    std::getline(out, line);
    EXPECT_EQ(line, "Usage: nemlo-sim [OPTIONS]");
}

TEST_F(NemloSimTool, TraceShowsEachFrameAndReplyDecoded) {
    start({"--trace", "--value", "4660"});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    {
        PtyClient host(*path);
        ASSERT_TRUE(host.is_open());
        ASSERT_TRUE(host.write_all(bytes_of(frames::parameter_write_request(1, 0x10, 0x0C))));
        ASSERT_TRUE(host.write_all(bytes_of(frames::measure_request(1))));
        EXPECT_EQ(host.read_bytes(4, 3s), (Bytes{0x84, 0x83, 0x82, 0x81}));
    }
    child().send(SIGTERM);
    const nemlo::test::Outcome r = wait_exit();
    ASSERT_FALSE(r.timed_out);
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        // "+0.012345 rx ...": the time, then what happened.
        ASSERT_EQ(line.front(), '+') << line;
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"rx 01 83 80 81 8C 80  parameter write, address 1, index 0x10, value 0x0C",
                                        "rx 01 86  measure, address 1", "tx 84 83 82 81  value 4660"}));
}

// A second simulator given the link of one that is running refuses, and
// the first keeps its link and its host.
TEST_F(NemloSimTool, ASecondSimulatorOnTheSameLinkRefuses) {
    const std::string link = (dir_ / "sensor").string();
    start({"--link", link, "--value", "4660"});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    start({"--link", link});
    EXPECT_FALSE(first_line().has_value());
    const nemlo::test::Outcome second = wait_exit();
    ASSERT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err,
              "nemlo-sim: " + link + " is served by another nemlo-sim (" + *path + "); not taking it over\n");
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), *path);
    PtyClient host(link);
    ASSERT_TRUE(host.is_open());
    ASSERT_TRUE(host.write_all(bytes_of(frames::measure_request(1))));
    EXPECT_EQ(host.read_bytes(4, 3s), (Bytes{0x84, 0x83, 0x82, 0x81}));
}

// A link left by a simulator that was killed leads nowhere: it is replaced.
TEST_F(NemloSimTool, ALinkLeftByAKilledSimulatorIsReplaced) {
    const std::string link = (dir_ / "sensor").string();
    start({"--link", link});
    ASSERT_TRUE(first_line().has_value()) << nemlo::test::pty_problem();
    child().send(SIGKILL);
    (void)wait_exit();
    start({"--link", link});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), *path);
}

TEST_F(NemloSimTool, HangsUpAfterATime) {
    start({"--hang-up-after-ms", "300"});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    PtyClient host(*path);
    ASSERT_TRUE(host.is_open());
    ASSERT_TRUE(host.write_all(bytes_of(frames::measure_request(1))));
    EXPECT_EQ(host.read_bytes(4, 3s).size(), 4u);
    // Nothing more comes, and within a few seconds the line is gone.
    (void)host.read_bytes(1, 5s);
    EXPECT_TRUE(host.hung_up());
}

TEST_F(NemloSimTool, DropsEveryNthReply) {
    start({"--drop-every", "3", "--value", "4660"});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    PtyClient host(*path);
    ASSERT_TRUE(host.is_open());
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(host.write_all(bytes_of(frames::measure_request(1))));
        const Bytes reply = host.read_bytes(4, i % 3 == 0 ? 300ms : 3s);
        EXPECT_EQ(reply, i % 3 == 0 ? Bytes{} : Bytes({0x84, 0x83, 0x82, 0x81}));
    }
}

TEST_F(NemloSimTool, FaultOptionsThatDoNotParseAreBadUsage) {
    // A time is a number of milliseconds in an option whose name says so;
    // a unit in the value is not taken.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--hang-up-after", "2s"},
                                                 {"--hang-up-after", "300ms"},
                                                 {"--hang-up-after", "0"},
                                                 {"--hang-up-after", "-1"},
                                                 {"--hang-up-after-ms", "0"},
                                                 {"--hang-up-after-ms", "1.5"},
                                                 {"--hang-up-after-ms", "2s"},
                                                 {"--hang-up-after", "5", "--hang-up-after-ms", "5"},
                                                 {"--drop-every", "0"},
                                                 {"--drop-every", "-1"},
                                                 {"--truncate-replies", "-1"},
                                                 {"--baud", "-9600"}}) {
        // Reads two arguments, so each case in the list needs at least an option and a value.
        SCOPED_TRACE(args[0] + " " + args[1]);
        start(args);
        EXPECT_FALSE(first_line().has_value());
        const nemlo::test::Outcome r = wait_exit();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.ends_with(" (see nemlo-sim --help)\n")) << r.err;
    }
}

// With no interval the stream runs back to back at the line's rate: at 9600
// baud some 870 bytes a second, against 400 at the default 10 ms interval.
TEST_F(NemloSimTool, StreamsAtTheLinesRate) {
    start({"--baud", "9600", "--stream-interval-ms", "0", "--value", "4660"});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value()) << nemlo::test::pty_problem();
    PtyClient host(*path);
    ASSERT_TRUE(host.is_open());
    ASSERT_TRUE(host.write_all(bytes_of(frames::start_stream_request(1))));
    const auto start_at = std::chrono::steady_clock::now();
    const Bytes streamed = host.read_bytes(4000, 2s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
    ASSERT_TRUE(host.write_all(bytes_of(frames::stop_stream_request(1))));
    // Whole results of 4660 only.
    ASSERT_GE(streamed.size(), 4u);
    for (std::size_t i = 0; i + 4 <= streamed.size(); i += 4) {
        ASSERT_EQ(Bytes(streamed.begin() + static_cast<std::ptrdiff_t>(i),
                        streamed.begin() + static_cast<std::ptrdiff_t>(i) + 4),
                  (Bytes{0x84, 0x83, 0x82, 0x81}));
    }
    EXPECT_GT(static_cast<double>(streamed.size()) / seconds, 600.0);
}

}  // namespace
}  // namespace nemlo::sim
