// SensorServer: a simulated sensor on the master side of a pseudo-terminal.
//
//   nemlo::sim::SensorServer sensor;              // address 1, default record
//   sensor.model().set_fixed_value(0x1234);
//   Nemlo_OpenPort(sensor.path().c_str(), 9600, &handle);
//   ... Nemlo_Measure(handle, 1, &value) -> 0x1234 ...
//   EXPECT_TRUE(sensor.wire_log().only_whole_frames());
//
// One thread per server polls the master: bytes the library writes are fed to
// the SensorModel, the model's replies and stream results are written back.
// The thread sleeps in ppoll() between events (bytes in, a reply or stream
// result coming due, stop); it never spins, also not when nobody has the slave
// open (the pseudo-terminal keeps a slave descriptor of its own).
//
// Wire time (ServerOptions::baud, 0 = off): a byte takes 11 bits on the line
// (8E1), byte_time = 11 / baud seconds. An incoming byte reaches the model
// one byte_time after the previous one reached it (or after it arrived, if
// later), so a 16-byte burst written at once is seen over 16 byte times. A
// reply byte is written to the master only once its last bit would have
// arrived: the reply's first byte byte_time after it became ready, the rest
// back to back. Stream results share the sensor's one output line and queue
// behind replies; bytes of two replies or results never interleave.
//
// Reply latency: an extra delay between a request's last byte reaching the
// model and its reply becoming ready (stream results are not delayed).
//
// Faults (all may be changed while the server runs; they apply from the next
// reply on):
//   set_silent(true)         requests are still received and acted on (a write
//                            still writes), but nothing at all is sent.
//   set_garbage(true)        every reply and stream result is replaced by as
//                            many garbage bytes; each byte's low nibble differs
//                            from the true one, so whatever the host decodes
//                            is wrong.
//   truncate_next_reply(k)   the next non-empty reply to a request is cut to
//                            its first k bytes (one-shot).
//   set_reply_filter(f)      f(request, bytes) returns the bytes to send
//                            instead. Called for every complete frame (bytes
//                            empty when the model sends nothing, so a filter
//                            can also add a reply) and every stream result
//                            (request null). Runs on the server thread,
//                            before the faults above.
//   hang_up_after_received(n) the master is closed as soon as the model has
//                            seen n more bytes; nothing more is sent.
//   hang_up_after_sent(n)    after n more bytes went out, the sensor stops
//                            listening and sending and closes the master once
//                            the host has read those bytes (a pseudo-terminal
//                            drops unread bytes when the master closes), or
//                            after a second if the host never reads them.
//   hang_up()                closes the master now; returns once it is
//                            closed. Bytes not yet read by the host are lost,
//                            as with a pulled cable.
// After a hang-up the slave side reads end of file / EIO, the path cannot be
// opened again and the server stays hung up until destroyed.
//
// Wire log: every byte the model saw, every complete frame with its offset in
// those bytes, and every byte sent. only_whole_frames() tells whether the
// bytes received are exactly whole frames back to back, i.e. no two requests
// interleaved and no stray bytes. Recording can be switched off for long runs.
//
// Threading: all members may be called from any thread. stop() (and the
// destructor) wake the thread and join it; pending output is dropped.
// Changes made through model() take effect at once for the next frame, but
// the thread only re-reads the stream schedule when it wakes: start and stop
// streaming through the wire, not by feeding the model directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "sensor_model.h"

namespace nemlo::sim {

struct ServerOptions {
    // Line speed whose wire time is emulated; 0 = bytes pass at once.
    std::uint32_t baud = 0;
    // Extra delay before each reply to a request.
    std::chrono::microseconds reply_latency{0};
    // When positive, a partial frame is abandoned after the line was idle for
    // this long (the model's reset_parser()). 0: partial frames wait forever.
    std::chrono::microseconds frame_timeout{0};
    // Stream results are dropped (like a UART overrun) while more than this
    // many bytes wait to be sent, e.g. when nobody reads the slave.
    std::size_t max_pending_output = 4096;
    // Keep the wire log. Off for benchmarks and long-running servers.
    bool record_wire_log = true;
    // Called on the server thread with one line per frame and per event.
    std::function<void(std::string_view)> diagnostic;
    // Called on the server thread with one line per frame received and per
    // reply or stream result sent (as sent, after any fault), timed from the
    // server's start and decoded:
    //   "+0.012345 rx 01 86  measure, address 1"
    //   "+0.022345 tx 84 83 82 81  value 4660"
    std::function<void(std::string_view)> trace;
};

struct LoggedFrame {
    std::size_t offset = 0;           // index of the address byte in WireLog::received
    std::vector<std::uint8_t> bytes;  // the whole frame
    bool addressed = false;           // for this sensor's address
    std::vector<std::uint8_t> reply;  // the model's answer, before any fault
    Clock::time_point seen{};         // when its last byte reached the model
};

struct WireLog {
    std::vector<std::uint8_t> received;  // every byte the model saw, in order
    std::vector<LoggedFrame> frames;     // every complete frame, in order
    std::vector<std::uint8_t> sent;      // every byte written to the host, in order

