// nemlo-sim as scripts use it: start it, read the path from its first line,
// talk to the sensor there, stop it with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/sensor_codec.h"
#include "pty_client.h"

extern char** environ;

namespace nemlo::sim {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::PtyClient;

class NemloSimTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nemlo-sim-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        std::filesystem::remove_all(dir_);
    }

    // With `stderr_file`, the tool's stderr goes there.
    void start(std::vector<std::string> args, const std::string& stderr_file = {}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (!stderr_file.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        args.insert(args.begin(), NEMLO_SIM_EXE);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, NEMLO_SIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        ASSERT_EQ(rc, 0);
    }

    // The first line on the tool's stdout, or nullopt when none came in time.
    std::optional<std::string> first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }

    // The exit status once the tool ended, nullopt if it did not end in time.
    std::optional<int> wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_F(NemloSimTool, ServesOnThePrintedPathAndCleansUpOnSigterm) {
    const std::string link = (dir_ / "sensor").string();
    const std::string flash = (dir_ / "flash.bin").string();
    start({"--address", "3", "--link", link, "--hello", "21436587A9CBED0F", "--flash-file", flash});
    const auto path = first_line();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->rfind("/dev/pts/", 0), 0u) << *path;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), *path);

    {
        PtyClient host(*path);
        ASSERT_TRUE(host.is_open());
        ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(3))));
        EXPECT_EQ(host.read_bytes(16, 3s), (Bytes{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,
                                                  0x8C, 0x8D, 0x8E, 0x8F, 0x80}));
        ASSERT_TRUE(host.write_all(bytes_of(codec::parameter_write_request(3, 0x07, 0x5C))));
        ASSERT_TRUE(host.write_all(bytes_of(codec::flash_save_request(3))));
        EXPECT_EQ(host.read_bytes(2, 3s), (Bytes{0x8A, 0x8A}));
    }

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const auto status = wait_exit();
    ASSERT_TRUE(status.has_value()) << "nemlo-sim did not stop on SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the symlink is still there";
    std::ifstream in(flash, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(image[0x07], 0x5C);
}

TEST_F(NemloSimTool, RefusesToReplaceAFileThatIsNoSymlink) {
    const std::string link = (dir_ / "precious").string();
    std::ofstream(link) << "keep me";
    start({"--link", link});
    EXPECT_FALSE(first_line().has_value());
    const auto status = wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::ifstream in(link);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me");
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(NemloSimTool, BadUsageExitsTwoWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--address", "256"}, {"--waveform", "square"}, {"--address"}, {"extra"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const std::string err = (dir_ / "err").string();
        start(args, err);
        EXPECT_FALSE(first_line().has_value());
        const auto status = wait_exit();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        const std::string text = slurp(err);
        EXPECT_EQ(text.rfind("nemlo-sim: ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(" (see nemlo-sim --help)\n")) << text;
        ::close(out_);
        out_ = -1;
    }
}

TEST_F(NemloSimTool, HelpNamesTheToolNotItsPath) {
    start({"--help"});
    const auto line = [this] {
        (void)first_line();  // the description
        return first_line();
    }();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "Usage: nemlo-sim [OPTIONS]");
    const auto status = wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(NemloSimTool, TraceShowsEachFrameAndReplyDecoded) {
    const std::string err = (dir_ / "trace").string();
    start({"--trace", "--value", "4660"}, err);
    const auto path = first_line();
    ASSERT_TRUE(path.has_value());
    {
        PtyClient host(*path);
        ASSERT_TRUE(host.is_open());
        ASSERT_TRUE(host.write_all(bytes_of(codec::parameter_write_request(1, 0x10, 0x0C))));
        ASSERT_TRUE(host.write_all(bytes_of(codec::measure_request(1))));
        EXPECT_EQ(host.read_bytes(4, 3s), (Bytes{0x84, 0x83, 0x82, 0x81}));
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(wait_exit().has_value());
    std::vector<std::string> lines;
    std::istringstream in(slurp(err));
    for (std::string line; std::getline(in, line);) {
        // "+0.012345 rx ...": the time, then what happened.
        ASSERT_EQ(line.front(), '+') << line;
        lines.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"rx 01 83 80 81 8C 80  parameter write, address 1, index 0x10, value 0x0C",
                                        "rx 01 86  measure, address 1", "tx 84 83 82 81  value 4660"}));
}

}  // namespace
}  // namespace nemlo::sim
