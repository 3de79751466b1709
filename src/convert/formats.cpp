#include "convert/formats.h"

#include "convert/format_table.h"

#include <glib.h>

namespace chenglan {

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

} // namespace chenglan
