// What the tools share: JSON strings that stay valid UTF-8, times and hex.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "hex_text.h"
#include "json_text.h"
#include "time_text.h"

namespace nemlo::common {
namespace {

TEST(JsonText, EscapesAndAlwaysValidUtf8) {
    const struct {
        // Held as std::string so that a case can carry a NUL: the five bytes of "nul\0x" would end
        // after "nul" if passed on as a plain char pointer.
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"plain /dev/ttyUSB0", "\"plain /dev/ttyUSB0\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab\rcr\bbs\ffeed", "\"line\\nnext\\ttab\\rcr\\bbs\\ffeed\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1b[K", "\"\\u001b[K\""},
        {"\x7f", "\"\x7f\""},
        // Well-formed sequences of 2, 3 and 4 bytes pass as they are.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        // Anything else becomes U+FFFD, one for each byte it drops.
        {"/dev/tty\xFF", "\"/dev/tty\xEF\xBF\xBD\""},
        {"latin1 caf\xE9!", "\"latin1 caf\xEF\xBF\xBD!\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong \xE0\x80\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"too big \xF4\x90\x80\x80", "\"too big \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF5", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // The trace shows the expected text, which is valid UTF-8 even where the input is not.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(json_string(c.in), c.out);
    }
}

TEST(TimeText, IsoTimeInUtcWithTheDigitsAsked) {
    using namespace std::chrono;
    // 2024-05-01T12:00:00Z and a fraction.
    const system_clock::time_point t =
        system_clock::time_point{seconds{1714564800}} + duration_cast<system_clock::duration>(nanoseconds{123456789});
    EXPECT_EQ(iso_time(t, 0), "2024-05-01T12:00:00Z");
    EXPECT_EQ(iso_time(t, 3), "2024-05-01T12:00:00.123Z");
    // Digits are cut, not rounded: .123456789 gives .123456, where rounding would give .123457.
    EXPECT_EQ(iso_time(t, 6), "2024-05-01T12:00:00.123456Z");
    // A zero fraction is still padded to the digits asked for.
    EXPECT_EQ(iso_time(system_clock::time_point{seconds{1714564800}}, 3), "2024-05-01T12:00:00.000Z");
    // Before 1970 the fraction still counts up within its second.
    EXPECT_EQ(iso_time(system_clock::time_point{} - milliseconds{1}, 3), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(seconds_text(milliseconds{1500}, 1), "1.5");
    // The zero before the point and the one at the end both stay.
    EXPECT_EQ(seconds_text(milliseconds{250}, 3), "0.250");
}

TEST(HexText, BytesAndOneByte) {
    const std::array<std::uint8_t, 3> bytes{0x01, 0x81, 0xAA};
    // Pairs are uppercase, zero-padded and split by single spaces, without the 0x that hex_byte
    // puts in front.
    EXPECT_EQ(hex_bytes(bytes), "01 81 AA");
    EXPECT_EQ(hex_bytes({}), "");
    EXPECT_EQ(hex_byte(0x0F), "0x0F");
}

}  // namespace
}  // namespace nemlo::common
