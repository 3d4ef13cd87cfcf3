#include "help_format.h"

#include <cstdio>
#include <vector>

#include "console_text.h"

namespace nemlo::cli {
namespace {

const CLI::App* root_of(const CLI::App* app) {
    while (app->get_parent() != nullptr) app = app->get_parent();
    return app;
}

}  // namespace

std::string HelpFormat::make_usage(const CLI::App* app, std::string name) const {
    const CLI::App* root = root_of(app);
    if (app == root) return CLI::Formatter::make_usage(app, std::move(name));
    // "Usage: nemlo PORT [GLOBAL OPTIONS] param get [OPTIONS] FIRST [COUNT]":
    // the whole line to type, not the subcommand's name alone.
    std::vector<std::string> chain;
    // Climbing meets the innermost name first, so each goes in at the front: "param get", not "get
    // param".
    for (const CLI::App* a = app; a != root; a = a->get_parent()) chain.insert(chain.begin(), a->get_name());
    std::string path = root->get_name();
    if (!before_.empty()) path += " " + before_;
    for (const auto& n : chain) path += " " + n;
    std::string usage = CLI::Formatter::make_usage(app, app->get_name());
    const std::string head = get_label("Usage") + ":";
    const auto at = usage.find(head);
    if (at != std::string::npos) {
        // Skips the label and the one space after it, so just the bare name is replaced by the
        // path; if the label is not found, CLI11's text stays as it is.
        const auto start = at + head.size() + 1;
        usage.replace(start, app->get_name().size(), path);
    }
    return usage;
}

std::string HelpFormat::make_footer(const CLI::App* app) const {
    std::string out = CLI::Formatter::make_footer(app);
    const CLI::App* root = root_of(app);
    if (app == root) return out;
    // The root's options, which may stand before or after the subcommand.
    std::vector<const CLI::Option*> globals;
    for (const CLI::Option* opt : root->get_options()) {
        // An empty group is how CLI11 hides an option, so hidden ones stay out of this list too.
        if (opt->get_group().empty() || opt == root->get_help_ptr()) continue;
        globals.push_back(opt);
    }
    if (globals.empty()) return out;
    return make_group("Global options (before or after the command)", false, globals) + out;
}

void use_help_format(CLI::App& app, std::string before) {
    // Call this before adding subcommands: CLI11 copies the parent's formatter when a subcommand
    // is created.
    app.formatter(std::make_shared<HelpFormat>(std::move(before)));
}

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int parse_failure(const CLI::App& app, const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    const std::string& name = app.get_name();
    (void)common::put_text(stderr, name + ": " + one_line(e.what()) + " (see " + name + " --help)\n");
    return 2;
}

}  // namespace nemlo::cli
