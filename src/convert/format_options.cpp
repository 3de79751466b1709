/*
 * Turns option declarations into typed values, and declarations back into wording. A FormatOptions
 * starts from the defaults of its specs and is then overwritten by name. Text from a control goes
 * through read_control, which falls back to defaults, while text from a flag goes through
 * parse_argument, which throws. Both yield the variant alternative that belongs to the spec's
 * kind, and the typed getters depend on that: asking for another type throws
 * std::bad_variant_access.
 */
#include "convert/format_options.h"

#include "base/numbers.h"
#include "base/text.h"
#include "imaging/pixel_ops.h"

#include <algorithm>
#include <climits>

namespace chenglan {

const OptionSpec RESIZE_LONGER_OPTION{.name = "resize_longer",
                                      .kind = OptionKind::INTEGER,
                                      .label = "长边限制",
                                      .flag = "--resize-longer",
                                      .default_value = 0,
                                      .min = 0,
                                      .max = INT_MAX,
                                      .hint = "像素，0 表示不缩放",
                                      .help = "长边限制，像素，0 表示不缩放",
                                      .chars = 8};

FormatOptions::FormatOptions(std::span<const OptionSpec> specs) {
    for (const OptionSpec& spec : specs) {
        // emplace keeps the first entry when two specs share a name.
        values_.emplace(std::string(spec.name), default_value(spec));
    }
}

const OptionValue& FormatOptions::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        // A logic_error, because the name was neither among the specs nor set: a mistake in the
        // calling code, not in the user's input.
        throw std::logic_error("option not declared: " + std::string(name));
    }
    return it->second;
}

int FormatOptions::integer(std::string_view name) const {
    return std::get<int>(get(name));
}

bool FormatOptions::boolean(std::string_view name) const {
    return std::get<bool>(get(name));
}

const std::string& FormatOptions::choice(std::string_view name) const {
    return std::get<std::string>(get(name));
}

const std::vector<int>& FormatOptions::sizes(std::string_view name) const {
    return std::get<std::vector<int>>(get(name));
}

void FormatOptions::set(std::string_view name, OptionValue value) {
    // Adds the name if it is new and otherwise replaces the value, even by one of another type.
    values_.insert_or_assign(std::string(name), std::move(value));
}

bool FormatOptions::has(std::string_view name) const {
    return values_.contains(name);
}

FormatOptions FormatOptions::completed(std::span<const OptionSpec> specs) const {
    FormatOptions out(specs);
    for (const auto& [name, value] : values_) {
        // Stored values win over the defaults, and names that `specs` does not declare are carried
        // over too.
        out.values_.insert_or_assign(name, value);
    }
    return out;
}

OptionValue default_value(const OptionSpec& spec) {
    switch (spec.kind) {
    case OptionKind::INTEGER:
        return spec.default_value;
    case OptionKind::BOOLEAN:
        return spec.default_value != 0;
    case OptionKind::CHOICE:
        // For a choice, default_value is an index into `choices`, so it must lie within the list:
        // 1 means the second entry.
        return std::string(spec.choices[static_cast<std::size_t>(spec.default_value)].value);
    case OptionKind::SIZES:
        return parse_ico_sizes(spec.default_text);
    case OptionKind::TEXT:
        return std::string(spec.default_text);
    }
    return 0;
}

OptionValue read_control(const OptionSpec& spec, std::string_view text) {
    switch (spec.kind) {
    case OptionKind::INTEGER:
        return static_cast<int>(clamp_int(read_entry_number(text), spec.default_value, spec.min, spec.max));
    case OptionKind::CHOICE:
        for (const OptionChoice& choice : spec.choices) {
            // The box hands over the label it shows; what gets stored is the choice's value.
            if (choice.label == text) {
                return std::string(choice.value);
            }
        }
        return default_value(spec);
    case OptionKind::SIZES:
        return parse_ico_sizes(text);
    case OptionKind::TEXT: {
        const std::string trimmed(trim_blanks(text));
        // `check` returns a problem when it refuses the text, so a true result selects the
        // default.
        return spec.check != nullptr && spec.check(trimmed) ? default_value(spec) : OptionValue(trimmed);
    }
    case OptionKind::BOOLEAN:
        break;
    }
    return default_value(spec);
}

OptionValue read_check_box(const OptionSpec& spec, bool checked) {
    return spec.kind == OptionKind::BOOLEAN ? OptionValue(checked) : default_value(spec);
}

