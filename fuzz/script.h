// The fuzz input read front to back: first the operation and its arguments,
// then, call by call, how the fake port answers. An exhausted input reads as
// zero bytes, and zero everywhere means "the call succeeds in full", so a
// short input drives the plain success path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nemlo::fuzz {

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : std::uint8_t{0}; }

    std::uint16_t u16() noexcept {
        const auto lo = byte();
        return static_cast<std::uint16_t>(lo | byte() << 8);
    }

    std::uint32_t u32() noexcept {
        const std::uint32_t lo = u16();
        return lo | std::uint32_t{u16()} << 16;
    }

    std::uint64_t u64() noexcept {
        const std::uint64_t lo = u32();
        return lo | std::uint64_t{u32()} << 32;
    }

    // n bytes into out; whatever the input lacks reads as zeros.
    void bytes(std::uint8_t* out, std::size_t n) noexcept {
        const std::size_t available = at_ < size_ ? size_ - at_ : 0;
        const std::size_t taken = n < available ? n : available;
        if (taken != 0) std::memcpy(out, data_ + at_, taken);
        if (n > taken) std::memset(out + taken, 0, n - taken);
        at_ += taken;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace nemlo::fuzz
