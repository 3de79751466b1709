// How an option is declared: once, for the window's control, the command line's flag and the code that
// reads its value. The types only; reading a control's text or a flag's value is convert/format_options.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace chenglan {

enum class OptionKind {
    INTEGER, // an entry holding a whole number within [min, max]
    BOOLEAN, // a check box
    CHOICE,  // a read-only box of labels, each standing for a value
    SIZES,   // an editable box of icon sizes ("16,32,48,256")
    TEXT,    // an entry holding text that `check` accepts (a resize rule, a naming pattern); "" by default
};

struct OptionChoice {
    std::string_view value; // what the core reads
    std::string_view label; // what the window shows
    std::string_view cli;   // what the command line takes
};

struct OptionSpec {
    std::string_view name; // how the writer asks for it ("quality")
    OptionKind kind;
    std::string_view label; // the window's text: an entry's label or a check box's text
    // The command line's flag. A boolean's flag sets the opposite of its default ("--baseline" turns
    // progressive JPEG off).
    std::string_view flag;
    int default_value = 0; // INTEGER; BOOLEAN (0 or 1); CHOICE (index into `choices`)
    int min = 0;           // INTEGER
    int max = 0;
    std::span<const OptionChoice> choices = {};
    std::string_view default_text = {};                 // SIZES
    std::span<const std::string_view> suggestions = {}; // SIZES: the box's list
    std::string_view hint = {};                         // grey note after the control
    std::string_view unit = {};                         // the hint's first word, never shortened ("KB")
    std::string_view help = {};                         // the command line's description
    int chars = 7;                                      // width of the entry or box, in characters
    // INTEGER counted in KB (1024 bytes). The command line takes a size with its unit instead ("200K",
    // "1.5M", plain bytes), taken in whole KB rounded down, so that a file never exceeds what was asked.
    bool size_in_kb = false;
    // TEXT: what is wrong with a text (Chinese, one line), nullopt when it can be used.
    std::optional<std::string> (*check)(std::string_view text) = nullptr;
};

} // namespace chenglan
