// The catalogue of output formats: one row per format with what the window and the command line show of
// it, which formats this installation offers, and their labels. No image library here: how a format is
// written is its row's writer (format_table.h).
#pragma once

#include "convert/format_options.h"
#include "imaging/capabilities.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

struct FormatWriter;

struct FormatSpec {
    std::string_view key;         // file extension, part of the proposed output folder's name
    std::string_view label;       // the format box's entry
    std::string_view writer_name; // named in "当前环境没有 {writer_name} 写入器"
    bool always_offered;          // listed even before its writer is probed (the four basic formats)
    std::span<const OptionSpec> options = {};
    std::string_view note = {};           // grey note at the end of the options area
    std::string_view missing_note = {};   // replaces the options where the writer is missing
    const FormatWriter* writer = nullptr; // never null in the table
};

// Every output format, in catalogue order.
std::span<const FormatSpec> format_table();
// The row of a key, or nullptr.
const FormatSpec* find_format(std::string_view key);
// The row of a key; throws ItemError "不支持的输出格式：{key}" for an unknown one.
const FormatSpec& format_spec(std::string_view key);
// An option of a format's row, or nullptr.
const OptionSpec* find_option(const FormatSpec& format, std::string_view name);
// The format's name in messages: its key in upper case ("JPG").
std::string format_name(const FormatSpec& format);

// The offered format keys in table order: the basic formats always, the others where their writer works.
std::vector<std::string> available_output_formats(const CapabilityFlags& flags = capability_flags());
// A key's label in the format box; the key in upper case for a key outside the table.
std::string display_format_label(std::string_view fmt);
std::vector<std::string> available_format_labels(const CapabilityFlags& flags = capability_flags());

} // namespace chenglan
