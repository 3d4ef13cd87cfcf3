// The fastest an operation can be, given what the library does and what the
// line allows: its limit.
//
// An operation is written down as the library's own steps, in the order its
// code takes them (src/serial/*.cpp, src/usb/*.cpp):
//   serial  each request byte is one write followed by its wire time and
//           10 ms (SerialLink's pacing); measure and flash wait 10 ms before
//           reading their reply; a parameter write run waits 10 ms after its
//           last frame.
//   USB     a frame's bytes are written back to back (no pacing); every read
//           is preceded by a 1 ms lead-in; measure and flash wait 10 ms
//           before their read, a parameter write run 10 ms after it.
// The line moves a byte in 11 bits (8E1), byte_time = 11 / baud. A write
// returns once the driver has the bytes, so a byte travels while the library
// goes on; a paced byte's pause counts the byte's wire time on top of the
// 10 ms, so the sensor has its 10 ms after the byte has arrived. The pauses
// of one operation run on chained deadlines (each ends its length after the
// previous one's end); a read, which waits on the sensor, starts a new chain.
// The sensor answers a frame as soon as its last byte has arrived, its reply
// bytes back to back; a read completes when its last byte has arrived. The
// simulated sensor times its side of the line so, and a real one too, but
// each after a turnaround of its own (for the simulator: its thread's
// wake-ups and the pty's delivery), which no library can shorten: the
// benchmark measures it without the library and delays every reply by it.
//
// The limit is when the library's last step can end on that timeline: it
// adds the pauses, and wire time only where nothing else hides it. The plain
// sum of all pauses and all wire time, the bound with nothing overlapping,
// is kept alongside for comparison.
#pragma once

#include <cstdint>
#include <vector>

namespace nemlo::bench {

struct Step {
    enum class Kind { kPacedWrite, kBurstWrite, kSleep, kRead };
    Kind kind;
    std::uint32_t bytes = 0;  // request bytes written / reply bytes read
    std::uint32_t reply = 0;  // writes: bytes the sensor answers this frame with
    double ms = 0;            // kSleep: the pause; kRead: the lead-in before it
};

struct Limit {
    double limit_ms = 0;     // the library's last step ends no earlier than this
    double sum_ms = 0;       // every pause plus every byte's wire time
    double wire_end_ms = 0;  // the line has carried the last byte of either side
};

double byte_time_ms(std::uint32_t baud) noexcept;

// What the machine adds to the ideal timeline: every sleep of 1 ms or less
// wakes short_ms after its deadline, every longer one long_ms (on a chain,
// the next deadline stays where it was), and every reply byte reaches the
// host reply_ms late. The sensor's turnaround is no time of the library's:
// the benchmark's limits carry it as reply_ms (measured on the bare pty,
// without the library), and the sleeps at zero; measured sleeps show how
// much of an operation's excess the library's own wake-ups explain.
struct Delays {
    double short_ms = 0;
    double long_ms = 0;
    double reply_ms = 0;
};

Limit limit_of(const std::vector<Step>& steps, std::uint32_t baud, Delays delays = {});

// A stream of `results` 4-byte results, read one call each after a first
// result was already read, with `lead_in_ms` slept before every read: the
// results arrive back to back from the line, and each read starts no
// earlier than lead_in_ms after the previous one returned.
Limit stream_limit_of(std::uint32_t results, double lead_in_ms, std::uint32_t baud, Delays delays = {});

}  // namespace nemlo::bench
