// A caller's destination with guard bytes on both sides, all filled with a
// pattern before the call and snapshotted, so a check afterwards tells
// exactly which bytes an operation wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace nemlo::fuzz {

class GuardedBuffer {
public:
    // 32 bytes keep every destination type aligned (operator new[] gives 16).
    static constexpr std::size_t kGuard = 32;

    GuardedBuffer(std::size_t size, std::uint8_t fill)
        : size_(size), memory_(new std::uint8_t[size + 2 * kGuard]), snapshot_(new std::uint8_t[size + 2 * kGuard]) {
        for (std::size_t i = 0; i < total(); ++i) memory_[i] = static_cast<std::uint8_t>(fill + 0x3Bu * i);
        std::memcpy(snapshot_.get(), memory_.get(), total());
    }

    std::uint8_t* data() noexcept { return memory_.get() + kGuard; }
    const std::uint8_t* data() const noexcept { return memory_.get() + kGuard; }
    std::size_t size() const noexcept { return size_; }
    // The destination's bytes as they were before the call.
    const std::uint8_t* before() const noexcept { return snapshot_.get() + kGuard; }

    template <class T>
    T* as() noexcept {
        return reinterpret_cast<T*>(data());
    }

    // Overwrites the destination (and the snapshot) before the call.
    void preset(const void* bytes, std::size_t n) noexcept {
        std::memcpy(data(), bytes, n);
        std::memcpy(snapshot_.get() + kGuard, bytes, n);
    }

    bool guards_intact() const noexcept {
        return std::memcmp(memory_.get(), snapshot_.get(), kGuard) == 0 &&
               std::memcmp(memory_.get() + kGuard + size_, snapshot_.get() + kGuard + size_, kGuard) == 0;
    }
    bool untouched() const noexcept { return std::memcmp(memory_.get(), snapshot_.get(), total()) == 0; }
    // Destination bytes [from, size) as they were.
    bool tail_untouched(std::size_t from) const noexcept {
        return from >= size_ || std::memcmp(data() + from, before() + from, size_ - from) == 0;
    }

private:
    std::size_t total() const noexcept { return size_ + 2 * kGuard; }

    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::unique_ptr<std::uint8_t[]> snapshot_;
};

}  // namespace nemlo::fuzz
