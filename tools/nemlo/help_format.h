// The help style both tools share: CLI11's layout, with a subcommand's help
// also showing what comes before it on the line (PORT and the global
// options), so the help of any one command is enough to run it.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace nemlo::cli {

class HelpFormat : public CLI::Formatter {
public:
    // `before` is what the usage line puts between the program's name and
    // a subcommand's name ("PORT [GLOBAL OPTIONS]").
    explicit HelpFormat(std::string before = {}) : before_(std::move(before)) {}

    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_footer(const CLI::App* app) const override;

private:
    std::string before_;
};

// Installs HelpFormat on `app` and, through inheritance, its subcommands.
void use_help_format(CLI::App& app, std::string before = {});

// CLI11's message on one line: its line breaks as spaces, no trailing space.
std::string one_line(std::string text);

// What a tool without subcommands does when its arguments do not parse:
// --help and --version print and return 0; anything else is one line on
// stderr ("NAME: what (see NAME --help)") and the usage status 2.
int parse_failure(const CLI::App& app, const CLI::ParseError& e);

}  // namespace nemlo::cli
