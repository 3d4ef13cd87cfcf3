// The simulated sensor's protocol state machine: request bytes in, reply bytes
// out, no port and no clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "protocol_frames.h"
#include "pty_client.h"
#include "sensor_model.h"

namespace nemlo::sim {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;

constexpr HelloBytes kRecord = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
const Bytes kRecordReply = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                            0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x80};

// Distinct cells, so a read of the wrong index (or with swapped nibbles) shows.
std::uint8_t initial_cell(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + 3) & 0xFF); }

SensorConfig test_config(std::int32_t address = 1) {
    SensorConfig config;
    config.address = address;
    config.hello = kRecord;
    config.waveform.shape = Waveform::Shape::kSawtooth;
    config.waveform.offset = 0x1234;
    config.waveform.step = 0x0111;
    config.waveform.period = 1000;
    for (std::size_t i = 0; i < config.parameters.size(); ++i) config.parameters[i] = initial_cell(i);
    return config;
}

Bytes hello(std::int32_t a) { return bytes_of(frames::hello_request(a)); }
Bytes measure(std::int32_t a) { return bytes_of(frames::measure_request(a)); }
Bytes read_cell(std::int32_t a, std::uint8_t i) { return bytes_of(frames::parameter_read_request(a, i)); }
Bytes write_cell(std::int32_t a, std::uint8_t i, std::uint8_t v) {
    return bytes_of(frames::parameter_write_request(a, i, v));
}
Bytes flash_save(std::int32_t a) { return bytes_of(frames::flash_save_request(a)); }
Bytes flash_restore(std::int32_t a) { return bytes_of(frames::flash_restore_request(a)); }

struct Step {
    Bytes request;
    Bytes reply;
};

struct ModelCase {
    const char* name;
    std::int32_t address;
    std::vector<Step> steps;
};

// The cells below: initial_cell(0x5A) = 0x79, (0x5B) = 0x80, (0xA5) = 0x86,
// (0x01) = 0x0A, (0x10) = 0x73.
const std::vector<ModelCase> kCases = {
    {"hello_sends_the_record_low_nibble_first", 1, {{hello(1), kRecordReply}}},
    {"measure_sends_the_value_least_significant_nibble_first",
     1,
     {{measure(1), {0x84, 0x83, 0x82, 0x81}}, {measure(1), {0x85, 0x84, 0x83, 0x81}}}},
    {"parameter_read_sends_the_cell", 1, {{read_cell(1, 0x5A), {0x89, 0x87}}}},
    {"parameter_write_then_read_back_touches_only_that_cell",
     1,
     {{write_cell(1, 0x5A, 0xC3), {}},
      {read_cell(1, 0x5A), {0x83, 0x8C}},
      {read_cell(1, 0x5B), {0x80, 0x88}},
      {read_cell(1, 0xA5), {0x86, 0x88}}}},
    {"a_run_of_writes_wraps_from_ff_to_00",
     1,
     {{write_cell(1, frames::run_index(0xFE, 0), 0x01), {}},
      {write_cell(1, frames::run_index(0xFE, 1), 0x02), {}},
      {write_cell(1, frames::run_index(0xFE, 2), 0x03), {}},
      {read_cell(1, 0xFE), {0x81, 0x80}},
      {read_cell(1, 0xFF), {0x82, 0x80}},
      {read_cell(1, 0x00), {0x83, 0x80}}}},
    {"flash_save_and_restore_acknowledge", 1, {{flash_save(1), {0x8A, 0x8A}}, {flash_restore(1), {0x89, 0x86}}}},
    {"flash_with_another_data_byte_is_consumed_without_reply",
     1,
     {{bytes_of(frames::flash_request(1, 0x55)), {}}, {hello(1), kRecordReply}}},
    {"flash_restore_brings_back_the_saved_cells",
     1,
     {{write_cell(1, 0x10, 0xAB), {}},
      {flash_save(1), {0x8A, 0x8A}},
      {write_cell(1, 0x10, 0x01), {}},
      {read_cell(1, 0x10), {0x81, 0x80}},
      {flash_restore(1), {0x89, 0x86}},
      {read_cell(1, 0x10), {0x8B, 0x8A}}}},
    {"flash_restore_without_save_brings_back_the_initial_cells",
     1,
     {{write_cell(1, 0x10, 0xAB), {}}, {flash_restore(1), {0x89, 0x86}}, {read_cell(1, 0x10), {0x83, 0x87}}}},
    {"plain_commands_need_the_whole_address_masked_ones_its_low_7_bits",
     0x85,
     {{hello(0x85), kRecordReply},
      {measure(0x85), {0x84, 0x83, 0x82, 0x81}},
      {read_cell(0x85, 0x5A), {0x89, 0x87}},
      {flash_save(0x85), {0x8A, 0x8A}},               // sent as 0x05
      {{0x85, 0x84, 0x8A, 0x8A}, {}},                 // unmasked flash: not for us
      {{0x05, 0x81}, {}},                             // masked hello: not for us
      {{0x05, 0x82, 0x8A, 0x85}, {}},                 // masked parameter read: not for us
      {hello(0x86), {}},
      {hello(0x85), kRecordReply}}},
    {"a_frame_for_another_address_is_consumed_whole",
     0x81,
     // Read as frames of their own, the data bytes would be a measure and a
     // hello for 0x81.
     {{{0x02, 0x83, 0x81, 0x86, 0x80, 0x80}, {}}, {{0x02, 0x82, 0x81, 0x81}, {}}, {hello(0x81), kRecordReply}}},
    {"garbage_before_a_frame_is_skipped", 1, {{{0x13, 0x37, 0x00, 0xFF, 0x01, 0x81}, kRecordReply}}},
    {"an_address_followed_by_no_command_is_dropped",
     1,
     {{{0x01, 0x01, 0x81}, kRecordReply}, {{0x01, 0x80, 0x01, 0x81}, kRecordReply}}},
    {"a_byte_outside_80_8f_aborts_a_frame_and_may_start_the_next",
     1,
     {{{0x01, 0x82, 0x85, 0x01, 0x81}, kRecordReply},
      {{0x01, 0x83, 0x81, 0x80, 0x81, 0x01, 0x86}, {0x84, 0x83, 0x82, 0x81}},
      {read_cell(1, 0x01), {0x8A, 0x80}}}},
};

