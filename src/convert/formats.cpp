#include "convert/formats.h"

#include "convert/format_table.h"

#include "base/text.h"

#include <glib.h>

namespace chenglan {

namespace {

std::string lower_unicode(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : std::string(text);
    g_free(lowered);
    return out;
}

} // namespace

std::vector<std::string> available_output_formats(const CapabilityFlags& flags) {
    std::vector<std::string> out;
    for (const FormatSpec& format : format_table()) {
        if (format.always_offered || flags.can_write(format.key)) {
            out.emplace_back(format.key);
        }
    }
    return out;
}

std::string display_format_label(std::string_view fmt) {
    if (const FormatSpec* format = find_format(fmt)) {
        return std::string(format->label);
    }
    gchar* upper = g_utf8_strup(fmt.data(), static_cast<gssize>(fmt.size()));
    std::string out = upper ? upper : std::string(fmt);
    g_free(upper);
    return out;
}

std::vector<std::string> available_format_labels(const CapabilityFlags& flags) {
    std::vector<std::string> out;
    for (const std::string& key : available_output_formats(flags)) {
        out.push_back(display_format_label(key));
    }
    return out;
}

std::string format_from_label(std::string_view label) {
    std::string text = lower_unicode(trim_blanks(label));
    for (const FormatSpec& format : format_table()) {
        if (text == lower_unicode(format.label) || text.starts_with(format.key)) {
            return std::string(format.key);
        }
    }
    return "jpg";
}

} // namespace chenglan
