// raw: bytes sent as they are, and the reply read back as it comes.
#include <span>

#include "command_support.h"
#include "command_table.h"
#include "format.h"
#include "output.h"
#include "parse.h"

namespace nemlo::cli {
namespace {

int run_raw(Session& session, const std::vector<std::uint8_t>& request, std::uint32_t reply_length, bool allow_short) {
    const auto request_length = static_cast<std::uint32_t>(request.size());
    if (reply_length == 0) {
        if (session.family().custom_cmd(session.port(), session.handle(), request.data(), request_length, nullptr,
                                        nullptr) == 0) {
            return session.fail("raw");
        }
        return print_done(session.json(), "\"sent\":" + json_array(request));
    }
    std::vector<std::uint8_t> reply(reply_length);
    // Preset to the length asked for: the serial family lowers it to the
    // count received, the USB family leaves it (it fails a short reply).
    std::uint32_t received = reply_length;
    const bool ok = session.family().custom_cmd(session.port(), session.handle(), request.data(), request_length,
                                                reply.data(), &received) != 0;
    if (!ok && !allow_short) return session.fail("raw");
    if (!ok) {
        // The USB family fails a short reply; what did arrive is in the
        // buffer, and the read says how much.
        const ExchangeRecord& r = session.record();
        if (!r.last_io || r.last_io->kind != TraceEvent::Kind::kRead || !r.last_io->ok) return session.fail("raw");
        received = r.last_io->count;
    }
    const std::span<const std::uint8_t> bytes(reply.data(), std::min(received, reply_length));
    const bool complete = received >= reply_length;
    // What did arrive is printed, short or not; nothing at all is no result.
    if (!complete && !allow_short && bytes.empty()) return session.fail("raw");
    // A short reply that --allow-short accepts says so.
    const std::string short_mark =
        complete ? std::string() : ",\"short\":true,\"expected\":" + std::to_string(reply_length);
    const int status =
        print(session.json() ? json_result("\"reply\":" + json_array(bytes) + short_mark) : hex_bytes(bytes));
    if (complete) return status;
    // A short reply may yet have its tail on the way: read off before the
    // next command, whose answer it is not.
    if (status != kExitOk || allow_short) {
        (void)session.settle();
        return status;
    }
    return session.fail("raw");
}

class Raw : public Command {
public:
    explicit Raw(CLI::App& app) {
        app.add_option("HEXBYTES", bytes_, "Bytes to send: 01 81, or 0181")->type_name("HEX")->required();
        app.add_option("--reply-length", reply_length_, "Bytes to read back, 0-1024 (0: none)")
            ->type_name("N")
            ->capture_default_str();
        app.add_flag("--allow-short", allow_short_, "A shorter reply is not a failure");
    }

    Plan plan(const GlobalOptions&, const Target&) override {
        std::vector<std::uint8_t> request;
        for (const auto& text : bytes_) {
            if (!append_hex_bytes(text, request)) throw UsageError("invalid hex byte '" + text + "'");
        }
        const std::uint32_t reply_length = number(reply_length_, "reply length", 0, 1024);
        const bool allow_short = allow_short_;
        return on_sensor([request, reply_length, allow_short](Session& s) {
            return run_raw(s, request, reply_length, allow_short);
        });
    }
    bool prints_result(bool json) const override { return json || parse_number(reply_length_, 1024).value_or(1) != 0; }

private:
    std::vector<std::string> bytes_;
    std::string reply_length_ = "0";
    bool allow_short_ = false;
};

}  // namespace

std::vector<CommandSpec> raw_commands() {
    return {
        {"raw", "Send bytes as they are and print the reply in hex", define_as<Raw>},
    };
}

}  // namespace nemlo::cli