enum class Feeding { kPerStep, kByteByByte, kAllAtOnce };

const char* feeding_name(Feeding f) {
    return f == Feeding::kPerStep ? "per_step" : f == Feeding::kByteByByte ? "byte_by_byte" : "all_at_once";
}

// Short parameter names in test output instead of byte dumps.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Feeding f, std::ostream* os) { *os << feeding_name(f); }

class SensorModelTable : public ::testing::TestWithParam<std::tuple<ModelCase, Feeding>> {};

// Every case runs three ways: the parser must not care how the bytes are cut.
TEST_P(SensorModelTable, RepliesAsExpected) {
    const auto& [c, feeding] = GetParam();
    SensorModel model(test_config(c.address));
    switch (feeding) {
        case Feeding::kPerStep:
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                EXPECT_EQ(model.feed(c.steps[i].request), c.steps[i].reply) << "step " << i;
            }
            break;
        case Feeding::kByteByByte:
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                Bytes reply;
                for (const std::uint8_t b : c.steps[i].request) {
                    const Bytes r = model.feed(std::span(&b, 1));
                    reply.insert(reply.end(), r.begin(), r.end());
                }
                EXPECT_EQ(reply, c.steps[i].reply) << "step " << i;
            }
            break;
        case Feeding::kAllAtOnce: {
            Bytes all;
            Bytes expected;
            for (const Step& s : c.steps) {
                all.insert(all.end(), s.request.begin(), s.request.end());
                expected.insert(expected.end(), s.reply.begin(), s.reply.end());
            }
            EXPECT_EQ(model.feed(all), expected);
            break;
        }
    }
    EXPECT_FALSE(model.mid_frame());
}

INSTANTIATE_TEST_SUITE_P(Cases, SensorModelTable,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Feeding::kPerStep, Feeding::kByteByByte,
                                                              Feeding::kAllAtOnce)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    feeding_name(std::get<1>(info.param));
                         });

