// nemlo.exe's Windows parts on their own, under Wine: the port names a
// Windows user writes, why a port did not open, and the recording's file
// and lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "probe.h"
#include "recording.h"
#include "tools_api/operations.h"
#include "tools_api/version.h"
#include "wide_text_win32.h"

namespace {

using nemlo::cli::Recording;

TEST(CliPortNames, ComPortsBecomeTheFormEveryCreateFileTakes) {
    const struct {
        const char* given;
        const char* opened;
    } cases[] = {
        {"COM3", "\\\\.\\COM3"},
        {"com3", "\\\\.\\COM3"},
        {"Com12", "\\\\.\\COM12"},
        {"COM12:", "\\\\.\\COM12"},
        {"COM256", "\\\\.\\COM256"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"COM3X", "COM3X"},
        {"COM1234", "COM1234"},
        {"COM03", "COM03"},
        {"C:\\ports\\COM3", "C:\\ports\\COM3"},
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nemlo::cli::serial_port_name(c.given), c.opened) << c.given;
}

TEST(CliPortNames, AMissingPortIsNoSuchFileInEachForm) {
    EXPECT_EQ(nemlo::cli::open_failure_reason("COM199"), "no such file");
    EXPECT_EQ(nemlo::cli::open_failure_reason("\\\\.\\COM199"), "no such file");
}

TEST(CliPortNames, AFileThatIsNoPortIsSaidToBeNone) {
    char dir[MAX_PATH];
    ASSERT_NE(::GetTempPathA(sizeof dir, dir), 0u);
    const std::string path = std::string(dir) + "nemlo-not-a-port.txt";
    std::ofstream(path) << "x";
    EXPECT_EQ(nemlo::cli::open_failure_reason(path), "not a serial port");
    std::remove(path.c_str());
}

TEST(CliVersion, TheModuleHoldingTheCodeSaysTheVersion) {
    // Linked into the program: the program is no Nemlo.dll, and the version
    // is the one its copy was built as.
    EXPECT_EQ(nemlo::tools::version_of_library_holding(reinterpret_cast<const void*>(&nemlo::tools::library_version)),
              "");
    EXPECT_EQ(nemlo::tools::library_version(), NEMLO_PROJECT_VERSION);
    // A Nemlo.dll: its version record.
    const HMODULE dll = ::LoadLibraryA(NEMLO_DLL_FILE);
    ASSERT_NE(dll, nullptr) << NEMLO_DLL_FILE;
    const auto hello = reinterpret_cast<const void*>(::GetProcAddress(dll, "Nemlo_HelloCmd"));
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(nemlo::tools::version_of_library_holding(hello), NEMLO_PROJECT_VERSION);
    ::FreeLibrary(dll);
}

class CliRecordingFile : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, dir), 0u);
        // A name outside the ANSI code page: the recording takes UTF-8.
        // One file per test and process: ctest runs the tests side by side.
        path_ = nemlo::common::utf8_text(dir) +
                "nemlo-donn\xC3\xA9"
                "es-\xE2\x82\xAC-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                std::to_string(::GetCurrentProcessId()) + ".csv";
        (void)::DeleteFileW(nemlo::common::wide_text(path_).c_str());
    }
    void TearDown() override { (void)::DeleteFileW(nemlo::common::wide_text(path_).c_str()); }

    bool exists() const {
        return ::GetFileAttributesW(nemlo::common::wide_text(path_).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    std::string content() const {
        std::ifstream in(nemlo::common::wide_text(path_).c_str(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string path_;
};

TEST_F(CliRecordingFile, RowsGoToTheUtf8NameWithPlainLineEnds) {
    Recording recording;
    ASSERT_TRUE(nemlo::cli::prepare_recording(recording, path_));
    ASSERT_TRUE(nemlo::cli::start_recording(recording, "index,value"));
    ASSERT_TRUE(nemlo::cli::write_row(recording, "0,4660"));
    ASSERT_TRUE(nemlo::cli::finish_recording(recording));
    EXPECT_EQ(content(), "index,value\n0,4660\n");
}

TEST_F(CliRecordingFile, ASecondRecorderIsRefusedUntilTheFirstHasFinished) {
    Recording first;
    ASSERT_TRUE(nemlo::cli::prepare_recording(first, path_));
    ASSERT_TRUE(nemlo::cli::start_recording(first, "index,value"));
    Recording second;
    EXPECT_FALSE(nemlo::cli::prepare_recording(second, path_));
    EXPECT_EQ(second.fd, -1);
    // The refused recorder left the first one's file alone, and the lock
    // leaves it readable.
    ASSERT_TRUE(nemlo::cli::write_row(first, "0,1"));
    EXPECT_EQ(content(), "index,value\n0,1\n");
    ASSERT_TRUE(nemlo::cli::finish_recording(first));
    // The lock went with the first recorder's handle.
    Recording third;
    third.append = true;
    ASSERT_TRUE(nemlo::cli::prepare_recording(third, path_));
    ASSERT_TRUE(nemlo::cli::start_recording(third, "index,value"));
    ASSERT_TRUE(nemlo::cli::write_row(third, "1,2"));
    ASSERT_TRUE(nemlo::cli::finish_recording(third));
    EXPECT_EQ(content(), "index,value\n0,1\n1,2\n");
}

TEST_F(CliRecordingFile, AFileMadeForARecordingThatNeverStartedGoesAgain) {
    Recording recording;
    ASSERT_TRUE(nemlo::cli::prepare_recording(recording, path_));
    EXPECT_TRUE(exists());
    ASSERT_TRUE(nemlo::cli::finish_recording(recording));
    EXPECT_FALSE(exists());
}

TEST_F(CliRecordingFile, AnOldFileIsLeftAloneUntilTheRecordingStartsThenEmptied) {
    std::ofstream(nemlo::common::wide_text(path_).c_str(), std::ios::binary) << "old\n";
    Recording recording;
    ASSERT_TRUE(nemlo::cli::prepare_recording(recording, path_));
    EXPECT_EQ(content(), "old\n");
    ASSERT_TRUE(nemlo::cli::finish_recording(recording));
    EXPECT_EQ(content(), "old\n");  // not ours to remove
    ASSERT_TRUE(nemlo::cli::prepare_recording(recording, path_));
    ASSERT_TRUE(nemlo::cli::start_recording(recording, "index,value"));
    ASSERT_TRUE(nemlo::cli::finish_recording(recording));
    EXPECT_EQ(content(), "index,value\n");
}

}  // namespace
