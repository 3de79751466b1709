// Options of an output format, declared once: the window's controls, the command line's flags and the
// writers all read these declarations. Values cross into the core typed (numbers, booleans, a choice's
// value, a list of sizes), never as the text of a control.
#pragma once

#include "base/option_spec.h"

#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace chenglan {

// A typed value: INTEGER int, BOOLEAN bool, CHOICE the choice's value, SIZES the sides.
using OptionValue = std::variant<int, bool, std::string, std::vector<int>>;

// The values of one format's options. A value that was not set is the option's default.
class FormatOptions {
public:
    FormatOptions() = default;
    // Every option of `specs` at its default.
    explicit FormatOptions(std::span<const OptionSpec> specs);

    int integer(std::string_view name) const;
    bool boolean(std::string_view name) const;
    const std::string& choice(std::string_view name) const;
    const std::vector<int>& sizes(std::string_view name) const;
    void set(std::string_view name, OptionValue value);
    bool has(std::string_view name) const;
    // These values over the defaults of `specs`: what a writer reads.
    FormatOptions completed(std::span<const OptionSpec> specs) const;

private:
    const OptionValue& get(std::string_view name) const;
    std::map<std::string, OptionValue, std::less<>> values_;
};

// The default value of an option.
OptionValue default_value(const OptionSpec& spec);

// The window's reading of a control, which never fails: an entry's text read as a number (a fraction
// truncated toward zero, anything else the default) and brought into range; a box's label to its value
// (an unknown label: the default); the sizes box's text parsed as icon sizes; a text without blanks
// around it when `check` accepts it, else the default "" (the window tells what is wrong before a run).
OptionValue read_control(const OptionSpec& spec, std::string_view text);
OptionValue read_check_box(const OptionSpec& spec, bool checked);
// The label a CHOICE shows for its value (the default's label for an unknown value).
std::string_view choice_label(const OptionSpec& spec, std::string_view value);

// The command line's reading of a flag's value, which refuses what it cannot take: a whole number
// within range, one of the choices' names, a text holding at least one icon size. Throws
// std::invalid_argument with a message that names the flag and what it takes.
OptionValue parse_argument(const OptionSpec& spec, std::string_view text);

// What parse_argument takes, for messages and the help: "1–100", "deflate、lzw 或 none".
std::string accepted_values(const OptionSpec& spec);

// The longer-side limit: a common option of every format.
extern const OptionSpec RESIZE_LONGER_OPTION;

// The size limit of the lossy formats ("不超过 … KB"), its value in KB, 0: no limit. Declared once, included
// by every lossy row.
inline constexpr OptionSpec MAX_SIZE_OPTION{.name = "max_kb",
                                            .kind = OptionKind::INTEGER,
                                            .label = "不超过",
                                            .flag = "--max-size",
                                            .default_value = 0,
                                            .min = 0,
                                            .max = 1 << 20, // 1 GB
                                            .hint = "KB，0 表示不限",
                                            .unit = "KB",
                                            .help = "每个文件不超过此大小（有损格式，含元数据），0 表示不限",
                                            .chars = 7,
                                            .size_in_kb = true};

} // namespace chenglan