    // True when `received` is exactly the frames back to back: no bytes
    // outside a frame and no unfinished frame at the end.
    bool only_whole_frames() const;
};

// Given the request (null for a stream result) and the bytes the sensor would
// send, returns the bytes it sends instead.
using ReplyFilter = std::function<std::vector<std::uint8_t>(const LoggedFrame* request, std::vector<std::uint8_t>)>;

class SensorServer {
public:
    // Opens a pseudo-terminal and starts serving. Throws std::system_error
    // when no pseudo-terminal or thread is to be had, std::runtime_error for
    // a bad flash file.
    explicit SensorServer(SensorConfig config = {}, ServerOptions options = {});
    ~SensorServer();
    SensorServer(const SensorServer&) = delete;
    SensorServer& operator=(const SensorServer&) = delete;

    // The slave path (/dev/pts/N) the library opens.
    const std::string& path() const noexcept { return path_; }

    // The served model; thread-safe, may be inspected and changed any time.
    SensorModel& model() noexcept { return model_; }
    const SensorModel& model() const noexcept { return model_; }

    // Stops the thread and joins it. Idempotent; the pseudo-terminal stays
    // open until destruction, but nothing is served any more.
    void stop();

    void set_silent(bool silent);
    void set_garbage(bool garbage);
    void truncate_next_reply(std::size_t keep);
    void set_reply_filter(ReplyFilter filter);
    void set_reply_latency(std::chrono::microseconds latency);
    void hang_up_after_received(std::size_t n);
    void hang_up_after_sent(std::size_t n);
    void hang_up();
    bool hung_up() const;

    WireLog wire_log() const;
    void clear_wire_log();
    // Waits until the wire log holds at least n frames / n sent bytes;
    // false on time-out.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const;

    // Stream results dropped because the output was backed up.
    std::uint64_t dropped_stream_results() const;

private:
    struct InByte {
        std::uint8_t byte;
        Clock::time_point release;
    };
    struct OutByte {
        std::uint8_t byte;
        Clock::time_point at;
    };

    void run() noexcept;
    void serve();
    void wake() noexcept;
    void read_master(Clock::time_point now);
    void process_input(Clock::time_point now);
    void process_stream(Clock::time_point now);
    void flush_output(Clock::time_point now);
    void enqueue(std::vector<std::uint8_t> bytes, Clock::time_point ready, const LoggedFrame* request);
    void do_hang_up(std::string_view why);
    bool drain_before_hang_up(Clock::time_point now);
    void diagnose(std::string_view line) const;
    void trace(const char* direction, const std::vector<std::uint8_t>& bytes, const std::string& meaning) const;

    SensorModel model_;
    const ServerOptions options_;
    PseudoTerminal pty_;
    const std::string path_;
    const Clock::duration byte_time_;
    const Clock::time_point started_ = Clock::now();
    int wake_fd_ = -1;

    // Server thread only.
    int master_ = -1;
    std::deque<InByte> input_;
    std::deque<OutByte> output_;
    Clock::time_point in_busy_until_{};  // when the last queued incoming byte reaches the model
    Clock::time_point last_fed_{};       // when the model saw its last byte
    Clock::time_point out_busy_until_{};
    bool write_blocked_ = false;
    Clock::time_point backoff_until_{};
    // Set while the last bytes before a hang_up_after_sent() wait to be read.
    std::optional<Clock::time_point> draining_since_;
    bool drain_seen_pending_ = false;
    std::uint32_t garbage_state_ = 0x2545F491u;

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_requested_ = false;
    bool thread_done_ = false;
    bool hang_up_requested_ = false;
    bool hung_up_ = false;
    bool silent_ = false;
    bool garbage_ = false;
    std::optional<std::size_t> truncate_next_;
    std::optional<std::size_t> hang_up_after_received_;
    std::optional<std::size_t> hang_up_after_sent_;
    std::chrono::microseconds reply_latency_;
    ReplyFilter filter_;
    WireLog log_;
    std::uint64_t dropped_stream_results_ = 0;

    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace nemlo::sim
