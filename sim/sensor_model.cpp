#include "sensor_model.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include "protocol/sensor_codec.h"

namespace nemlo::sim {

namespace {

// The whole frame length for a command byte; 0 when the byte is no command.
std::size_t frame_length(std::uint8_t command) noexcept {
    switch (command) {
        case codec::kCmdParameterRead:
            return 4;
        case codec::kCmdParameterWrite:
            return 6;
        case codec::kCmdFlash:
            return 4;
        case codec::kCmdHello:
        case codec::kCmdLockResult:
        case codec::kCmdMeasure:
        case codec::kCmdStartStream:
        case codec::kCmdStopStream:
            return 2;
        default:
            return 0;
    }
}

// Flash, lock result and the stream commands come with the address masked.
bool masked_command(std::uint8_t command) noexcept {
    return command == codec::kCmdFlash || command == codec::kCmdLockResult || command == codec::kCmdStartStream ||
           command == codec::kCmdStopStream;
}

bool nibble_byte(std::uint8_t b) noexcept { return (b & 0xF0u) == 0x80u; }

void put_byte(std::vector<std::uint8_t>& out, std::uint8_t d) {
    out.push_back(codec::low_nibble_byte(d));
    out.push_back(codec::high_nibble_byte(d));
}

std::chrono::microseconds sane_interval(std::chrono::microseconds interval) {
    return interval.count() > 0 ? interval : std::chrono::microseconds(1000);
}

ParameterCells read_flash_image(const std::string& path, bool& found) {
    ParameterCells image{};
    std::error_code ec;
    found = std::filesystem::exists(path, ec);
    if (!found) return image;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read flash file " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != image.size()) {
        throw std::runtime_error("flash file " + path + " holds " + std::to_string(bytes.size()) + " bytes, not " +
                                 std::to_string(image.size()));
    }
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(bytes[i]);
    return image;
}

// Written to a neighbour file and renamed over the image, so a crash mid-write
// never leaves a short image that the next run would refuse.
bool write_flash_image(const std::string& path, const ParameterCells& image, std::string& error) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "cannot create " + temp;
            return false;
        }
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        out.flush();
        if (!out) {
            error = "cannot write " + temp;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot rename " + temp + ": " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    error.clear();
    return true;
}

}  // namespace

std::uint16_t Waveform::at(std::uint64_t n) const noexcept {
    const std::uint64_t cycle = period == 0 ? 1 : period;
    const std::uint64_t k = (n + first_sample) % cycle;
    switch (shape) {
        case Shape::kFixed:
            return offset;
        case Shape::kSawtooth:
            return static_cast<std::uint16_t>((offset + k * step) & 0xFFFFu);
        case Shape::kSine: {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(cycle);
            const double v = static_cast<double>(offset) + static_cast<double>(amplitude) * std::sin(angle);
            const double clamped = std::fmin(65535.0, std::fmax(0.0, std::round(v)));
            return static_cast<std::uint16_t>(clamped);
        }
    }
    return offset;
}

std::array<std::uint8_t, 4> encode_value(std::uint16_t value) noexcept {
    const auto lo = static_cast<std::uint8_t>(value & 0xFFu);
    const auto hi = static_cast<std::uint8_t>(value >> 8);
    return {codec::low_nibble_byte(lo), codec::high_nibble_byte(lo), codec::low_nibble_byte(hi),
            codec::high_nibble_byte(hi)};
}

SensorModel::SensorModel(SensorConfig config) : config_(std::move(config)) {
    config_.stream_interval = sane_interval(config_.stream_interval);
    cells_ = config_.parameters;
    flash_ = config_.parameters;
    if (!config_.flash_file.empty()) {
        bool found = false;
        const ParameterCells image = read_flash_image(config_.flash_file, found);
        if (found) {
            flash_ = image;
            cells_ = image;
        }
    }
}

std::vector<std::uint8_t> SensorModel::feed(std::span<const std::uint8_t> bytes, Clock::time_point now,
                                            std::vector<Frame>* frames) {
    std::vector<std::uint8_t> reply;
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size(); ++i) feed_byte(bytes[i], now, reply, frames, i + 1);
    return reply;
}