std::string_view choice_label(const OptionSpec& spec, std::string_view value) {
    for (const OptionChoice& choice : spec.choices) {
        if (choice.value == value) {
            return choice.label;
        }
    }
    return spec.choices[static_cast<std::size_t>(spec.default_value)].label;
}

std::string accepted_values(const OptionSpec& spec) {
    switch (spec.kind) {
    case OptionKind::INTEGER:
        if (spec.size_in_kb) {
            // Widened before multiplying: a max of 1 << 20 KB is 1,073,741,824 bytes, but from 1
            // << 21 KB on the product would overflow an int.
            return "0（不限）或 1 KB 到 " + byte_size_text(static_cast<std::uint64_t>(spec.max) * 1024) +
                   " 之间的大小，如 200K、1.5M 或字节数";
        }
        // INT_MAX stands for "no upper bound", so only the minimum is named.
        return spec.max == INT_MAX
                   ? "不小于 " + std::to_string(spec.min) + " 的整数"
                   : std::to_string(spec.min) + " 到 " + std::to_string(spec.max) + " 之间的整数";
    case OptionKind::CHOICE: {
        std::string out;
        for (std::size_t i = 0; i < spec.choices.size(); ++i) {
            // The first entry is tested before the last, so a single choice gets no separator.
            out += (i == 0                         ? ""
                    : i + 1 == spec.choices.size() ? " 或 "
                                                   : "、") +
                   std::string(spec.choices[i].cli);
        }
        return out;
    }
    case OptionKind::SIZES:
        return "以逗号分隔的图标尺寸，每个在 8 到 512 之间";
    case OptionKind::TEXT:
    case OptionKind::BOOLEAN:
        break;
    }
    return {};
}

OptionValue parse_argument(const OptionSpec& spec, std::string_view text) {
    auto refuse = [&] {
        const std::string accepted = accepted_values(spec);
        // Wording that starts with an ASCII character, such as a digit or "deflate", is set off by
        // a space from the Chinese before it.
        const bool latin = !accepted.empty() && static_cast<unsigned char>(accepted[0]) < 0x80;
        return std::invalid_argument(std::string(spec.flag) + " 应为" + (latin ? " " : "") + accepted + "：" +
                                     std::string(text));
    };
    switch (spec.kind) {
    case OptionKind::INTEGER: {
        if (spec.size_in_kb) {
            const std::optional<std::uint64_t> bytes = parse_byte_size(text);
            // Zero is taken as "no limit". Sizes of 1 to 1023 bytes are refused because the
            // division below would turn them into 0, and so into no limit at all.
            if (!bytes || (*bytes != 0 && *bytes < 1024) ||
                *bytes / 1024 > static_cast<std::uint64_t>(spec.max)) {
                throw refuse();
            }
            // Rounds down to whole KB: 2047 bytes become 1.
            return static_cast<int>(*bytes / 1024);
        }
        std::optional<long long> number = parse_whole_number(text);
        if (!number || *number < spec.min || *number > spec.max) {
            throw refuse();
        }
        return static_cast<int>(*number);
    }
    case OptionKind::CHOICE:
        for (const OptionChoice& choice : spec.choices) {
            if (choice.cli == text) {
                return std::string(choice.value);
            }
        }
        throw refuse();
    case OptionKind::SIZES: {
        // The window's reader falls back to 256 when nothing in the text is a size; a script is told.
        std::vector<int> sizes = parse_ico_sizes(text);
        // {256} may be a real answer or the fallback, and a second parse with ",16" appended tells
        // them apart. "abc" gives {256}, then "abc,16" gives just {16}, so it is refused; "256,16"
        // still holds the 256, so "256" is accepted.
        if (sizes == std::vector<int>{256} &&
            parse_ico_sizes(std::string(text) + ",16") == std::vector<int>{16}) {
            throw refuse();
        }
        return sizes;
    }
    case OptionKind::TEXT: {
        const std::string trimmed(trim_blanks(text));
        if (spec.check != nullptr) {
            if (std::optional<std::string> problem = spec.check(trimmed)) {
                // Uses the check's own message, since accepted_values has no wording for TEXT.
                throw std::invalid_argument(std::string(spec.flag) + "：" + *problem);
            }
        }
        return trimmed;
    }
    case OptionKind::BOOLEAN:
        break;
    }
    throw refuse();
}

} // namespace chenglan
