// Why a port did not open, and the fix the message names.
#include <gtest/gtest.h>

#include "probe.h"

namespace nemlo::cli {
namespace {

TEST(OpenFailure, PermissionDeniedNamesTheGroupThatGrantsAccess) {
    const struct {
        const char* group;
        bool group_rw;
        bool in_group;
        std::string advice;
    } cases[] = {
        {"dialout", true, false, " (add yourself to group dialout: sudo usermod -aG dialout $USER, then log in again)"},
        {"uucp", true, false, " (add yourself to group uucp: sudo usermod -aG uucp $USER, then log in again)"},
        {"dialout", true, true, " (log in again to use group dialout)"},
        // A group without read and write access is no way in.
        {"tty", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(permission_advice(c.group, c.group_rw, c.in_group), c.advice);
    }
}

}  // namespace
}  // namespace nemlo::cli