void SensorModel::feed_byte(std::uint8_t b, Clock::time_point now, std::vector<std::uint8_t>& reply,
                            std::vector<Frame>* frames, std::size_t end) {
    if (frame_len_ == 0) {
        frame_[0] = b;
        frame_len_ = 1;
        return;
    }
    if (frame_len_ == 1) {
        const std::size_t need = frame_length(b);
        if (need == 0) {
            // The previous byte was no address after all; this one may be.
            ++counters_.discarded;
            frame_[0] = b;
            return;
        }
        frame_[1] = b;
        frame_len_ = 2;
        frame_need_ = need;
        if (frame_len_ == frame_need_) complete_frame(now, reply, frames, end);
        return;
    }
    if (!nibble_byte(b)) {
        counters_.discarded += frame_len_;
        frame_[0] = b;
        frame_len_ = 1;
        return;
    }
    frame_[frame_len_++] = b;
    if (frame_len_ == frame_need_) complete_frame(now, reply, frames, end);
}

void SensorModel::complete_frame(Clock::time_point now, std::vector<std::uint8_t>& reply, std::vector<Frame>* frames,
                                 std::size_t end) {
    const std::uint8_t command = frame_[1];
    const std::uint8_t expected =
        masked_command(command) ? codec::masked_address(config_.address) : codec::plain_address(config_.address);
    const bool addressed = frame_[0] == expected;
    std::vector<std::uint8_t> answer;
    if (addressed) execute(now, answer);
    ++counters_.frames;
    if (addressed) ++counters_.addressed;
    reply.insert(reply.end(), answer.begin(), answer.end());
    if (frames != nullptr) {
        Frame frame;
        frame.bytes.assign(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(frame_len_));
        frame.addressed = addressed;
        frame.reply = std::move(answer);
        frame.end = end;
        frames->push_back(std::move(frame));
    }
    frame_len_ = 0;
    frame_need_ = 0;
}

void SensorModel::execute(Clock::time_point now, std::vector<std::uint8_t>& out) {
    switch (frame_[1]) {
        case codec::kCmdHello:
            for (const std::uint8_t d : config_.hello) put_byte(out, d);
            return;
        case codec::kCmdParameterRead:
            put_byte(out, cells_[codec::decode_byte(&frame_[2])]);
            return;
        case codec::kCmdParameterWrite:
            cells_[codec::decode_byte(&frame_[2])] = codec::decode_byte(&frame_[4]);
            return;
        case codec::kCmdFlash: {
            const std::uint8_t what = codec::decode_byte(&frame_[2]);
            if (what == codec::kFlashSave) {
                // A failed save is a flash that did not take: no acknowledgement.
                if (save_flash_locked()) put_byte(out, codec::kFlashSave);
            } else if (what == codec::kFlashRestore) {
                cells_ = flash_;
                put_byte(out, codec::kFlashRestore);
            }
            return;
        }
        case codec::kCmdLockResult:
            latched_ = draw_value();
            return;
        case codec::kCmdMeasure: {
            std::uint16_t value = 0;
            if (latched_) {
                value = *latched_;
                latched_.reset();
            } else {
                value = draw_value();
            }
            const auto nibbles = encode_value(value);
            out.insert(out.end(), nibbles.begin(), nibbles.end());
            return;
        }
        case codec::kCmdStartStream:
            if (!streaming_) {
                streaming_ = true;
                next_stream_ = now + config_.stream_interval;
            }
            return;
        case codec::kCmdStopStream:
            streaming_ = false;
            return;
        default:
            return;
    }
}

std::uint16_t SensorModel::draw_value() {
    if (!queue_.empty()) {
        const std::uint16_t v = queue_.front();
        queue_.pop_front();
        return v;
    }
    return config_.waveform.at(sample_++);
}

