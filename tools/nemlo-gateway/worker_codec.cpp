#include "worker_codec.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace nemlo::gateway::wire {

namespace {

constexpr char kConfig = 'C';
constexpr char kReading = 'V';
constexpr char kEvent = 'E';
// What a reason may take of a message: the rest is for the fixed fields.
constexpr std::size_t kMaxText = 4096;

class Writer {
public:
    explicit Writer(char type) { out_.push_back(type); }
    Writer& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Writer& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_ += s;
        return *this;
    }
    std::string out() { return std::move(out_); }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    char type() { return at_ < in_.size() ? in_[at_++] : (ok_ = false, '\0'); }
    std::uint32_t u32() {
        if (in_.size() - at_ < 4) {
            ok_ = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[at_++])) << (8 * i);
        return v;
    }
    std::string str() {
        const std::uint32_t n = u32();
        if (!ok_ || in_.size() - at_ < n) {
            ok_ = false;
            return {};
        }
        std::string s(in_.substr(at_, n));
        at_ += n;
        return s;
    }
    // Every byte read, none left over.
    bool whole() const { return ok_ && at_ == in_.size(); }
    bool ok() const { return ok_; }

private:
    std::string_view in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::string_view cut(std::string_view text) { return text.substr(0, kMaxText); }

}  // namespace

std::string encode_config(const std::vector<SensorSpec>& sensors) {
    Writer w(kConfig);
    w.u32(static_cast<std::uint32_t>(sensors.size()));
    for (const SensorSpec& s : sensors) {
        w.str(s.name).str(s.port).str(s.usb).u32(s.baud).u32(static_cast<std::uint32_t>(s.address));
        w.u32(static_cast<std::uint32_t>(s.measure_every_ms))
            .u32(s.stream ? 1 : 0)
            .u32(static_cast<std::uint32_t>(s.line));
    }
    return w.out();
}

std::optional<std::vector<SensorSpec>> decode_config(std::string_view record) {
    Reader r(record);
    if (r.type() != kConfig) return std::nullopt;
    const std::uint32_t count = r.u32();
    std::vector<SensorSpec> sensors;
    for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
        SensorSpec s;
        s.name = r.str();
        s.port = r.str();
        s.usb = r.str();
        s.baud = r.u32();
        s.address = static_cast<int>(r.u32());
        s.measure_every_ms = static_cast<int>(r.u32());
        s.stream = r.u32() != 0;
        s.line = static_cast<int>(r.u32());
        sensors.push_back(std::move(s));
    }
    if (!r.whole()) return std::nullopt;
    return sensors;
}

std::string encode(const Reading& reading) {
    return Writer(kReading).u32(reading.sensor).u32(reading.value).str(cut(reading.time)).out();
}

std::string encode(const Event& event) {
    const SensorEvent& e = event.event;
    std::string hello(sizeof e.hello, '\0');
    std::memcpy(hello.data(), &e.hello, sizeof e.hello);
    return Writer(kEvent)
        .u32(e.kind == SensorEvent::Kind::kInfo ? 0 : 1)
        .u32(event.sensor)
        .str(cut(e.time))
        .str(cut(e.where))
        .u32(static_cast<std::uint32_t>(e.address))
        .str(hello)
        .str(state_name(e.state))
        .str(cut(e.reason))
        .u32(static_cast<std::uint32_t>(e.dropped & 0xFFFFFFFFu))
        .u32(static_cast<std::uint32_t>(e.dropped >> 32))
        .out();
}

std::optional<Message> decode(std::string_view record) {
    Reader in(record);
    const char type = in.type();
    if (type == kReading) {
        Reading r;
        r.sensor = in.u32();
        const std::uint32_t value = in.u32();
        r.time = in.str();
        if (!in.whole() || value > 0xFFFF) return std::nullopt;
        r.value = static_cast<std::uint16_t>(value);
        return r;
    }
    if (type != kEvent) return std::nullopt;
    Event out;
    SensorEvent& e = out.event;
    const std::uint32_t kind = in.u32();
    out.sensor = in.u32();
    e.time = in.str();
    e.where = in.str();
    e.address = static_cast<int>(in.u32());
    const std::string hello = in.str();
    const std::string state = in.str();
    e.reason = in.str();
    e.dropped = in.u32();
    e.dropped |= static_cast<std::uint64_t>(in.u32()) << 32;
    if (!in.whole() || kind > 1 || hello.size() != sizeof e.hello) return std::nullopt;
    e.kind = kind == 0 ? SensorEvent::Kind::kInfo : SensorEvent::Kind::kStatus;
    std::memcpy(&e.hello, hello.data(), sizeof e.hello);
    if (e.kind == SensorEvent::Kind::kStatus) {
        const std::optional<SensorState> s = state_of(state);
        if (!s) return std::nullopt;
        e.state = *s;
    }
    return out;
}

int receive_any(int fd, std::string& out, int flags) {
    for (;;) {
        const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | flags);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        if (size == 0) return 0;  // no empty records are ever sent
        out.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::recv(fd, out.data(), out.size(), flags);
        if (got < 0 && errno == EINTR) continue;
        if (got != size) return -2;
        return 1;
    }
}

int receive(int fd, char* buffer, std::size_t& size, int flags) {
    for (;;) {
        // MSG_TRUNC: the record's own length, also when it did not fit.
        const ssize_t got = ::recv(fd, buffer, kMaxMessage, MSG_TRUNC | flags);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        if (got == 0) return 0;
        if (static_cast<std::size_t>(got) > kMaxMessage) return -2;
        size = static_cast<std::size_t>(got);
        return 1;
    }
}

}  // namespace nemlo::gateway::wire
