/*
 * Turns the records of the D2XX double into forms a test can compare: filtered lists, one line of
 * text per call, and writes gathered into frames. The record readers all go through double_calls,
 * which copies the records out, and nothing is kept here between calls. Their starting index
 * counts calls of all functions since the last reset, so a test can note the call count first and
 * then look only at what follows.
 */
#include "double_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/recording_port.h"

namespace nemlo::test {

std::vector<FtDoubleCall> double_calls(std::size_t from) {
    std::vector<FtDoubleCall> calls;
    FtDoubleCall call;
    // A 0 ends the loop, so a start past the last record gives an empty list.
    for (std::size_t i = from; ftdouble_get_call(i, &call) != 0; ++i) calls.push_back(call);
    return calls;
}

std::vector<FtDoubleCall> double_calls_of(const char* function, std::size_t from) {
    std::vector<FtDoubleCall> calls;
    for (const FtDoubleCall& call : double_calls(from)) {
        if (std::strcmp(call.function, function) == 0) calls.push_back(call);
    }
    return calls;
}

std::string describe(const FtDoubleCall& call) {
    // Cuts the seven-character prefix: FT_W32_ReadFile becomes ReadFile.
    const std::string name = std::strncmp(call.function, "FT_W32_", 7) == 0 ? call.function + 7 : call.function;
    char args[160] = "";
    if (name == "CreateFile") {
        std::snprintf(args, sizeof args, " '%s' %x %x %x %x", call.name, call.access, call.share, call.creation,
                      call.flags);
    } else if (name == "SetCommTimeouts") {
        const CommTimeouts& t = call.timeouts;
        std::snprintf(args, sizeof args, " %u %u %u %u %u", t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                      t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    } else if (name == "SetupComm") {
        std::snprintf(args, sizeof args, " %u %u", call.in_queue, call.out_queue);
    } else if (name == "PurgeComm") {
        std::snprintf(args, sizeof args, " %u", call.purge_flags);
    } else if (name == "SetCommMask") {
        std::snprintf(args, sizeof args, " %u", call.event_mask);
    } else if (name == "ReadFile") {
        std::snprintf(args, sizeof args, " %u", call.requested);
    } else if (name == "WriteFile") {
        return name + " " + hex(call.data, std::min<std::size_t>(call.data_length, sizeof call.data)) +
               (call.result != 0 ? "" : " FAILED");
    }
    // Functions without a branch above, such as CloseHandle, show only their name and any failure.
    return name + args + (call.result != 0 ? "" : " FAILED");
}

std::vector<std::string> double_trace(std::size_t from) {
    std::vector<std::string> lines;
    for (const FtDoubleCall& call : double_calls(from)) lines.push_back(describe(call));
    return lines;
}

// Consecutive WriteFile records make one frame and any other call ends it. Purge, write, write,
// read, write gives two frames, and only the first can be marked after_purge, which needs exactly
// the two abort flags in the record just before.
std::vector<WrittenFrame> written_frames(std::size_t from) {
    const std::vector<FtDoubleCall> calls = double_calls(from);
    std::vector<WrittenFrame> frames;
    bool in_frame = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const FtDoubleCall& call = calls[i];
        if (std::strcmp(call.function, "FT_W32_WriteFile") != 0) {
            in_frame = false;
            continue;
        }
        if (!in_frame) {
            WrittenFrame frame;
            frame.after_purge = i > 0 && std::strcmp(calls[i - 1].function, "FT_W32_PurgeComm") == 0 &&
                                calls[i - 1].purge_flags == kPurgeTxAbort + kPurgeRxAbort;
            frame.first_start_ns = call.start_ns;
            frames.push_back(frame);
            in_frame = true;
        }
        WrittenFrame& frame = frames.back();
        frame.bytes.insert(frame.bytes.end(), call.data, call.data + std::min<std::size_t>(call.data_length, 256));
        // One write of another size clears this for the whole frame.
        frame.one_byte_per_call = frame.one_byte_per_call && call.requested == 1;
        frame.last_end_ns = call.end_ns;
    }
    return frames;
}

std::uint64_t steady_now_ns() {
    // The same clock as the records' start_ns and end_ns, so the values can be compared directly.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace nemlo::test
