#include "support/operation_cases.h"

#include <gtest/gtest.h>

#include <string>

#include "support/lock_probe.h"
#include "support/recording_port.h"

namespace nemlo::test {
namespace {

void script_replies(RecordingPort& port, const OperationCase& c) {
    for (const auto& r : c.replies) port.reply(r);
}

bool is_read_parameter(const OperationCase& c) { return std::string(c.name).rfind("read parameter", 0) == 0; }
bool is_raw_command(const OperationCase& c) { return std::string(c.name) == "raw command"; }

// The count a raw command's case asks for: its trace ends with that read.
std::uint32_t wanted_reply_length(const OperationCase& c) {
    const std::string& last = c.trace.back();
    return static_cast<std::uint32_t>(std::stoul(last.substr(last.rfind(' ') + 1)));
}

}  // namespace

void expect_successful_exchanges(const std::vector<OperationCase>& cases) {
    for (const auto& c : cases) {
        RecordingPort port;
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
            script_replies(port, c);
            port.fail("write", static_cast<int>(k));
            Destinations d;
            EXPECT_EQ(c.call(port, d), 0) << c.name << " write " << k;
            EXPECT_EQ(port.trace(), cut_after_write(c.trace, k)) << c.name << " write " << k;
            if (is_read_parameter(c)) {
                EXPECT_EQ(d.parameter, 0) << c.name;  // cleared before the exchange
            } else if (is_raw_command(c)) {
                EXPECT_EQ(d.reply_length, wanted_reply_length(c)) << c.name;
            } else {
                EXPECT_TRUE(d.untouched()) << c.name << " write " << k;
            }
            EXPECT_TRUE(port_lock_is_free()) << c.name;
        }
    }
}

}  // namespace nemlo::test