TEST(SensorModel, ReportsEachFrameWithWhereItEndsAndWhatWasDiscarded) {
    SensorModel model(test_config());
    std::vector<Frame> frames;
    const Bytes input = {0x13, 0x01, 0x81, 0x02, 0x86, 0x01, 0x82};  // garbage, hello, foreign measure, half a read
    const Bytes reply = model.feed(input, {}, &frames);
    EXPECT_EQ(reply, kRecordReply);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, (Bytes{0x01, 0x81}));
    EXPECT_TRUE(frames[0].addressed);
    EXPECT_EQ(frames[0].reply, kRecordReply);
    EXPECT_EQ(frames[0].end, 3u);
    EXPECT_EQ(frames[1].bytes, (Bytes{0x02, 0x86}));
    EXPECT_FALSE(frames[1].addressed);
    EXPECT_TRUE(frames[1].reply.empty());
    EXPECT_EQ(frames[1].end, 5u);
    EXPECT_TRUE(model.mid_frame());

    model.reset_parser();
    EXPECT_FALSE(model.mid_frame());
    // Without the reset, 8A 85 would finish the read of cell 0x5A and get an
    // answer; now it is a lock result for address 0x8A.
    EXPECT_EQ(model.feed(Bytes{0x8A, 0x85, 0x01, 0x81}), kRecordReply);
    const ModelCounters counters = model.counters();
    EXPECT_EQ(counters.frames, 4u);
    EXPECT_EQ(counters.addressed, 2u);
    EXPECT_EQ(counters.discarded, 1u + 2u);
}

TEST(SensorModel, LockLatchesOneValueForTheNextMeasureOnly) {
    SensorModel model(test_config());
    model.queue_values({10, 20, 30, 40});
    const Clock::time_point t0{};
    EXPECT_EQ(frames::decode_value(model.feed(measure(1)).data()), 10);
    EXPECT_TRUE(model.feed(bytes_of(frames::lock_result_request(1)), t0).empty());
    EXPECT_EQ(model.latched_value(), 20);

    // Stream results keep drawing fresh values and leave the latch alone.
    model.feed(bytes_of(frames::start_stream_request(1)), t0);
    const Bytes streamed = model.stream_due(t0 + model.stream_interval());
    ASSERT_EQ(streamed.size(), 4u);
    EXPECT_EQ(frames::decode_value(streamed.data()), 30);

    EXPECT_EQ(frames::decode_value(model.feed(measure(1)).data()), 20);
    EXPECT_FALSE(model.latched_value().has_value());
    EXPECT_EQ(frames::decode_value(model.feed(measure(1)).data()), 40);
}

TEST(SensorModel, StreamsOneResultPerIntervalUntilStopped) {
    SensorConfig config = test_config(0x85);
    config.stream_interval = 10ms;
    SensorModel model(config);
    model.queue_values({1, 2, 3, 4});
    const Clock::time_point t0 = Clock::time_point{} + 1h;

    // The unmasked address is not this sensor's for stream commands.
    model.feed(Bytes{0x85, frames::kCmdStartStream}, t0);
    EXPECT_FALSE(model.streaming());

    model.feed(bytes_of(frames::start_stream_request(0x85)), t0);
    ASSERT_TRUE(model.streaming());
    EXPECT_EQ(model.next_stream_due(), t0 + 10ms);
    EXPECT_TRUE(model.stream_due(t0 + 9ms).empty());
    EXPECT_EQ(model.stream_due(t0 + 10ms), (Bytes{0x81, 0x80, 0x80, 0x80}));
    EXPECT_EQ(model.stream_due(t0 + 35ms), (Bytes{0x82, 0x80, 0x80, 0x80, 0x83, 0x80, 0x80, 0x80}));
    EXPECT_EQ(model.next_stream_due(), t0 + 40ms);

    // A second start does not restart the schedule.
    model.feed(bytes_of(frames::start_stream_request(0x85)), t0 + 36ms);
    EXPECT_EQ(model.next_stream_due(), t0 + 40ms);

    model.feed(Bytes{0x85, frames::kCmdStopStream}, t0 + 37ms);  // unmasked: ignored
    EXPECT_TRUE(model.streaming());
    model.feed(bytes_of(frames::stop_stream_request(0x85)), t0 + 38ms);
    EXPECT_FALSE(model.streaming());
    EXPECT_FALSE(model.next_stream_due().has_value());
    EXPECT_TRUE(model.stream_due(t0 + 100ms).empty());
    EXPECT_EQ(model.queued_values(), 1u);

    model.feed(bytes_of(frames::start_stream_request(0x85)), t0 + 200ms);
    EXPECT_EQ(model.next_stream_due(), t0 + 210ms);
}

