/*
 * Turns raw bytes into UTF-8 text under a numbered decoding, and base64 text into bytes. The text
 * decoders don't reject input: they drop what they can't decode, or in the Latin-1 case keep it,
 * and report the damage through a `clean` flag, so text is returned even when the flag is false.
 * The base64 decoder works apart from them and returns no value when its input is non-ASCII or
 * stops inside a group. No state is kept between calls.
 */
#include "image_input/svg_text.h"

#include "base/byte_order.h"
#include "base/text.h"
#include "image_input/svg_internal.h"

#include <string>

namespace chenglan {

namespace {

// UTF-8 with every invalid sequence dropped; an ill-formed sequence loses its longest valid prefix and
// decoding resumes at the byte that broke it.
std::string decode_utf8_lenient(std::string_view raw, bool& clean) {
    clean = true;
    std::string out;
    out.reserve(raw.size());
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t n = raw.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            // The narrowed range applies to the second byte alone. After E0 and F0 it shuts out
            // overlong forms, after ED the surrogates, and after F4 anything above U+10FFFF.
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            ++i; // a byte that starts nothing
            clean = false;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            unsigned char first_lo = k == 0 ? lo : 0x80;
            unsigned char first_hi = k == 0 ? hi : 0xBF;
            if (j >= n || s[j] < first_lo || s[j] > first_hi) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(raw.substr(i, j - i));
        } else {
            clean = false;
        }
        // On failure j stands on the byte that broke the sequence, which may itself start a
        // character: E2 82 41 loses two bytes and keeps the "A". j is at least i + 1, so the loop
        // always advances.
        i = j;
    }
    return out;
}

// Expects any byte order mark to be cut off already; one left in place is decoded as U+FEFF. An
// odd length alone makes the result unclean.
std::string decode_utf16_lenient(std::string_view raw, bool little_endian, bool& clean) {
    clean = raw.size() % 2 == 0;
    std::string out;
    out.reserve(raw.size());
    const std::size_t units = raw.size() / 2; // an odd last byte is dropped
    auto unit = [&](std::size_t k) -> char16_t {
        return static_cast<char16_t>(little_endian ? le_at(raw, 2 * k, 2) : be_at(raw, 2 * k, 2));
    };
    for (std::size_t k = 0; k < units; ++k) {
        char16_t u = unit(k);
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
        } else if (u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra ++k steps
            // over the low half, which would otherwise count as a lone surrogate.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(k + 1)) - 0xDC00));
            ++k;
        } else {
            clean = false; // a lone surrogate is dropped
        }
    }
    return out;
}

// Every byte is a character; C1 control codes (0x80–0x9F) occur in no ISO-8859-1 text, so a text holding
// them (broken UTF-8, another code page) does not decode cleanly.
std::string decode_latin1(std::string_view raw, bool& clean) {
    clean = true;
    std::string out;
    // Bytes from 0x80 up take two bytes in UTF-8, so twice the input is the upper bound.
    out.reserve(raw.size() * 2);
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        clean = clean && (b < 0x80 || b > 0x9F);
        append_utf8(out, b);
    }
    return out;
}

} // namespace

// Returns -1 for anything outside the standard alphabet, including "=", "-" and "_".
int svg_detail::base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Decodings 0, 3 and 4 leave a byte order mark in the text, while 1 and 2 remove it. Decoding 2
// lets the mark choose the byte order and falls back to little-endian without one. Any number not
// listed means Latin-1.
TextDecoding decode_text(std::string_view raw, int decoding) {
    TextDecoding out;
    const bool utf8_bom = raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF";
    switch (decoding) {
    case 0:
        out.text = decode_utf8_lenient(raw, out.clean);
        break;
    case 1:
        out.text = decode_utf8_lenient(utf8_bom ? raw.substr(3) : raw, out.clean);
        break;
    case 2:
        if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") {
            out.text = decode_utf16_lenient(raw.substr(2), false, out.clean);
        } else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") {
            out.text = decode_utf16_lenient(raw.substr(2), true, out.clean);
        } else {
            out.text = decode_utf16_lenient(raw, true, out.clean);
        }
        break;
    case 3:
        out.text = decode_utf16_lenient(raw, true, out.clean);
        break;
    case 4:
        out.text = decode_utf16_lenient(raw, false, out.clean);
        break;
    default:
        out.text = decode_latin1(raw, out.clean);
        break;
    }
    return out;
}

// Characters outside the alphabet are skipped, so line breaks do no harm. Empty input gives an
// empty string, not nullopt.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
    // Checked over the whole text beforehand, because the decoding loop may return at the padding
    // and would miss a non-ASCII byte after it.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            return std::nullopt;
        }
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // Counts only once two data characters of the group are in; completes the group or is skipped.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                // Text after a completed padding is ignored. "TWE=" ends here with "Ma": three
                // data characters plus one pad make four.
                return out;
            }
            continue;
        }
        int v = svg_detail::base64_value(c);
        if (v < 0) {
            continue;
        }
        // Pads must follow one another; otherwise a stray "=" earlier on would help to complete a
        // later group.
        pads = 0;
        // `left` carries the bits not yet written. "TWFu" has the values 19, 22, 5, 46: 19 and 22
        // give 77 "M" with 6 left, 5 gives 97 "a" with 1 left, and 46 gives 110 "n".
        switch (quad_pos) {
        case 0:
            left = static_cast<unsigned>(v);
            quad_pos = 1;
            break;
        case 1:
            out += static_cast<char>(((left << 2) | (static_cast<unsigned>(v) >> 4)) & 0xFF);
            left = static_cast<unsigned>(v) & 0x0F;
            quad_pos = 2;
            break;
        case 2:
            out += static_cast<char>(((left << 4) | (static_cast<unsigned>(v) >> 2)) & 0xFF);
            left = static_cast<unsigned>(v) & 0x03;
            quad_pos = 3;
            break;
        default:
            out += static_cast<char>(((left << 6) | static_cast<unsigned>(v)) & 0xFF);
            left = 0;
            quad_pos = 0;
            break;
        }
    }
    // The last group is neither full nor padded: "TWE" without its "=" fails, although two bytes
    // were already decoded.
    if (quad_pos != 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace chenglan
