// SensorModel: the sensor's side of the protocol as a pure state machine.
//
// Bytes from the host go in through feed(); the bytes the sensor answers come
// back out. Nothing here touches a port or reads a clock: the caller passes
// the time in (only streaming needs it), so tests drive the model with made-up
// time points and get exactly reproducible replies. The one piece of I/O is
// the optional flash image file, read when the model is built and written
// when the host asks for a flash save.
//
// Parser. A frame is an address byte, a command byte 0x81..0x88 and the
// command's nibble bytes (0x80..0x8F):
//   hello           A 81                 -> 16 bytes, d0..d7 as nibble pairs
//   parameter read  A 82 il ih           -> 2 bytes, the cell as a nibble pair
//   parameter write A 83 il ih vl vh     -> nothing; cell := value
//   flash           a 84 dl dh           -> 0xAA: save cells, ack AA
//                                           0x69: restore cells, ack 69
//                                           anything else: nothing
//   lock result     a 85                 -> nothing; latches a measurement
//   measure         A 86                 -> 4 bytes, the value's nibbles, LSN first
//   start stream    a 87                 -> nothing now; results every interval
//   stop stream     a 88                 -> nothing
// "A" must equal the address & 0xFF, "a" the address & 0x7F (the host masks
// the address for those commands). A frame for another address is consumed
// whole and ignored, so its data bytes are never mistaken for a new frame.
//
// Resynchronising: any byte may be an address. A byte after an address that
// is not a command byte is taken as the new address candidate (the previous
// byte is discarded). Inside a frame, a byte outside 0x80..0x8F aborts the
// frame and is itself taken as the next address candidate, so a truncated
// request followed by a good one loses only the truncated one. Since command
// and nibble bytes overlap (0x81..0x88 are both) and any byte may be an
// address, a stream of garbage can still swallow a following frame; a real
// sensor has the same blind spot. reset_parser() abandons a partial frame,
// e.g. after an idle gap on the line.
//
// Measurements. Each measure reply and each stream result draws one value:
// first from the queue (queue_values), else from the waveform, which is a
// function of a sample counter that advances once per waveform draw. Lock
// result draws a value at once and latches it; the next measure reply returns
// the latched value and clears the latch. Stream results never use or clear
// the latch.
//
// Thread-safety: every public member locks one internal mutex, so a server
// thread may feed the model while a test inspects or reconfigures it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nemlo::sim {

using Clock = std::chrono::steady_clock;

// The measured value as a function of the sample number n.
struct Waveform {
    enum class Shape { kFixed, kSawtooth, kSine };

    Shape shape = Shape::kSawtooth;
    // kFixed: the value. kSawtooth: the first value of each cycle.
    // kSine: the centre line.
    std::uint16_t offset = 0x1000;
    // kSawtooth: added per sample (mod 65536), restarting every period.
    std::uint16_t step = 0x0010;
    // kSine: the peak deviation from offset (the result is clamped to 16 bits).
    std::uint16_t amplitude = 0x0800;
    // Samples per cycle (0 is taken as 1).
    std::uint32_t period = 256;
    // The sample number of the first draw: a seed that shifts the phase.
    std::uint32_t first_sample = 0;

    std::uint16_t at(std::uint64_t n) const noexcept;
};

using HelloBytes = std::array<std::uint8_t, 8>;
using ParameterCells = std::array<std::uint8_t, 256>;

// d0..d7 of the default hello record.
inline constexpr HelloBytes kDefaultHello = {0x4E, 0x01, 0x02, 0x01, 0x39, 0x30, 0x10, 0x00};

struct SensorConfig {
    std::int32_t address = 1;
    HelloBytes hello = kDefaultHello;
    Waveform waveform{};
    // Time between stream results; zero or negative is taken as 1 ms.
    std::chrono::microseconds stream_interval = std::chrono::milliseconds(10);
    ParameterCells parameters{};
    // When set, the flash image lives in this file (exactly 256 bytes): read
    // when the model is built and, if present, also loaded into the cells
    // (the sensor boots from flash, so it overrides `parameters`); rewritten on
    // every flash save. Absent file: the flash starts as `parameters`.
    std::string flash_file;
};

