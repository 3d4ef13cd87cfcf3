// param get/set and flash save/restore: the sensor's parameter bytes, one
// exchange per byte, and its flash copy of them.
#include <span>

#include "command_support.h"
#include "command_table.h"
#include "format.h"
#include "output.h"
#include "parse.h"
#include "signals.h"

namespace nemlo::cli {
namespace {

enum class ByteStyle { kHex, kDecimal };

// Parameter runs stop at the last index: a run that would wrap around to
// index 0 is refused rather than sent.
void check_run_fits(std::uint32_t first, std::uint32_t count) {
    if (first + count > 256) {
        throw UsageError("parameter run of " + std::to_string(count) + " from index " + std::to_string(first) +
                         " goes past index 255");
    }
}

// A ParameterCode as the tool accepts it: first index in bits 0-7, a count
// of 1 to 4 in bits 8-15, nothing above.
std::uint32_t parameter_code(const std::string& text) {
    const auto code = parse_number(text, 0xFFFF);
    const std::uint32_t count = code ? NEMLO_PARAMETER_CODE_COUNT(*code) : 0;
    if (!code || count < 1 || count > 4) {
        throw UsageError("invalid parameter code '" + text + "' (0xCCFF: count CC 1-4, first index FF)");
    }
    check_run_fits(NEMLO_PARAMETER_CODE_FIRST(*code), count);
    return *code;
}

std::string at_index(std::uint32_t index) { return "at index " + hex_byte(static_cast<std::uint8_t>(index)); }

// "interrupted after 12 of 255 bytes": a run stopped between two bytes.
int interrupted_run(const std::string& operation, std::size_t done, std::size_t total, const std::string& detail = {}) {
    return report(operation + " interrupted after " + std::to_string(done) + " of " + std::to_string(total) + " bytes" +
                  detail);
}

// " (wrote 0x2D-0x3B)": which indices of a run written from `last` down
// hold their new bytes.
std::string written_indices(std::uint32_t last, std::size_t done) {
    if (done == 0) return " (nothing written)";
    const auto low = static_cast<std::uint32_t>(last + 1 - done);
    std::string text = " (wrote " + hex_byte(static_cast<std::uint8_t>(low));
    if (low != last) text += "-" + hex_byte(static_cast<std::uint8_t>(last));
    return text + ")";
}

int run_param_get(Session& session, std::uint8_t first, std::uint8_t count, ByteStyle style) {
    const Session::WholeExchanges whole(session);
    // One exchange per byte, as the sensor takes them, but one call each:
    // a stop request is honoured after the byte in flight.
    std::uint8_t data[255];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (stop_requested()) return interrupted_run("param get", i, count);
        const std::uint32_t index = first + i;
        if (session.family().read_custom_parameter(session.port(), session.handle(), session.address(),
                                                   static_cast<std::int32_t>(index), 1, &data[i]) == 0) {
            return session.fail("param get", at_index(index));
        }
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const std::span<const std::uint8_t> bytes(data, count);
    if (session.json())
        return print(json_result("\"first\":" + std::to_string(first) + ",\"bytes\":" + json_array(bytes)));
    return print(style == ByteStyle::kDecimal ? decimal_bytes(bytes) : prefixed_hex_bytes(bytes));
}

int run_param_get_code(Session& session, std::uint32_t code) {
    std::int32_t value = 0;
    if (session.family().read_parameter(session.port(), session.handle(), session.address(),
                                        static_cast<std::int32_t>(code), &value) == 0) {
        return session.fail("param get");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const std::string text = std::to_string(static_cast<std::uint32_t>(value));
    return print(session.json() ? json_result("\"code\":" + std::to_string(code) + ",\"value\":" + text) : text);
}

int run_param_set(Session& session, std::uint8_t first, const std::vector<std::uint8_t>& bytes) {
    const Session::WholeExchanges whole(session);
    // The last byte first, as the library sends a run, one call per byte.
    const std::size_t n = bytes.size();
    const auto last = static_cast<std::uint32_t>(first + n - 1);
    for (std::size_t done = 0; done < n; ++done) {
        if (stop_requested()) return interrupted_run("param set", done, n, written_indices(last, done));
        const std::size_t k = n - 1 - done;
        const auto index = static_cast<std::uint32_t>(first + k);
        if (session.family().write_custom_parameter(session.port(), session.handle(), session.address(),
                                                    static_cast<std::int32_t>(index), 1, &bytes[k]) == 0) {
            return session.fail("param set", at_index(index), std::nullopt, written_indices(last, done));
        }
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session.json(), "\"first\":" + std::to_string(first) + ",\"bytes\":" + json_array(bytes));
}

int run_param_set_code(Session& session, std::uint32_t code, std::uint32_t value) {
    if (session.family().write_parameter(session.port(), session.handle(), session.address(),
                                         static_cast<std::int32_t>(code), static_cast<std::int32_t>(value)) == 0) {
        return session.fail("param set");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session.json(), "\"code\":" + std::to_string(code) + ",\"value\":" + std::to_string(value));
}

int run_flash_save(Session& session) {
    if (session.family().flush_to_flash(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("flash save", {}, codec::kFlashSave);
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session.json());
}

int run_flash_restore(Session& session) {
    if (session.family().restore_from_flash(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("flash restore", {}, codec::kFlashRestore);
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session.json());
}

class ParamGet : public Command {
public:
    explicit ParamGet(CLI::App& app) {
        first_ = app.add_option("FIRST", first_text_, "First index, 0-255")->type_name("N");
        count_ = app.add_option("COUNT", count_text_, "Bytes to read, 1-255 (default 1)")->type_name("N");
        code_ = app.add_option("--code", code_text_, "ParameterCode 0xCCFF: count CC (1-4), first index FF")
                    ->type_name("CODE");
        app.add_flag("--decimal", decimal_, "Print the bytes in decimal");
    }

    Plan plan(const GlobalOptions&, const Target&) override {
        if (given(code_)) {
            if (given(first_)) throw UsageError("param get takes either FIRST [COUNT] or --code CODE");
            if (decimal_) throw UsageError("param get --code prints a value, always in decimal");
            const std::uint32_t code = parameter_code(code_text_);
            return on_sensor([code](Session& s) { return run_param_get_code(s, code); });
        }
        if (!given(first_)) throw UsageError("param get needs FIRST [COUNT] or --code CODE");
        const std::uint8_t first = byte(first_text_, "parameter index");
        const auto count = static_cast<std::uint8_t>(!given(count_) ? 1 : number(count_text_, "count", 1, 255));
        check_run_fits(first, count);
        const ByteStyle style = decimal_ ? ByteStyle::kDecimal : ByteStyle::kHex;
        return on_sensor([first, count, style](Session& s) { return run_param_get(s, first, count, style); });
    }
    bool prints_result(bool) const override { return true; }

private:
    std::string first_text_;
    std::string count_text_;
    std::string code_text_;
    bool decimal_ = false;
    CLI::Option* first_ = nullptr;
    CLI::Option* count_ = nullptr;
    CLI::Option* code_ = nullptr;
};

class ParamSet : public Command {
public:
    explicit ParamSet(CLI::App& app) {
        app.add_option("ARGS", args_, "FIRST BYTE... or, with --code, VALUE")->type_name("N");
        code_ = app.add_option("--code", code_text_, "ParameterCode 0xCCFF: count CC (1-4), first index FF")
                    ->type_name("CODE");
    }

    Plan plan(const GlobalOptions&, const Target&) override {
        if (given(code_)) {
            if (args_.size() != 1) throw UsageError("param set --code CODE takes exactly one VALUE");
            const std::uint32_t code = parameter_code(code_text_);
            const std::uint32_t count = NEMLO_PARAMETER_CODE_COUNT(code);
            const std::uint32_t max = count == 4 ? UINT32_MAX : (1u << (8 * count)) - 1;
            const std::uint32_t value = number(args_[0], "value", 0, max);
            return on_sensor([code, value](Session& s) { return run_param_set_code(s, code, value); });
        }
        if (args_.size() < 2) throw UsageError("param set needs FIRST BYTE... or --code CODE VALUE");
        if (args_.size() - 1 > 255) throw UsageError("param set writes at most 255 bytes at once");
        const std::uint8_t first = byte(args_[0], "parameter index");
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < args_.size(); ++i) bytes.push_back(byte(args_[i], "byte"));
        check_run_fits(first, static_cast<std::uint32_t>(bytes.size()));
        return on_sensor([first, bytes](Session& s) { return run_param_set(s, first, bytes); });
    }
    bool prints_result(bool json) const override { return json; }

private:
    std::vector<std::string> args_;
    std::string code_text_;
    CLI::Option* code_ = nullptr;
};

// A command without options of its own.
class Simple : public Command {
public:
    Simple(Action action, bool prints) : action_(std::move(action)), prints_(prints) {}
    Plan plan(const GlobalOptions&, const Target&) override { return on_sensor(action_); }
    bool prints_result(bool json) const override { return prints_ || json; }

private:
    Action action_;
    bool prints_;
};

}  // namespace

std::vector<CommandSpec> parameter_commands() {
    return {
        {"param", "Read or write parameters"},
        {"param get", "FIRST [COUNT]: bytes in 0x hex; --code CODE: the value in decimal", define_as<ParamGet>},
        {"param set", "FIRST BYTE...: a run of bytes; --code CODE VALUE: a value", define_as<ParamSet>},
        {"flash", "Save parameters to flash or restore them from it"},
        {"flash save", "Save the parameters to flash",
         [](CLI::App&) -> std::unique_ptr<Command> { return std::make_unique<Simple>(run_flash_save, false); }},
        {"flash restore", "Restore the parameters from flash",
         [](CLI::App&) -> std::unique_ptr<Command> { return std::make_unique<Simple>(run_flash_restore, false); }},
    };
}

}  // namespace nemlo::cli
