#include "image_input/svg_payload.h"

#include "base/job_types.h"
#include "base/text.h"
#include "image_input/svg_internal.h"
#include "image_input/svg_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace chenglan {

namespace {

constexpr std::size_t HEAD_WINDOW = 512;
constexpr std::size_t SNIFF_WINDOW = 4096;
constexpr std::string_view DATA_URI_MARKER = "data:image/svg+xml;base64,";

bool is_base64_char(char c) {
    return svg_detail::base64_value(static_cast<unsigned char>(c)) >= 0;
}

// What a data URI's decoding must end with to be taken over a shorter reading: the close of an element.
bool ends_like_markup(std::string_view decoded) {
    std::string tail;
    for (std::size_t i = decoded.size() > 64 ? decoded.size() - 64 : 0; i < decoded.size(); ++i) {
        if (decoded[i] != '\0') { // UTF-16 text: its ASCII letters without the zero bytes
            tail += ascii_lower(decoded[i]);
        }
    }
    while (!tail.empty() && is_ascii_space(tail.back())) {
        tail.pop_back();
    }
    return tail.ends_with("svg>") || tail.ends_with("/>");
}

// Lenient base64 of a run that may have lost its padding: a last group of two or three characters is
// completed with "=".
std::optional<std::string> decode_base64_run(std::string_view run) {
    std::size_t data_chars = 0;
    for (char c : run) {
        data_chars += is_base64_char(c) ? 1 : 0;
    }
    std::string padded(run);
    if (run.find('=') == std::string_view::npos && data_chars % 4 >= 2) {
        padded.append(4 - data_chars % 4, '=');
    }
    return decode_base64_lenient(padded);
}

// The data URI step and the slice step on one decoded text. Markup that is not itself a drawing (a page, a
// note in markup) is sliced first: a drawing written into it wins over an image that it embeds.
std::optional<std::string> payload_in_text(const std::string& text, bool slice_first) {
    const std::string lower = ascii_lower(text);
    auto slice = [&]() -> std::optional<std::string> {
        std::size_t start = lower.find("<svg");
        std::size_t end = lower.rfind("</svg>");
        if (start != std::string::npos && end != std::string::npos && end > start) {
            return text.substr(start, end + 6 - start);
        }
        return std::nullopt;
    };
    if (slice_first) {
        if (std::optional<std::string> sliced = slice()) {
            return sliced;
        }
    }
    std::size_t marker = lower.find(DATA_URI_MARKER);
    if (marker != std::string::npos) {
        if (std::optional<std::string> decoded =
                data_uri_payload(std::string_view(text).substr(marker + DATA_URI_MARKER.size()))) {
            return decoded;
        }
    }
    return slice_first ? std::nullopt : slice();
}

// A document ends with the close of its last markup; text after it (a note written after a pasted drawing)
// makes the bytes something other than a document.
bool ends_as_markup(std::string_view s) {
    std::size_t end = s.find_last_not_of(" \t\r\n");
    return end != std::string_view::npos && s[end] == '>';
}

// From "<!DOCTYPE" at `i` to just past its closing ">", over quoted text, the internal subset and the
// comments in it; npos when it does not close.
std::size_t skip_doctype(std::string_view s, std::size_t i) {
    int depth = 0;
    char quote = 0;
    for (i += 9; i < s.size(); ++i) {
        const char c = s[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (depth > 0 && s.substr(i, 4) == "<!--") {
            const std::size_t end = s.find("-->", i + 4);
            if (end == std::string_view::npos) {
                return end;
            }
            i = end + 2;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            depth = std::max(0, depth - 1);
        } else if (c == '>' && depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::string> data_uri_payload(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i])) {
        ++i;
    }
    const std::size_t begin = i;
    // The run: chunks of alphabet characters, ended by padding, by a character that cannot belong to it
    // (a quote, a bracket, non-ASCII text), or by white space that is not followed by more of it. Each
    // chunk end is a place where the run may end.
    std::vector<std::size_t> ends;
    while (i < s.size()) {
        const std::size_t chunk = i;
        while (i < s.size() && is_base64_char(s[i])) {
            ++i;
        }
        bool padded = false;
        while (i < s.size() && s[i] == '=') {
            ++i;
            padded = true;
        }
        if (i == chunk) {
            break;
        }
        ends.push_back(i);
        std::size_t next = i;
        while (next < s.size() && is_ascii_space(s[next])) {
            ++next;
        }
        if (padded || next == i || next == s.size() || !is_base64_char(s[next])) {
            break;
        }
        i = next;
    }
    if (ends.empty()) {
        return std::string(); // the marker with nothing after it decodes to nothing
    }
    // White space inside base64 is a wrapped line; before plain words it ends the run. The longest reading
    // that decodes to a closed document wins; else the longest that decodes.
    std::optional<std::string> longest;
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        std::optional<std::string> decoded = decode_base64_run(s.substr(begin, *end - begin));
        if (!decoded) {
            continue;
        }
        if (ends_like_markup(*decoded)) {
            return decoded;
        }
        if (!longest) {
            longest = std::move(decoded);
        }
    }
    return longest;
}

bool starts_as_svg_document(std::string_view s) {
    std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '<') {
            return false; // text before the first element
        }
        const std::string_view rest = s.substr(i);
        std::size_t next = std::string_view::npos;
        if (rest.starts_with("<?")) {
            next = s.find("?>", i + 2);
            next = next == std::string_view::npos ? next : next + 2;
        } else if (rest.starts_with("<!--")) {
            next = s.find("-->", i + 4);
            next = next == std::string_view::npos ? next : next + 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            next = skip_doctype(s, i);
        } else {
            std::size_t end = i + 1;
            while (end < s.size() && std::strchr(" \t\r\n/>", s[end]) == nullptr) {
                ++end;
            }
            std::string_view name = s.substr(i + 1, end - i - 1);
            if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
                name.remove_prefix(colon + 1);
            }
            return name == "svg" && end < s.size();
        }
        if (next == std::string_view::npos) {
            return false;
        }
        i = next;
    }
    return false;
}

