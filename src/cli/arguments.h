// The command line's words: arguments read left to right, the options derived from the format table,
// strict reading of values, and the help text.
#pragma once

#include "convert/conversion_settings.h"
#include "convert/format_options.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan::cli {

// A command that was not understood; exit status 2, with the usage hint.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command that was understood but cannot start (a file list that cannot be read); exit status 2.
class RefusedStart : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Command-line arguments, read left to right: options with their values, and the remaining paths.
struct Arguments {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    std::vector<std::string> paths;

    bool flag(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
};

// The options one command takes.
struct OptionSet {
    std::map<std::string, std::string> aliases; // "-o" → "--out"
    std::vector<std::string> value_options;     // take a value: "--out DIR" or "--out=DIR"
    std::vector<std::string> flags;             // take none
};

Arguments parse_arguments(const std::vector<std::string>& args, const OptionSet& options);

// The options of the commands that run: the common ones with each command's own. `convert` has every
// format's options of the table (whatever the chosen format: a flag for another format is checked and
// then has no effect).
OptionSet convert_options();
OptionSet livp_options();

// A value checked as `spec` says (the option's own range or choices); UsageError names the option and
// what it takes.
OptionValue checked_value(const OptionSpec& spec, const std::string& text);

// The typed options of `fmt` given on the command line (defaults for the rest); UsageError for a bad value.
FormatOptions format_options_from(const Arguments& args, std::string_view fmt);
// The general options given on the command line (--resize, --enlarge, --rename, --strip-location);
// UsageError for a bad value. apply_general_options (general_options.h) turns them into settings.
FormatOptions general_options_from(const Arguments& args);
// "--resize-longer" and the like: a whole number checked against the spec, or its default when absent.
int integer_option(const Arguments& args, const OptionSpec& spec);
// "-j": "auto" (the window's "自动推荐") or a count from 1 to 32.
int workers_option(const Arguments& args);

// What --help prints; the format options come from the format table.
std::string help_text();
// What "chenglan-cli {command} --help" prints: that command's usage and options; nullopt for a command
// that does not exist.
std::optional<std::string> command_help_text(std::string_view command);
// Whether `args` (a command's arguments) ask for its help: "--help" or "-h" before any "--".
bool asks_for_help(const std::vector<std::string>& args);

} // namespace chenglan::cli