// One complete frame the parser consumed.
struct Frame {
    std::vector<std::uint8_t> bytes;  // address byte first
    bool addressed = false;           // the address matched this sensor
    std::vector<std::uint8_t> reply;  // the sensor's answer; empty: none
    std::size_t end = 0;              // in the fed bytes: one past the frame's last byte
};

struct ModelCounters {
    std::uint64_t frames = 0;     // complete frames, any address
    std::uint64_t addressed = 0;  // of which for this sensor
    std::uint64_t discarded = 0;  // bytes that ended up in no complete frame
};

class SensorModel {
public:
    // Throws std::runtime_error when flash_file exists but is not a 256-byte
    // image or cannot be read.
    explicit SensorModel(SensorConfig config = {});

    // Feeds bytes from the host; returns the reply bytes, in order. `now`
    // matters only for start stream (the first result is due one interval
    // later). When `frames` is given, every frame completed by these bytes is
    // appended to it.
    std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes, Clock::time_point now = {},
                                   std::vector<Frame>* frames = nullptr);

    // The stream results due at `now` (4 bytes each, oldest first), at most
    // `most` of them; advances the schedule. When more were due than came
    // out, the schedule restarts from `now`.
    static constexpr std::size_t kMaxStreamCatchUp = 16;
    std::vector<std::uint8_t> stream_due(Clock::time_point now, std::size_t most = kMaxStreamCatchUp);
    // When the next stream result is due; nullopt while not streaming.
    std::optional<Clock::time_point> next_stream_due() const;
    bool streaming() const;

    // Abandons a partial frame (its bytes count as discarded).
    void reset_parser();
    bool mid_frame() const;

    // Measurements.
    void set_waveform(const Waveform& waveform);
    void set_fixed_value(std::uint16_t value);
    void queue_values(std::span<const std::uint16_t> values);
    void queue_values(std::initializer_list<std::uint16_t> values);
    std::size_t queued_values() const;
    std::optional<std::uint16_t> latched_value() const;

    // Parameter cells and flash.
    std::uint8_t parameter(std::uint8_t index) const;
    void set_parameter(std::uint8_t index, std::uint8_t value);
    ParameterCells parameters() const;
    void set_parameters(const ParameterCells& cells);
    ParameterCells flash() const;
    // Writes the flash image to flash_file (no-op returning true without a
    // file). On failure returns false and last_flash_error() says why.
    bool write_flash_file();
    std::string last_flash_error() const;

    // Identity.
    std::int32_t address() const;
    void set_address(std::int32_t address);
    HelloBytes hello() const;
    void set_hello(const HelloBytes& hello);
    std::chrono::microseconds stream_interval() const;
    void set_stream_interval(std::chrono::microseconds interval);

    ModelCounters counters() const;

private:
    void feed_byte(std::uint8_t b, Clock::time_point now, std::vector<std::uint8_t>& reply, std::vector<Frame>* frames,
                   std::size_t end);
    void complete_frame(Clock::time_point now, std::vector<std::uint8_t>& reply, std::vector<Frame>* frames,
                        std::size_t end);
    void execute(Clock::time_point now, std::vector<std::uint8_t>& out);
    std::uint16_t draw_value();
    bool save_flash_locked();

    mutable std::mutex mutex_;
    SensorConfig config_;
    ParameterCells cells_{};
    ParameterCells flash_{};
    std::string flash_error_;

    // Parser: frame_[0..frame_len_) is the frame so far; frame_len_ == 0 idle,
    // 1 an address candidate, >= 2 inside a command needing frame_need_ bytes.
    std::array<std::uint8_t, 6> frame_{};
    std::size_t frame_len_ = 0;
    std::size_t frame_need_ = 0;

    std::deque<std::uint16_t> queue_;
    std::uint64_t sample_ = 0;
    std::optional<std::uint16_t> latched_;

    bool streaming_ = false;
    Clock::time_point next_stream_{};

    ModelCounters counters_{};
};

// The 4 nibble bytes of a 16-bit value, least significant nibble first.
std::array<std::uint8_t, 4> encode_value(std::uint16_t value) noexcept;

}  // namespace nemlo::sim
