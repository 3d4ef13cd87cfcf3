#include "frame_text.h"

#include <cstdio>

#include "sensor_wire.h"

namespace nemlo::sim {
namespace {

std::string hex2(std::uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The data byte a nibble pair carries, low nibble first.
std::uint8_t pair(std::span<const std::uint8_t> bytes, std::size_t at) { return wire::data_byte(&bytes[at]); }

}  // namespace

std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    char text[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

std::string describe_request(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return "partial frame";
    const std::string address = ", address " + std::to_string(frame[0]);
    switch (frame[1]) {
        case wire::kCmdHello:
            return "hello" + address;
        case wire::kCmdParameterRead:
            return frame.size() < 4 ? "parameter read" + address
                                    : "parameter read" + address + ", index " + hex2(pair(frame, 2));
        case wire::kCmdParameterWrite:
            return frame.size() < 6 ? "parameter write" + address
                                    : "parameter write" + address + ", index " + hex2(pair(frame, 2)) + ", value " +
                                          hex2(pair(frame, 4));
        case wire::kCmdFlash: {
            if (frame.size() < 4) return "flash" + address;
            const std::uint8_t what = pair(frame, 2);
            if (what == wire::kFlashSave) return "flash save" + address;
            if (what == wire::kFlashRestore) return "flash restore" + address;
            return "flash " + hex2(what) + address;
        }
        case wire::kCmdLockResult:
            return "lock result" + address;
        case wire::kCmdMeasure:
            return "measure" + address;
        case wire::kCmdStartStream:
            return "start stream" + address;
        case wire::kCmdStopStream:
            return "stop stream" + address;
        default:
            return "command " + hex2(frame[1]) + address;
    }
}

std::string describe_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
    const auto value_text = [&reply] { return std::to_string(wire::value_of(reply.data())); };
    if (request.empty()) {
        return reply.size() == wire::kValueReplyLength ? "stream result " + value_text() : "stream bytes";
    }
    const std::uint8_t command = request.size() >= 2 ? request[1] : 0;
    if (command == wire::kCmdHello && reply.size() == wire::kHelloReplyLength) {
        std::uint8_t record[8];
        for (std::size_t k = 0; k < 8; ++k) record[k] = pair(reply, 2 * k);
        return "hello record " + hex_text(record);
    }
    if (command == wire::kCmdMeasure && reply.size() == wire::kValueReplyLength) return "value " + value_text();
    if (command == wire::kCmdParameterRead && reply.size() == wire::kByteReplyLength) {
        return "parameter " + hex2(pair(reply, 0));
    }
    if (command == wire::kCmdFlash && reply.size() == wire::kByteReplyLength) {
        return "acknowledgement " + hex2(pair(reply, 0));
    }
    return std::to_string(reply.size()) + " bytes";
}

}  // namespace nemlo::sim
