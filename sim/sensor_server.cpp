#include "sensor_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "frame_text.h"
#include "protocol/sensor_codec.h"

namespace nemlo::sim {

namespace {

using namespace std::chrono_literals;

// How long to leave the master alone after it reported a hang-up or an error
// instead of data: polling it again at once would spin.
constexpr auto kBackoff = 20ms;
constexpr std::size_t kReadChunk = 4096;
// Before a hang-up after sent bytes: how often to look whether the host took
// them, how long to let them settle into the slave's queue, and the most to
// wait for a host that never reads.
constexpr auto kDrainPoll = 2ms;
constexpr auto kDrainSettle = 20ms;
constexpr auto kDrainLimit = 1000ms;

// Time one byte occupies the line, taken as eleven bit times: 9600 baud gives 1,145,833 ns, 115200
// gives 95,486 ns.
Clock::duration wire_byte_time(std::uint32_t baud) {
    // Zero baud switches pacing off: bytes are due at once, and the division below is never
    // reached.
    if (baud == 0) return Clock::duration::zero();
    const auto ns = std::chrono::nanoseconds(11'000'000'000LL / static_cast<long long>(baud));
    return std::chrono::duration_cast<Clock::duration>(ns);
}

const char* command_name(std::uint8_t command) {
    switch (command) {
        case codec::kCmdHello:
            return "hello";
        case codec::kCmdParameterRead:
            return "parameter read";
        case codec::kCmdParameterWrite:
            return "parameter write";
        case codec::kCmdFlash:
            return "flash";
        case codec::kCmdLockResult:
            return "lock result";
        case codec::kCmdMeasure:
            return "measure";
        case codec::kCmdStartStream:
            return "start stream";
        case codec::kCmdStopStream:
            return "stop stream";
        default:
            return "?";
    }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Room for two digits and the terminating zero.
    char buf[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

}  // namespace

// Checks that the logged frames tile the received bytes with no gap, overlap or leftover. With 5
// bytes received and two 2-byte frames, pos ends at 4 and the result is false. An empty log gives
// true.
bool WireLog::only_whole_frames() const {
    std::size_t pos = 0;
    for (const LoggedFrame& f : frames) {
        // The size test must come before the comparison, which would otherwise read past the end
        // of received.
        if (f.offset != pos || pos + f.bytes.size() > received.size()) return false;
        if (!std::equal(f.bytes.begin(), f.bytes.end(), received.begin() + static_cast<std::ptrdiff_t>(pos))) {
            return false;
        }
        pos += f.bytes.size();
    }
    return pos == received.size();
}

SensorServer::SensorServer(SensorConfig config, ServerOptions options)
    : model_(std::move(config)),
      options_(std::move(options)),
      path_(pty_.slave_path()),
      byte_time_(wire_byte_time(options_.baud)),
      reply_latency_(options_.reply_latency) {
    master_ = pty_.master_fd();
    // The thread writes to the master while holding mutex_, so a blocking descriptor would let a
    // host that does not read stall every caller of this class.
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK on the master");
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        // Started last, because run() uses the master, the eventfd and the settings immediately.
        thread_ = std::thread(&SensorServer::run, this);
    } catch (...) {
        ::close(wake_fd_);
        // The destructor does not run when a constructor throws, so the eventfd has to be closed
        // here.
        throw;
    }
}

SensorServer::~SensorServer() {
    stop();
    ::close(wake_fd_);
}

// Can be called repeatedly and from several threads: join_mutex_ lets one caller join, and later
// ones find the thread no longer joinable. Not for callbacks on the server thread, which would be
// joining itself.
void SensorServer::stop() {
    {
        // Released again before the join, since the thread needs mutex_ to notice the request and
        // to finish.
        const std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake();
    const std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

// Adds one to the eventfd counter, which makes it readable. Several wakes before the next read
// merge into one, which is enough because serve() rechecks all its state each round.
void SensorServer::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void SensorServer::run() noexcept {
    try {
        serve();
    } catch (const std::exception& e) {
        diagnose(std::string("server thread failed: ") + e.what());
    } catch (...) {
        diagnose("server thread failed");
    }
    const std::lock_guard lock(mutex_);
    // Set on normal exit and after a failure alike, so a caller blocked in hang_up() is released
    // even though its request was never served.
    thread_done_ = true;
    changed_.notify_all();
}

void SensorServer::serve() {
    for (;;) {
        bool want_hang_up = false;
        {
            const std::lock_guard lock(mutex_);
            if (stop_requested_) return;
            want_hang_up = hang_up_requested_ && !hung_up_;
        }
        if (want_hang_up) do_hang_up("hung up on request");

        Clock::time_point now = Clock::now();
        if (draining_since_ && drain_before_hang_up(now)) {
            // Neither listening nor sending until the hang-up; the master is
            // not polled, its pending input would wake us at once.
            pollfd wake_only{wake_fd_, POLLIN, 0};
            const timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kDrainPoll).count()};
            if (::ppoll(&wake_only, 1, &ts, nullptr) > 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
            }
            continue;
        }
        std::optional<Clock::time_point> deadline;
        const auto consider = [&deadline](Clock::time_point t) {
            if (!deadline || t < *deadline) deadline = t;
        };
        const bool master_usable = master_ >= 0 && now >= backoff_until_;
        if (master_usable) {
            process_input(now);
            if (master_ >= 0) process_stream(now);
            if (master_ >= 0) flush_output(now);
        }
        if (master_ >= 0 && now >= backoff_until_) {
            if (!input_.empty()) consider(input_.front().release);
            if (!output_.empty() && !write_blocked_) consider(output_.front().at);
            // A result due while the line is busy waits for the output's own
            // wake-ups (or POLLOUT) rather than spinning on a past deadline.
            if (const auto due = model_.next_stream_due(); due && output_.empty()) consider(*due);
            if (options_.frame_timeout.count() > 0 && model_.mid_frame()) {
                consider(last_fed_ + options_.frame_timeout);
            }
        } else if (master_ >= 0) {
            consider(backoff_until_);
        }

        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t nfds = 1;
        if (master_ >= 0 && now >= backoff_until_) {
            fds[1].fd = master_;
            fds[1].events = static_cast<short>(POLLIN | (write_blocked_ ? POLLOUT : 0));
            nfds = 2;
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            const auto wait = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        if (::ppoll(fds, nfds, timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (nfds == 2) {
            now = Clock::now();
            if ((fds[1].revents & POLLOUT) != 0) write_blocked_ = false;
            if ((fds[1].revents & POLLIN) != 0) {
                read_master(now);
            } else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                backoff_until_ = now + kBackoff;
            }
        }
    }
}

void SensorServer::read_master(Clock::time_point now) {
    std::uint8_t buf[kReadChunk];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
        // EIO/end of file: no slave open at the moment (the keep-alive should
        // prevent it, but never spin on it).
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) backoff_until_ = now + kBackoff;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        // Bytes read in one go are spread out as if they came over the wire: three bytes read at
        // time 0 with a byte time of 1 ms are released at 1, 2 and 3 ms. Release times never
        // decrease, so the front of input_ is always the next one due.
        const Clock::time_point release = std::max(now, in_busy_until_) + byte_time_;
        in_busy_until_ = release;
        input_.push_back({buf[i], release});
    }
}

void SensorServer::process_input(Clock::time_point now) {
    const bool timeout_on = options_.frame_timeout.count() > 0;
    // Without an armed hang-up the batch is bounded just by what has been released.
    std::size_t limit = SIZE_MAX;
    std::chrono::microseconds latency{};
    {
        const std::lock_guard lock(mutex_);
        if (hang_up_after_received_) limit = *hang_up_after_received_;
        latency = reply_latency_;
    }
    std::vector<std::uint8_t> batch;
    std::vector<Clock::time_point> times;
    // Stops at the armed count. With 3 bytes left to count and 5 released, 3 are fed and the other
    // 2 are dropped by do_hang_up().
    while (!input_.empty() && input_.front().release <= now && batch.size() < limit) {
        batch.push_back(input_.front().byte);
        times.push_back(input_.front().release);
        input_.pop_front();
    }
    if (batch.empty()) {
        if (timeout_on && model_.mid_frame() && now - last_fed_ >= options_.frame_timeout) {
            model_.reset_parser();
            diagnose("partial frame abandoned after an idle line");
        }
        return;
    }
    // The gap is measured to the release time of the first new byte, not to now, so a late wake-up
    // of this thread does not look like an idle line. The reset must precede feed(), or the byte
    // would join the old frame.
    if (timeout_on && model_.mid_frame() && times.front() - last_fed_ >= options_.frame_timeout) {
        model_.reset_parser();
        diagnose("partial frame abandoned after an idle line");
    }
    std::vector<Frame> frames;
    // The returned bytes are ignored: each Frame carries its own reply, which has to be filtered,
    // timed and logged separately.
    model_.feed(batch, now, &frames);
    last_fed_ = times.back();

    std::vector<LoggedFrame> logged;
    logged.reserve(frames.size());
    bool hang = false;
    {
        const std::lock_guard lock(mutex_);
        const std::size_t base = options_.record_wire_log ? log_.received.size() : 0;
        for (Frame& f : frames) {
            LoggedFrame lf;
            const std::size_t end = base + f.end;
            // A frame may have begun in an earlier batch. With 10 bytes logged, two of them the
            // start of a 4-byte frame, and the other two in this batch, end is 12 and the offset
            // 8. The fallback to 0 covers a start that is not in the log, because recording is off
            // or the log was cleared.
            lf.offset = end >= f.bytes.size() ? end - f.bytes.size() : 0;
            lf.bytes = std::move(f.bytes);
            lf.addressed = f.addressed;
            lf.reply = std::move(f.reply);
            // Release time of the frame's last byte, from which the reply latency is counted.
            lf.seen = times[f.end - 1];
            logged.push_back(std::move(lf));
        }
        // Bytes and frames are added under one lock, so a copy of the log never shows a frame
        // without its bytes.
        if (options_.record_wire_log) {
            log_.received.insert(log_.received.end(), batch.begin(), batch.end());
            log_.frames.insert(log_.frames.end(), logged.begin(), logged.end());
        }
        if (hang_up_after_received_) {
            *hang_up_after_received_ -= batch.size();
            hang = *hang_up_after_received_ == 0;
        }
        changed_.notify_all();
    }
    // Callbacks run without mutex_ held, so one that calls a getter such as wire_log() does not
    // deadlock.
    for (const LoggedFrame& f : logged) {
        trace("rx", f.bytes, describe_request(f.bytes) + (f.addressed ? "" : " (not addressed)"));
        if (options_.diagnostic) {
            std::string line = "rx " + hex(f.bytes) + " (" + command_name(f.bytes[1]) + ")";
            line += f.addressed ? (f.reply.empty() ? " -> no reply" : " -> " + hex(f.reply)) : " not addressed";
            diagnose(line);
        }
    }
    if (hang) {
        do_hang_up("hung up after the bytes received");
        // Replies to the frames of this last batch are never sent; queueing them now would refill
        // the output_ that was just cleared.
        return;
    }
    // Frames without a reply are passed on too, so that a filter can see them and even supply an
    // answer.
    for (const LoggedFrame& f : logged) enqueue(f.reply, f.seen + latency, &f);
}

void SensorServer::process_stream(Clock::time_point now) {
    // A sensor sends one result at a time from a transmit register, never a
    // queue of them: while a reply or a result is still going out, the next
    // result waits for the line and follows it back to back. After a stop
    // at most the one in flight is still to come.
    if (!output_.empty()) return;
    const std::vector<std::uint8_t> due = model_.stream_due(now, 1);
    for (std::size_t i = 0; i + codec::kValueReplyLength <= due.size(); i += codec::kValueReplyLength) {
        const auto first = due.begin() + static_cast<std::ptrdiff_t>(i);
        enqueue(std::vector<std::uint8_t>(first, first + codec::kValueReplyLength), now, nullptr);
    }
}

void SensorServer::enqueue(std::vector<std::uint8_t> bytes, Clock::time_point ready, const LoggedFrame* request) {
    ReplyFilter filter;
    bool silent = false;
    bool garbage = false;
    {
        const std::lock_guard lock(mutex_);
        // Copied so that the filter runs unlocked; a call already under way may still use a filter
        // that has just been replaced.
        filter = filter_;
        silent = silent_;
        garbage = garbage_;
    }
    if (filter) bytes = filter(request, std::move(bytes));
    if (bytes.empty()) return;
    if (request != nullptr) {
        const std::lock_guard lock(mutex_);
        // Applies once, and just to answers to a request, never to stream results. Keeping 0 bytes
        // suppresses the reply altogether.
        if (truncate_next_) {
            bytes.resize(std::min(bytes.size(), *truncate_next_));
            truncate_next_.reset();
        }
    }
    if (garbage) {
        for (std::uint8_t& b : bytes) {
            garbage_state_ = garbage_state_ * 1664525u + 1013904223u;
            const auto r = static_cast<std::uint8_t>(garbage_state_ >> 24);
            // Never zero, so the low nibble always changes: b = 0x83 with r = 0x20 gives flip 5
            // and the byte 0xA6. The top bit stays set, and bits 4 to 6 come from r.
            const auto flip = static_cast<std::uint8_t>((r & 0x0Fu) != 0 ? (r & 0x0Fu) : 0x05u);
            b = static_cast<std::uint8_t>(0x80u | (r & 0x70u) | ((b ^ flip) & 0x0Fu));
        }
    }
    // Tested this late, so a silent sensor still runs the filter and uses up a pending truncation.
    if (silent || bytes.empty()) return;
    // A host that does not read must not let the stream grow the queue without bound. Results are
    // dropped whole, never split, while replies to requests are queued regardless of the limit.
    if (request == nullptr && output_.size() + bytes.size() > options_.max_pending_output) {
        const std::lock_guard lock(mutex_);
        ++dropped_stream_results_;
        return;
    }
    if (options_.trace) {
        const std::span<const std::uint8_t> asked =
            request != nullptr ? std::span<const std::uint8_t>(request->bytes) : std::span<const std::uint8_t>{};
        trace("tx", bytes, describe_reply(asked, bytes));
    }
    for (const std::uint8_t b : bytes) {
        // Bytes queue behind those already scheduled, even if the latency has been lowered since:
        // with the line busy until 5 ms, a reply ready at 3 ms and a byte time of 1 ms, the first
        // byte goes out at 6 ms.
        const Clock::time_point at = std::max(ready, out_busy_until_) + byte_time_;
        out_busy_until_ = at;
        output_.push_back({b, at});
    }
}

void SensorServer::flush_output(Clock::time_point now) {
    if (output_.empty() || write_blocked_) return;
    std::size_t n = 0;
    while (n < output_.size() && output_[n].at <= now) ++n;
    // Written under the lock (the master is non-blocking): a host that has
    // read these bytes finds them in the wire log.
    const std::lock_guard lock(mutex_);
    // Caps the write so that exactly the armed number of bytes leaves. Once the count is 0 nothing
    // more is written, which keeps the line quiet during the drain.
    if (hang_up_after_sent_) n = std::min(n, *hang_up_after_sent_);
    if (n == 0) return;
    std::vector<std::uint8_t> buf(n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = output_[i].byte;
    const ssize_t w = ::write(master_, buf.data(), n);
    if (w < 0) {
        // Nothing has been removed from output_ yet, so the same bytes are tried again after any
        // of these errors.
        if (errno == EAGAIN) {
            write_blocked_ = true;
        } else if (errno != EINTR) {
            backoff_until_ = now + kBackoff;
        }
        return;
    }
    const auto written = static_cast<std::size_t>(w);
    // The kernel may take fewer bytes than offered; the rest stays at the front, and just the
    // accepted part is logged and counted.
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(written));
    if (written < n) write_blocked_ = true;
    bool hang = false;
    if (options_.record_wire_log) log_.sent.insert(log_.sent.end(), buf.begin(), buf.begin() + w);
    if (hang_up_after_sent_) {
        *hang_up_after_sent_ -= written;
        hang = *hang_up_after_sent_ == 0;
    }
    changed_.notify_all();
    if (hang) {
        draining_since_ = now;
        drain_seen_pending_ = false;
    }
}

// True while still waiting for the host to read the last bytes; hangs up and
// returns false once it did (or gave up waiting).
bool SensorServer::drain_before_hang_up(Clock::time_point now) {
    const std::size_t pending = pty_.slave_input_pending();
    if (pending > 0) drain_seen_pending_ = true;
    const auto waited = now - *draining_since_;
    // An empty queue proves nothing right after the write, as the bytes may not have reached it
    // yet. It counts as read if bytes were seen there before, or after kDrainSettle has passed.
    const bool taken = pending == 0 && (drain_seen_pending_ || waited >= kDrainSettle);
    if (!taken && waited < kDrainLimit) return true;
    draining_since_.reset();
    do_hang_up(taken ? "hung up after the bytes sent" : "hung up after the bytes sent (the host did not read them)");
    return false;
}

void SensorServer::do_hang_up(std::string_view why) {
    // Runs on the server thread. Cleared first, so the loop stops using a descriptor number that
    // is about to be closed.
    master_ = -1;
    input_.clear();
    output_.clear();
    write_blocked_ = false;
    {
        // Closed under the lock: whoever sees the hang-up on the slave side
        // also finds hung_up() true.
        const std::lock_guard lock(mutex_);
        pty_.hang_up();
        hung_up_ = true;
        hang_up_requested_ = false;
        // Armed counts are dropped too, since there is no line left to count on.
        hang_up_after_received_.reset();
        hang_up_after_sent_.reset();
        changed_.notify_all();
    }
    diagnose(why);
}

void SensorServer::trace(const char* direction, const std::vector<std::uint8_t>& bytes,
                         const std::string& meaning) const {
    if (!options_.trace) return;
    char at[32];
    // Seconds since started_ with microsecond digits: 1.5 ms prints as +0.001500.
    std::snprintf(at, sizeof at, "+%.6f ", std::chrono::duration<double>(Clock::now() - started_).count());
    options_.trace(std::string(at) + direction + " " + hex_text(bytes) + "  " + meaning);
}

void SensorServer::diagnose(std::string_view line) const {
    if (options_.diagnostic) options_.diagnostic(line);
}

void SensorServer::set_silent(bool silent) {
    const std::lock_guard lock(mutex_);
    // Takes effect as answers are queued: bytes already scheduled still go out, and the model
    // keeps executing commands.
    silent_ = silent;
}

void SensorServer::set_garbage(bool garbage) {
    const std::lock_guard lock(mutex_);
    garbage_ = garbage;
}

void SensorServer::truncate_next_reply(std::size_t keep) {
    const std::lock_guard lock(mutex_);
    truncate_next_ = keep;
}

void SensorServer::set_reply_filter(ReplyFilter filter) {
    const std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

void SensorServer::set_reply_latency(std::chrono::microseconds latency) {
    const std::lock_guard lock(mutex_);
    // Read once per input batch; replies already queued keep their times.
    reply_latency_ = latency;
}

void SensorServer::hang_up_after_received(std::size_t n) {
    // Counting down from 0 would never work, as a limit of 0 keeps every batch empty, so this
    // hangs up at once.
    if (n == 0) {
        hang_up();
        return;
    }
    const std::lock_guard lock(mutex_);
    // Counts bytes fed to the model from now on, including those already read but still waiting
    // for their release time.
    hang_up_after_received_ = n;
}

void SensorServer::hang_up_after_sent(std::size_t n) {
    if (n == 0) {
        hang_up();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Counts replies and stream results alike, including bytes queued before this call.
        hang_up_after_sent_ = n;
    }
    wake();
}

// Blocks until the line is closed. Calling it from a callback on the server thread would wait for
// itself.
void SensorServer::hang_up() {
    std::unique_lock lock(mutex_);
    if (!hung_up_ && !thread_done_) {
        hang_up_requested_ = true;
        lock.unlock();
        wake();
        lock.lock();
        // The thread may end without serving the request, after stop() or an error, so its exit
        // also ends the wait.
        changed_.wait(lock, [this] { return hung_up_ || thread_done_; });
    }
    if (!hung_up_) {
        // The thread is gone, so nobody else touches the master.
        pty_.hang_up();
        hung_up_ = true;
        changed_.notify_all();
    }
}

bool SensorServer::hung_up() const {
    const std::lock_guard lock(mutex_);
    return hung_up_;
}

WireLog SensorServer::wire_log() const {
    const std::lock_guard lock(mutex_);
    return log_;
}

void SensorServer::clear_wire_log() {
    const std::lock_guard lock(mutex_);
    // Best called between requests: a frame half received at this point is later logged without
    // its first bytes in received, so only_whole_frames() cannot match it.
    log_ = WireLog{};
}

bool SensorServer::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts frames since the last clear, for any address. With record_wire_log off the log stays
    // empty, so any n above 0 times out and returns false.
    return changed_.wait_for(lock, timeout, [&] { return log_.frames.size() >= n; });
}

bool SensorServer::wait_for_sent(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.sent.size() >= n; });
}

std::uint64_t SensorServer::dropped_stream_results() const {
    const std::lock_guard lock(mutex_);
    return dropped_stream_results_;
}

}  // namespace nemlo::sim
