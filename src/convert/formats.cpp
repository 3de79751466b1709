#include "convert/formats.h"

#include <glib.h>

namespace chenglan {

namespace {

std::string trim_unicode(std::string_view text) {
    std::string copy(text);
    // g_strstrip trims ASCII white space only; also trim Unicode white space such as U+3000.
    const char* begin = copy.c_str();
    const char* end = begin + copy.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (prev == nullptr || !g_unichar_isspace(g_utf8_get_char(prev))) {
            break;
        }
        end = prev;
    }
    return std::string(begin, end);
}

std::string lower_unicode(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : std::string(text);
    g_free(lowered);
    return out;
}

} // namespace

std::vector<std::string> available_output_formats(const CapabilityFlags& flags) {
    std::vector<std::string> out{"jpg", "png", "webp", "tiff"};
    const std::pair<std::string_view, bool> optional[] = {
        {"bmp", flags.BMP_SAVE_ENABLED}, {"gif", flags.GIF_SAVE_ENABLED},   {"ico", flags.ICO_SAVE_ENABLED},
        {"pdf", flags.PDF_SAVE_ENABLED}, {"avif", flags.AVIF_SAVE_ENABLED}, {"heic", flags.HEIF_ENABLED},
        {"heif", flags.HEIF_ENABLED},
    };
    for (const auto& [key, offered] : optional) {
        if (offered) {
            out.emplace_back(key);
        }
    }
    return out;
}

std::string display_format_label(std::string_view fmt) {
    for (const auto& [key, label] : FORMAT_LABEL_TEXT) {
        if (key == fmt) {
            return std::string(label);
        }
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
    std::string text = lower_unicode(trim_unicode(label));
    for (const auto& [key, shown] : FORMAT_LABEL_TEXT) {
        if (text == lower_unicode(shown) || text.starts_with(key)) {
            return std::string(key);
        }
    }
    return "jpg";
}

std::string tiff_compression_from_label(std::string_view label) {
    for (const auto& [shown, value] : TIFF_COMPRESSION_LABELS) {
        if (shown == label) {
            return std::string(value);
        }
    }
    return "tiff_deflate";
}

} // namespace chenglan
