/*
 * Table-driven tests pin down which argument texts the number, hex byte and seconds parsers accept
 * and what value each gives. Every table pairs a text with an optional result, where an empty
 * optional means the parser must refuse the text. The loops trace the text in quotes, so a stray
 * space or an empty string shows in a failure message.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nemlo::cli {
namespace {

struct NumberCase {
    const char* text;
    // Inclusive limit: with 255, both "255" and "0xff" pass while "256" and "0x100" are refused.
    std::uint32_t max;
    std::optional<std::uint32_t> expected;
};

// Overflow must be refused, not wrapped: 4294967296 is 2^32 and would become 0 in 32 bits. Length
// alone can't decide this, since a long run of zeros before a 7 is still 7.
TEST(CliParseNumber, AcceptsDecimalAndHexAndNothingElse) {
    const NumberCase cases[] = {
        {"0", UINT32_MAX, 0u},
        {"10", UINT32_MAX, 10u},
        {"010", UINT32_MAX, 10u},  // decimal, never octal
        {"0x1F", UINT32_MAX, 31u},
        {"0X1f", UINT32_MAX, 31u},
        {"0x0", UINT32_MAX, 0u},
        {"4294967295", UINT32_MAX, UINT32_MAX},
        {"0xFFFFFFFF", UINT32_MAX, UINT32_MAX},
        {"000000000000000000000007", UINT32_MAX, 7u},
        {"255", 255, 255u},
        {"0xff", 255, 255u},
        {"256", 255, std::nullopt},
        {"0x100", 255, std::nullopt},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"0x100000000", UINT32_MAX, std::nullopt},
        {"99999999999999999999999", UINT32_MAX, std::nullopt},
        {"", UINT32_MAX, std::nullopt},
        {"12abc", UINT32_MAX, std::nullopt},
        {"-1", UINT32_MAX, std::nullopt},
        {"+1", UINT32_MAX, std::nullopt},
        {" 1", UINT32_MAX, std::nullopt},
        {"1 ", UINT32_MAX, std::nullopt},
        {"1.0", UINT32_MAX, std::nullopt},
        {"0x", UINT32_MAX, std::nullopt},
        {"0x1g", UINT32_MAX, std::nullopt},
        {"x10", UINT32_MAX, std::nullopt},
        {"1e3", UINT32_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' max " + std::to_string(c.max));
        EXPECT_EQ(parse_number(c.text, c.max), c.expected);
    }
}

struct HexCase {
    const char* text;
    std::optional<std::vector<std::uint8_t>> expected;
};

// The 0x prefix goes with a single byte only, so "0181" gives 01 81 but "0x0181" is refused. One
// digit alone is a byte, yet "181" is refused because an odd run has no clear split into bytes.
TEST(CliParseHexBytes, OneByteOrAnEvenRunOfDigits) {
    using Bytes = std::vector<std::uint8_t>;
    const HexCase cases[] = {
        {"81", Bytes{0x81}},
        {"0a", Bytes{0x0A}},
        {"1", Bytes{0x01}},
        {"0x81", Bytes{0x81}},
        {"0X7", Bytes{0x07}},
        {"0181", Bytes{0x01, 0x81}},
        {"DEADbeef", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
        {"", std::nullopt},
        {"zz", std::nullopt},
        {"8g", std::nullopt},
        {"181", std::nullopt},
        {"0x", std::nullopt},
        {"0x181", std::nullopt},
        {"0x0181", std::nullopt},
        {"-1", std::nullopt},
        {"01 81", std::nullopt},
        {"01,81", std::nullopt},
        {"018z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // Bytes already collected from earlier arguments stay as they were.
        Bytes out{0xAA};
        // A refused text must add nothing, even when it starts well: "018z" has a valid first
        // pair, but 0x01 must not end up in the output.
        const bool ok = append_hex_bytes(c.text, out);
        ASSERT_EQ(ok, c.expected.has_value());
        Bytes want{0xAA};
        // For a refused text this adds nothing, so the comparison below also checks that the
        // earlier 0xAA is all that remains.
        if (c.expected) want.insert(want.end(), c.expected->begin(), c.expected->end());
        EXPECT_EQ(out, want);
    }
}

struct SecondsCase {
    const char* text;
    // Milliseconds need 64 bits here: the largest accepted input, 4294967295 seconds, is
    // 4294967295000.
    std::optional<std::int64_t> ms;
};

// Fraction digits count by position, so "1.25" is 1250 and "0.001" is 1. A fourth digit is
// refused, not rounded. The upper limit covers the fraction too: "4294967295" passes but
// "4294967295.5" does not.
TEST(CliParseSeconds, WholeSecondsWithUpToMilliseconds) {
    const SecondsCase cases[] = {
        {"2", 2000},
        {"0", 0},
        {"0.5", 500},
        {".5", 500},
        {"1.25", 1250},
        {"0.001", 1},
        {"4294967295", 4294967295000},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1.", std::nullopt},
        {"1.2345", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5s", std::nullopt},
        {"4294967296", std::nullopt},
        {"4294967295.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        const auto got = parse_seconds(c.text);
        // Stops the test on a mismatch, so below this line c.ms holds a value whenever got does.
        ASSERT_EQ(got.has_value(), c.ms.has_value());
        if (got) {
            EXPECT_EQ(got->count(), *c.ms);
        }
    }
}

}  // namespace
}  // namespace nemlo::cli