TEST(SensorModel, StreamCatchUpAfterAStallIsBounded) {
    SensorModel model(test_config());
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    model.feed(bytes_of(frames::start_stream_request(1)), t0);
    const Clock::time_point late = t0 + 1h;
    EXPECT_EQ(model.stream_due(late).size(), SensorModel::kMaxStreamCatchUp * frames::kValueReplyLength);
    EXPECT_EQ(model.next_stream_due(), late + model.stream_interval());
}

TEST(SensorWaveform, IsAFunctionOfTheSampleNumber) {
    Waveform saw;
    saw.shape = Waveform::Shape::kSawtooth;
    saw.offset = 100;
    saw.step = 3;
    saw.period = 4;
    EXPECT_EQ((std::vector<std::uint16_t>{saw.at(0), saw.at(1), saw.at(3), saw.at(4), saw.at(5)}),
              (std::vector<std::uint16_t>{100, 103, 109, 100, 103}));
    saw.first_sample = 2;
    EXPECT_EQ(saw.at(0), 106);

    Waveform sine;
    sine.shape = Waveform::Shape::kSine;
    sine.offset = 5000;
    sine.amplitude = 1000;
    sine.period = 4;
    EXPECT_EQ((std::vector<std::uint16_t>{sine.at(0), sine.at(1), sine.at(2), sine.at(3)}),
              (std::vector<std::uint16_t>{5000, 6000, 5000, 4000}));
    sine.offset = 100;  // would dip below zero: clamped
    EXPECT_EQ(sine.at(3), 0);

    SensorModel model(test_config());
    model.set_fixed_value(0xBEEF);
    EXPECT_EQ(model.feed(measure(1)), (Bytes{0x8F, 0x8E, 0x8E, 0x8B}));
    EXPECT_EQ(model.feed(measure(1)), (Bytes{0x8F, 0x8E, 0x8E, 0x8B}));
}

class SensorFlashFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nemlo-sim-flash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "flash.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Bytes file_bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SensorFlashFile, SaveWritesTheImageAndTheNextModelBootsFromIt) {
    SensorConfig config = test_config();
    config.flash_file = path_;
    {
        SensorModel model(config);
        EXPECT_FALSE(std::filesystem::exists(path_));  // nothing saved yet
        model.feed(write_cell(1, 0x42, 0x99));
        ASSERT_EQ(model.feed(flash_save(1)), (Bytes{0x8A, 0x8A}));
        const Bytes image = file_bytes();
        ASSERT_EQ(image.size(), 256u);
        EXPECT_EQ(image[0x42], 0x99);
        EXPECT_EQ(image[0x43], initial_cell(0x43));
        model.feed(write_cell(1, 0x43, 0x11));  // not saved
    }
    config.parameters.fill(0xEE);  // overridden by the image
    SensorModel next(config);
    EXPECT_EQ(next.parameter(0x42), 0x99);
    EXPECT_EQ(next.parameter(0x43), initial_cell(0x43));
    EXPECT_EQ(next.flash()[0x42], 0x99);
    EXPECT_EQ(next.feed(read_cell(1, 0x42)), (Bytes{0x89, 0x89}));
}

TEST_F(SensorFlashFile, WriteFlashFileWritesTheFlashNotTheCells) {
    SensorConfig config = test_config();
    config.flash_file = path_;
    SensorModel model(config);
    model.set_parameter(0x00, 0x55);
    ASSERT_TRUE(model.write_flash_file());
    EXPECT_EQ(file_bytes()[0], initial_cell(0));
}

TEST_F(SensorFlashFile, AnImageOfTheWrongSizeIsRefused) {
    std::ofstream(path_, std::ios::binary) << "short";
    SensorConfig config = test_config();
    config.flash_file = path_;
    EXPECT_THROW(SensorModel{config}, std::runtime_error);
}

TEST_F(SensorFlashFile, AFailedSaveIsNotAcknowledgedAndKeepsTheOldFlash) {
    SensorConfig config = test_config();
    config.flash_file = (dir_ / "missing-dir" / "flash.bin").string();
    SensorModel model(config);
    model.feed(write_cell(1, 0x42, 0x99));
    EXPECT_TRUE(model.feed(flash_save(1)).empty());
    EXPECT_FALSE(model.last_flash_error().empty());
    EXPECT_EQ(model.flash()[0x42], initial_cell(0x42));
    // The parser is still in step.
    EXPECT_EQ(model.feed(hello(1)), kRecordReply);
}

}  // namespace
}  // namespace nemlo::sim
