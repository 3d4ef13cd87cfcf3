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

}  // namespace nemlo::cli
