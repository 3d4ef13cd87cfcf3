// The quiet-line check and the drain after a stop, against the recording
// fake with a clock the test drives: the exact reads, the time-outs set
// for the listening and set back, the window from the port's rate, the
// limit on the port's (fake) clock, and what is reported when the line never
// goes quiet.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ext/last_failure.h"
#include "link/quiet_line.h"
#include "serial/serial_link.h"
#include "support/recording_port.h"

namespace nemlo {
namespace {

using test::RecordingPort;

const Handle kHandle = RecordingPort::fake_handle();

struct WindowCase {
    std::uint32_t baud;
    std::uint32_t window_ms;
};

TEST(QuietLine, TheWindowIsOneResultOnTheLinePlusABridgesLatency) {
    // 4 bytes of 11 bits, rounded up, + 16 ms + 4 ms; the slowest lines
    // wait the cap; a port that gives no rate is taken as 9600 baud.
    for (const WindowCase c : {WindowCase{115200, 21}, WindowCase{9600, 25}, WindowCase{1200, 57},
                               WindowCase{300, 167}, WindowCase{50, 400}, WindowCase{0, 25}}) {
        EXPECT_EQ(quiet_window_ms(c.baud), c.window_ms) << c.baud;
    }
    RecordingPort port;
    port.reported_state.BaudRate = 115200;
    EXPECT_EQ(quiet_window_ms(port, kHandle), 21u);
    port.fail("get_state", 1);  // the second call
    EXPECT_EQ(quiet_window_ms(port, kHandle), 25u);
}

TEST(QuietLine, AQuietLineTakesOneListeningReadAndGetsItsTimeOutsBack) {
    RecordingPort port;
    clear_failure();
    const QuietLine line = wait_quiet(port, kHandle, 30, 300, kSerialTimeouts);
    EXPECT_TRUE(line.line_ok);
    EXPECT_TRUE(line.quiet);
    EXPECT_EQ(line.dropped, 0u);
    EXPECT_EQ(port.trace(), (std::vector<std::string>{"set_timeouts 0 0 30 0 0", "read 16", "set_timeouts 50 50 100 0 0"}));
    ASSERT_EQ(port.read_timeouts.size(), 1u);
    EXPECT_TRUE(port.read_timeouts[0] == (CommTimeouts{0, 0, 30, 0, 0}));
    EXPECT_FALSE(failure_noted());
}

TEST(QuietLine, BytesThatStopAreDroppedUntilAWindowPassesInSilence) {
    RecordingPort port;
    port.reply({0x81, 0x82});
    port.reply({0x83, 0x84, 0x81});
    const QuietLine line = wait_quiet(port, kHandle, 30, 300, kSerialTimeouts);
    EXPECT_TRUE(line.quiet);
    EXPECT_EQ(line.dropped, 5u);
    EXPECT_EQ(port.trace(), (std::vector<std::string>{"set_timeouts 0 0 30 0 0", "read 16", "read 16", "read 16",
                                                      "set_timeouts 50 50 100 0 0"}));
}

// A window of 0 is a look at what already waits: "return what is
// buffered", never the all-zero record that means no time-out at all.
TEST(QuietLine, AWindowOfNothingLooksAtWhatAlreadyWaits) {
    RecordingPort port;
    const QuietLine quiet = wait_quiet(port, kHandle, 0, 0, kSerialTimeouts);
    EXPECT_TRUE(quiet.quiet);
    EXPECT_EQ(port.trace(), (std::vector<std::string>{"set_timeouts 4294967295 0 0 0 0", "read 16",
                                                      "set_timeouts 50 50 100 0 0"}));
    ASSERT_EQ(port.read_timeouts.size(), 1u);
    EXPECT_TRUE(port.read_timeouts[0] == (CommTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}));

    RecordingPort waiting;
    waiting.reply({0x81, 0x82});
    waiting.call_ns = kNsPerMs;
    clear_failure();
    const QuietLine found = wait_quiet(waiting, kHandle, 0, 0, kSerialTimeouts);
    EXPECT_FALSE(found.quiet);
    EXPECT_EQ(found.dropped, 2u);
    EXPECT_EQ(thread_failure().stage, FailureStage::unrequested);
    EXPECT_EQ(waiting.trace().back(), "set_timeouts 50 50 100 0 0");
}

TEST(QuietLine, ALineThatNeverGoesQuietEndsAtTheLimitAsUnrequestedData) {
    RecordingPort port;
    for (int i = 0; i < 50; ++i) port.reply({0x81, 0x82, 0x83, 0x84});
    port.call_ns = 25 * kNsPerMs;  // every call of the fake lasts a window
    clear_failure();
    const QuietLine line = wait_quiet(port, kHandle, 25, 100, kSerialTimeouts);
    EXPECT_TRUE(line.line_ok);
    EXPECT_FALSE(line.quiet);
    // The limit runs from after the time-outs were set (25 ms: 125) and is
    // looked at after every read: 50, 75, 100, then 125 after the fourth.
    EXPECT_EQ(line.dropped, 16u);
    EXPECT_EQ(port.trace().back(), "set_timeouts 50 50 100 0 0");
    const Failure& f = thread_failure();
    EXPECT_EQ(f.stage, FailureStage::unrequested);
    EXPECT_EQ(f.received, 16u);
    char text[128];
    describe_failure(f, text, sizeof text);
    EXPECT_STREQ(text, "unrequested data on the line (16 bytes; is a sensor still streaming?)");
}

TEST(QuietLine, AReadThatFailsEndsTheListeningAndStillSetsTheTimeOutsBack) {
    RecordingPort port;
    port.reply({0x81}, false);
    const QuietLine line = wait_quiet(port, kHandle, 25, 100, kSerialTimeouts);
    EXPECT_FALSE(line.line_ok);
    EXPECT_FALSE(line.quiet);
    EXPECT_EQ(port.trace().back(), "set_timeouts 50 50 100 0 0");
    EXPECT_EQ(thread_failure().stage, FailureStage::read);
}

TEST(QuietLine, TheDrainAfterAStopListensForAtMostTwoWindowsAtThePortsRate) {
    RecordingPort port;
    port.reported_state.BaudRate = 115200;
    for (int i = 0; i < 10; ++i) port.reply({0x81, 0x82, 0x83, 0x84});
    port.call_ns = 21 * kNsPerMs;  // every call of the fake lasts a window
    const QuietLine line = drain_after_stop(port, kHandle, kSerialTimeouts);
    EXPECT_FALSE(line.quiet);
    EXPECT_EQ(port.trace(), (std::vector<std::string>{"get_state", "set_timeouts 0 0 21 0 0", "read 16", "read 16",
                                                      "set_timeouts 50 50 100 0 0"}));
}

}  // namespace
}  // namespace nemlo