bool SensorModel::save_flash_locked() {
    if (!config_.flash_file.empty() && !write_flash_image(config_.flash_file, cells_, flash_error_)) return false;
    flash_ = cells_;
    return true;
}

std::vector<std::uint8_t> SensorModel::stream_due(Clock::time_point now, std::size_t most) {
    std::vector<std::uint8_t> out;
    const std::lock_guard lock(mutex_);
    if (!streaming_) return out;
    std::size_t n = 0;
    while (next_stream_ <= now && n < most) {
        const auto nibbles = encode_value(draw_value());
        out.insert(out.end(), nibbles.begin(), nibbles.end());
        next_stream_ += config_.stream_interval;
        ++n;
    }
    if (next_stream_ <= now) next_stream_ = now + config_.stream_interval;
    return out;
}

std::optional<Clock::time_point> SensorModel::next_stream_due() const {
    const std::lock_guard lock(mutex_);
    if (!streaming_) return std::nullopt;
    return next_stream_;
}

bool SensorModel::streaming() const {
    const std::lock_guard lock(mutex_);
    return streaming_;
}

void SensorModel::reset_parser() {
    const std::lock_guard lock(mutex_);
    counters_.discarded += frame_len_;
    frame_len_ = 0;
    frame_need_ = 0;
}

bool SensorModel::mid_frame() const {
    const std::lock_guard lock(mutex_);
    return frame_len_ != 0;
}

void SensorModel::set_waveform(const Waveform& waveform) {
    const std::lock_guard lock(mutex_);
    config_.waveform = waveform;
    sample_ = 0;
}

void SensorModel::set_fixed_value(std::uint16_t value) {
    Waveform w;
    w.shape = Waveform::Shape::kFixed;
    w.offset = value;
    set_waveform(w);
}

void SensorModel::queue_values(std::span<const std::uint16_t> values) {
    const std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), values.begin(), values.end());
}

void SensorModel::queue_values(std::initializer_list<std::uint16_t> values) {
    queue_values(std::span<const std::uint16_t>(values.begin(), values.size()));
}

std::size_t SensorModel::queued_values() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<std::uint16_t> SensorModel::latched_value() const {
    const std::lock_guard lock(mutex_);
    return latched_;
}

std::uint8_t SensorModel::parameter(std::uint8_t index) const {
    const std::lock_guard lock(mutex_);
    return cells_[index];
}

void SensorModel::set_parameter(std::uint8_t index, std::uint8_t value) {
    const std::lock_guard lock(mutex_);
    cells_[index] = value;
}

ParameterCells SensorModel::parameters() const {
    const std::lock_guard lock(mutex_);
    return cells_;
}

void SensorModel::set_parameters(const ParameterCells& cells) {
    const std::lock_guard lock(mutex_);
    cells_ = cells;
}

ParameterCells SensorModel::flash() const {
    const std::lock_guard lock(mutex_);
    return flash_;
}

bool SensorModel::write_flash_file() {
    const std::lock_guard lock(mutex_);
    if (config_.flash_file.empty()) return true;
    return write_flash_image(config_.flash_file, flash_, flash_error_);
}

std::string SensorModel::last_flash_error() const {
    const std::lock_guard lock(mutex_);
    return flash_error_;
}

std::int32_t SensorModel::address() const {
    const std::lock_guard lock(mutex_);
    return config_.address;
}

void SensorModel::set_address(std::int32_t address) {
    const std::lock_guard lock(mutex_);
    config_.address = address;
}

HelloBytes SensorModel::hello() const {
    const std::lock_guard lock(mutex_);
    return config_.hello;
}

void SensorModel::set_hello(const HelloBytes& hello) {
    const std::lock_guard lock(mutex_);
    config_.hello = hello;
}

std::chrono::microseconds SensorModel::stream_interval() const {
    const std::lock_guard lock(mutex_);
    return config_.stream_interval;
}

void SensorModel::set_stream_interval(std::chrono::microseconds interval) {
    const std::lock_guard lock(mutex_);
    config_.stream_interval = sane_interval(interval);
}

ModelCounters SensorModel::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace nemlo::sim