std::string extract_svg_bytes(std::string_view raw) {
    if (raw.empty()) {
        throw ItemError("文件为空。");
    }
    std::string_view head = raw.substr(0, HEAD_WINDOW);
    std::size_t first = 0;
    while (first < head.size() && is_ascii_space(head[first])) {
        ++first;
    }
    const bool looks_like_markup = (first < head.size() && head[first] == '<') ||
                                   ascii_lower(raw.substr(0, SNIFF_WINDOW)).find("<svg") != std::string::npos;
    // Markup needs no decoding; it is the payload as it stands only when it is itself a drawing. A page
    // around a drawing, a note before or after it or UTF-16 without a byte-order mark goes on to the slice
    // below.
    if (looks_like_markup && starts_as_svg_document(raw) && ends_as_markup(raw)) {
        return std::string(raw);
    }
    // Each encoding strictly first, in order; the lenient decodings (dropping what does not decode) only
    // after none decoded cleanly to a payload. Decoded one at a time: a large file is never held six times.
    const bool utf8_bom = raw.starts_with("\xEF\xBB\xBF");
    const bool utf16_bom = raw.starts_with("\xFE\xFF") || raw.starts_with("\xFF\xFE");
    std::array<bool, TEXT_DECODING_COUNT> clean{};
    for (bool strict : {true, false}) {
        for (int k = 0; k < TEXT_DECODING_COUNT; ++k) {
            // Without a byte-order mark these two read exactly as the decoding before them.
            if ((k == 1 && !utf8_bom) || (k == 2 && !utf16_bom)) {
                continue;
            }
            if (!strict && clean[k]) {
                continue; // already tried as it stands
            }
            TextDecoding decoded = decode_text(raw, k);
            clean[k] = decoded.clean;
            if (strict && !decoded.clean) {
                continue;
            }
            if (std::optional<std::string> payload = payload_in_text(decoded.text, looks_like_markup)) {
                return std::move(*payload);
            }
        }
    }
    throw ItemError("选中的文件扩展名是 SVG，但内容里没有 <svg> 标签。");
}

} // namespace chenglan
