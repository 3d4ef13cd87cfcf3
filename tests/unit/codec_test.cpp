// The sensor's frames and replies, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/parameter_code.h"
#include "protocol/sensor_codec.h"
#include "support/recording_port.h"

namespace nemlo {
namespace {

using test::hex;

template <std::size_t N>
std::string frame(const std::array<std::uint8_t, N>& f) {
    return hex(f.data(), N);
}

struct FrameCase {
    const char* what;
    std::string built;
    const char* expected;
};

TEST(SensorCodec, RequestFrames) {
    const FrameCase cases[] = {
        {"hello", frame(codec::hello_request(1)), "01 81"},
        {"measure", frame(codec::measure_request(1)), "01 86"},
        {"lock result", frame(codec::lock_result_request(1)), "01 85"},
        {"start stream", frame(codec::start_stream_request(1)), "01 87"},
        {"stop stream", frame(codec::stop_stream_request(1)), "01 88"},
        {"flash save", frame(codec::flash_save_request(1)), "01 84 8A 8A"},
        {"flash restore", frame(codec::flash_restore_request(1)), "01 84 89 86"},
        {"parameter read 0x3C", frame(codec::parameter_read_request(1, 0x3C)), "01 82 8C 83"},
        {"parameter write 0x11=0x12", frame(codec::parameter_write_request(1, 0x11, 0x12)), "01 83 81 81 82 81"},
        {"parameter write 0x10=0x34", frame(codec::parameter_write_request(1, 0x10, 0x34)), "01 83 80 81 84 83"},
        {"parameter write 0xFF=0x00", frame(codec::parameter_write_request(2, 0xFF, 0x00)), "02 83 8F 8F 80 80"},
        // Plain address: the low 8 bits as they are.
        {"hello at 0x85", frame(codec::hello_request(0x85)), "85 81"},
        {"measure at 0x85", frame(codec::measure_request(0x85)), "85 86"},
        {"parameter read at 0x85", frame(codec::parameter_read_request(0x85, 0)), "85 82 80 80"},
        {"parameter write at 0x85", frame(codec::parameter_write_request(0x85, 0, 0)), "85 83 80 80 80 80"},
        {"measure at 0x1FF", frame(codec::measure_request(0x1FF)), "FF 86"},
        {"hello at -1", frame(codec::hello_request(-1)), "FF 81"},
        // Masked address: the low 7 bits.
        {"flash save at 0x85", frame(codec::flash_save_request(0x85)), "05 84 8A 8A"},
        {"flash restore at 0x85", frame(codec::flash_restore_request(0x85)), "05 84 89 86"},
        {"lock result at 0x85", frame(codec::lock_result_request(0x85)), "05 85"},
        {"start stream at 0x85", frame(codec::start_stream_request(0x85)), "05 87"},
        {"stop stream at 0x85", frame(codec::stop_stream_request(0x85)), "05 88"},
        {"lock result at 0x1FF", frame(codec::lock_result_request(0x1FF)), "7F 85"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(SensorCodec, RunIndicesWrapAt256) {
    EXPECT_EQ(codec::run_index(0xFE, 0), 0xFE);
    EXPECT_EQ(codec::run_index(0xFE, 1), 0xFF);
    EXPECT_EQ(codec::run_index(0xFE, 2), 0x00);
    // Only the low 8 bits of the first index count.
    EXPECT_EQ(codec::run_index(0x1FE, 3), 0x01);
}

struct DecodeCase {
    std::vector<std::uint8_t> reply;
    unsigned expected;
};

TEST(SensorCodec, ByteDecoderIgnoresUpperBits) {
    const DecodeCase cases[] = {
        {{0x3A, 0xF5}, 0x5A}, {{0x8A, 0x8A}, 0xAA}, {{0x89, 0x86}, 0x69}, {{0x00, 0x00}, 0x00}, {{0xFF, 0xFF}, 0xFF}};
    for (const auto& c : cases) EXPECT_EQ(codec::decode_byte(c.reply.data()), c.expected) << hex(c.reply);
}

TEST(SensorCodec, ValueDecoderIsLeastSignificantNibbleFirst) {
    const DecodeCase cases[] = {{{0x81, 0x82, 0x83, 0x84}, 0x4321},
                                {{0x0F, 0x0F, 0x0F, 0x0F}, 0xFFFF},
                                {{0xF0, 0x70, 0x30, 0x10}, 0x0000},
                                {{0x8D, 0x8A, 0x8E, 0x8B}, 0xBEAD}};
    for (const auto& c : cases) EXPECT_EQ(codec::decode_value(c.reply.data()), c.expected) << hex(c.reply);
}

TEST(SensorCodec, HelloRecordFieldsAndLayout) {
    const std::uint8_t reply[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00};
    const HelloRecord r = codec::decode_hello(reply);
    EXPECT_EQ(r.byte0, 0x21);
    EXPECT_EQ(r.byte1, 0x43);
    EXPECT_EQ(r.word0, 0x8765);
    EXPECT_EQ(r.word1, 0xCBA9);
    EXPECT_EQ(r.word2, 0x0FED);

    // On a little-endian host the record's bytes are the decoded bytes d0..d7.
    static_assert(sizeof(HelloRecord) == 8);
    const std::uint8_t d[8] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
    std::uint16_t probe = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    if (first == 1) {
        EXPECT_EQ(std::memcmp(&r, d, 8), 0);
    }
}

TEST(SensorCodec, FlashAcknowledgementMustEchoTheRequest) {
    const std::uint8_t save_ok[] = {0x8A, 0x8A}, save_bad[] = {0x8B, 0x8A};
    const std::uint8_t restore_ok[] = {0x89, 0x86}, restore_bad[] = {0x8A, 0x8A};
    // Right first byte, wrong second: both nibbles count.
    const std::uint8_t save_half[] = {0x8A, 0x8B}, restore_half[] = {0x89, 0x87};
    EXPECT_FALSE(codec::flash_acknowledged(save_half, codec::kFlashSave));
    EXPECT_FALSE(codec::flash_acknowledged(restore_half, codec::kFlashRestore));
    EXPECT_TRUE(codec::flash_acknowledged(save_ok, codec::kFlashSave));
    EXPECT_FALSE(codec::flash_acknowledged(save_bad, codec::kFlashSave));
    EXPECT_TRUE(codec::flash_acknowledged(restore_ok, codec::kFlashRestore));
    EXPECT_FALSE(codec::flash_acknowledged(restore_bad, codec::kFlashRestore));
}

TEST(ParameterCode, PackingAndSplitting) {
    EXPECT_EQ(NEMLO_PARAMETER_CODE(0x03, 2), 0x0203);
    EXPECT_EQ(NEMLO_PARAMETER_CODE_FIRST(0x7FFF0203), 0x03u);
    EXPECT_EQ(NEMLO_PARAMETER_CODE_COUNT(0x7FFF0203), 0x02u);
    const auto run = split_parameter_code(static_cast<std::int32_t>(0xABCD0410u));
    EXPECT_EQ(run.first, 0x10);
    EXPECT_EQ(run.count, 4);
    EXPECT_TRUE(run.fits_value());
    EXPECT_FALSE(split_parameter_code(0x0500).fits_value());
    EXPECT_FALSE(split_parameter_code(0x0010).fits_value());
    // Every bit of the count byte: 0x82 is no count of 2.
    EXPECT_EQ(split_parameter_code(0x8203).count, 0x82);
    EXPECT_FALSE(split_parameter_code(0x8203).fits_value());
    EXPECT_EQ(NEMLO_PARAMETER_CODE_COUNT(0x8203), 0x82u);
    EXPECT_EQ(run_length(0x81), 0x81u);
    EXPECT_EQ(run_length(0x100), 0u);
    EXPECT_EQ(run_length(0x1FF), 0xFFu);
    const std::uint8_t bytes[4] = {0x34, 0x12, 0xCD, 0xAB};
    EXPECT_EQ(static_cast<std::uint32_t>(value_from_bytes(bytes)), 0xABCD1234u);
    const auto back = bytes_from_value(static_cast<std::int32_t>(0xABCD1234u));
    EXPECT_EQ(hex(back.data(), 4), "34 12 CD AB");
}

}  // namespace
}  // namespace nemlo
