#include "command_table.h"

#include "parse.h"

namespace nemlo::cli {

std::uint32_t number(const std::string& text, const char* what, std::uint32_t min, std::uint32_t max) {
    const auto value = parse_number(text, max);
    if (!value || *value < min) {
        throw UsageError("invalid " + std::string(what) + " '" + text + "' (" + std::to_string(min) + "-" +
                         std::to_string(max) + ")");
    }
    return *value;
}

std::uint8_t byte(const std::string& text, const char* what) {
    return static_cast<std::uint8_t>(number(text, what, 0, 0xFF));
}

bool given(const CLI::Option* option) { return option != nullptr && option->count() != 0; }

Recording* record_to(Plan& plan, const CLI::Option* output, const std::string& path, Recording& recording) {
    if (!given(output)) return nullptr;
    if (path.empty()) throw UsageError("empty output file name");
    plan.recording = &recording;
    plan.recording_path = path;
    return &recording;
}

std::span<const CommandSpec> command_table() {
    static const std::vector<CommandSpec> table = [] {
        std::vector<CommandSpec> all;
        for (auto part : {sensor_commands, stream_commands, parameter_commands, raw_commands, port_commands}) {
            for (const CommandSpec& spec : part()) all.push_back(spec);
        }
        return all;
    }();
    return table;
}

Command* DefinedCommands::chosen() const {
    for (const auto& [app, command] : commands) {
        if (app->parsed()) return command.get();
    }
    return nullptr;
}

DefinedCommands define_commands(CLI::App& app) {
    DefinedCommands defined;
    for (const CommandSpec& spec : command_table()) {
        const std::string path = spec.path;
        const auto space = path.rfind(' ');
        CLI::App* parent = space == std::string::npos ? &app : app.get_subcommand(path.substr(0, space));
        CLI::App* sub = parent->add_subcommand(path.substr(space + 1), spec.summary);
        if (spec.define == nullptr) {
            sub->require_subcommand(1);
            continue;
        }
        defined.commands.emplace_back(sub, spec.define(*sub));
    }
    return defined;
}

namespace {

std::string long_options(const CLI::App& app) {
    std::string out;
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_group().empty()) continue;  // hidden: for the tests alone
        for (const std::string& name : o->get_lnames()) out += (out.empty() ? "--" : " --") + name;
    }
    return out;
}

void add_tree(const CLI::App& app, const std::string& path, std::string& out) {
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::string name = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        out += name + "\t" + long_options(*sub) + "\n";
        add_tree(*sub, name, out);
    }
}

}  // namespace

std::string command_tree(const CLI::App& app) {
    std::string out = "nemlo\t" + long_options(app) + "\n";
    add_tree(app, "", out);
    return out;
}

}  // namespace nemlo::cli
