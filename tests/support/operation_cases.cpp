#include "support/operation_cases.h"

#include <gtest/gtest.h>

#include "support/lock_probe.h"
#include "support/recording_port.h"

namespace nemlo::test {
namespace {

void script_replies(RecordingPort& port, const OperationCase& c) {
    for (const auto& r : c.replies) port.reply(r);
}

}  // namespace

const char* describe(ReadFault fault) {
    switch (fault) {
        case ReadFault::kOneByteShort:
            return "one byte short";
        case ReadFault::kCallFails:
            return "read call fails";
        case ReadFault::kSilence:
            return "silence";
    }
    return "?";
}

void script_failed_read(RecordingPort& port, const OperationCase& c, std::size_t failing, ReadFault fault) {
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
        auto bytes = c.replies[i];
        bool ok = true;
        if (i == failing) {
            if (fault == ReadFault::kOneByteShort) bytes.pop_back();
            if (fault == ReadFault::kCallFails) ok = false;
            if (fault == ReadFault::kSilence) bytes.clear();
        }
        port.reply(bytes, ok);
    }
}

void expect_left_after_failure(const OperationCase& c, const Destinations& d) {
    switch (c.after_failure) {
        case AfterFailure::kUntouched:
            EXPECT_TRUE(d.untouched()) << c.name;
            break;
        case AfterFailure::kParameterCleared:
            EXPECT_EQ(d.parameter, 0) << c.name;
            break;
        case AfterFailure::kReplyLengthWanted:
            EXPECT_EQ(d.reply_length, c.reply_length) << c.name;
            break;
    }
}

void expect_successful_exchanges(const std::vector<OperationCase>& cases) {
    for (const auto& c : cases) {
        RecordingPort port;
        check_lock(port);
        script_replies(port, c);
        Destinations d;
        EXPECT_EQ(c.call(port, d), 1) << c.name;
        EXPECT_EQ(port.trace(), c.trace) << c.name;
        EXPECT_TRUE(port_lock_is_free()) << c.name;
    }
}

void expect_write_failures_end_exchanges(const std::vector<OperationCase>& cases) {
    for (const auto& c : cases) {
        const unsigned writes = count_writes(c.trace);
        for (unsigned k = 0; k < writes; ++k) {
            RecordingPort port;
            check_lock(port);
            script_replies(port, c);
            port.fail("write", static_cast<int>(k));
            Destinations d;
            EXPECT_EQ(c.call(port, d), 0) << c.name << " write " << k;
            EXPECT_EQ(port.trace(), cut_after_write(c.trace, k)) << c.name << " write " << k;
            {
                SCOPED_TRACE(::testing::Message() << "write " << k);
                expect_left_after_failure(c, d);
            }
            EXPECT_TRUE(port_lock_is_free()) << c.name;
        }
    }
}

}  // namespace nemlo::test
