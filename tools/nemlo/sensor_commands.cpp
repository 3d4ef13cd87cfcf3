// hello, measure and lock: one exchange each (measure one per value).
#include "command_support.h"
#include "command_table.h"
#include "format.h"
#include "output.h"
#include "signals.h"

namespace nemlo::cli {
namespace {

int run_hello(Session& session) {
    HelloRecord record{};
    if (session.family().hello(session.port(), session.handle(), session.address(), &record) == 0) {
        return session.fail("hello");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const HelloFields fields{record.byte0, record.byte1, record.word0, record.word1, record.word2};
    if (!session.json()) return print(hello_text(fields));
    const std::string object = hello_json(fields);
    return print(json_result(object.substr(1, object.size() - 2)));
}

class Hello : public Command {
public:
    Plan plan(const GlobalOptions&, const Target&) override { return on_sensor(run_hello); }
    bool prints_result(bool) const override { return true; }
};

struct MeasureRequest {
    std::uint32_t count = 1;                // 0: until interrupted
    std::chrono::milliseconds interval{0};  // from one measurement's start to the next
    Timestamps timestamps = Timestamps::kNone;
    Recording* recording = nullptr;  // -o FILE
};

int run_measure(Session& session, const MeasureRequest& request) {
    // A measurement lasts 0.3 s at most: a stop ends the loop between two.
    const Session::WholeExchanges whole(session);
    Recording* const recording = request.recording;
    const bool to_file = recording != nullptr && recording->fd >= 0;
    // Recorded or timed, the values come as CSV rows, as a stream's do.
    const bool rows = to_file || request.timestamps != Timestamps::kNone;
    const std::string header = rows ? rows_header(session.json(), request.timestamps) : std::string();
    if (!to_file && !header.empty() && print(header) != kExitOk) return exit_status(Failure::kOutput);
    const RowClock clock{request.timestamps};
    auto next = clock.start;
    for (std::uint64_t i = 0; request.count == 0 || i < request.count; ++i) {
        if (i != 0 && !sleep_until(next)) break;
        if (stop_requested()) break;
        next = Clock::now() + request.interval;
        std::uint16_t value = 0;
        if (session.family().measure(session.port(), session.handle(), session.address(), &value) == 0) {
            return session.fail("measure");
        }
        const auto got = Clock::now();
        if (!session.line_quiet()) return session.fail_unrequested();
        // The file is the recording's only once the sensor has answered.
        if (to_file && i == 0 && !start_recording(*recording, header)) return write_failed(recording->name);
        const std::string line = result_line(session.json(), rows, clock, i, got, value);
        if (to_file) {
            if (!write_row(*recording, line)) return write_failed(recording->name);
        } else if (const int status = print(line); status != kExitOk) {
            return status;
        }
    }
    return kExitOk;
}

class Measure : public Command {
public:
    explicit Measure(CLI::App& app) {
        app.add_option("-c,--count", count_, "How many; 0: until interrupted")->type_name("N")->capture_default_str();
        app.add_option("--interval-ms", interval_, "From one measurement's start to the next")
            ->type_name("MS")
            ->capture_default_str();
        timestamps_ = app.add_option("--timestamps", timestamps_text_,
                                     "Rows index,time,value: seconds since the start, or =iso (UTC)")
                          ->type_name("[iso]")
                          ->expected(0, 1);
        output_ = app.add_option("-o,--output", output_path_,
                                 "Write rows to FILE instead of stdout (locked; emptied once the sensor answers)")
                      ->type_name("FILE");
        app.add_flag("--append", recording_.append, "Add to FILE instead of emptying it")->needs(output_);
    }

    Plan plan(const GlobalOptions&, const Target&) override {
        MeasureRequest request;
        request.count = number(count_, "count", 0, UINT32_MAX);
        request.interval = std::chrono::milliseconds{number(interval_, "interval", 0, UINT32_MAX)};
        if (given(timestamps_)) request.timestamps = timestamps_of(timestamps_text_);
        Plan plan;
        request.recording = record_to(plan, output_, output_path_, recording_);
        plan.action = [request](Session& s) { return run_measure(s, request); };
        return plan;
    }
    bool prints_result(bool) const override { return !given(output_); }

private:
    std::string count_ = "1";
    std::string interval_ = "0";
    std::string timestamps_text_;
    std::string output_path_;
    CLI::Option* timestamps_ = nullptr;
    CLI::Option* output_ = nullptr;
    Recording recording_;
};

int run_lock(Session& session) {
    if (session.family().lock_result(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("lock");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session.json());
}

class Lock : public Command {
public:
    Plan plan(const GlobalOptions&, const Target&) override { return on_sensor(run_lock); }
    bool prints_result(bool json) const override { return json; }
};

}  // namespace

std::vector<CommandSpec> sensor_commands() {
    return {
        {"hello", "Identify the sensor: print its hello record", define_as<Hello>},
        {"measure", "Single measurements, one value per line", define_as<Measure>},
        {"lock", "Lock result: the sensor holds a measurement for the next measure", define_as<Lock>},
    };
}

}  // namespace nemlo::cli
