#include "image_input/svg_payload.h"

#include "base/fs_utils.h"
#include "base/job_types.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace chenglan {

namespace {

constexpr std::size_t HEAD_WINDOW = 512;
constexpr std::size_t SNIFF_WINDOW = 4096;
constexpr std::string_view DATA_URI_MARKER = "data:image/svg+xml;base64,";
constexpr double MARGIN_FRACTION = 0.03;
constexpr double MIN_MARGIN = 2.0;
// A small SVGZ may claim gigabytes; past this size decompression counts as failed rather than exhausting
// memory (the bytes then stay as read and the renderers judge them).
constexpr std::size_t MAX_DECOMPRESSED = std::size_t{1} << 30;
// Budget for expanding entity references in attribute values (which the parser leaves unexpanded).
constexpr std::size_t ENTITY_TEXT_BUDGET = std::size_t{1} << 20;
constexpr int ENTITY_DEPTH_LIMIT = 16;

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-cases ASCII letters only; multi-byte UTF-8 sequences keep their bytes, so offsets stay aligned.
std::string ascii_lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return ascii_lower_copy(text.substr(text.size() - suffix.size())) == suffix;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 with every invalid sequence dropped; an ill-formed sequence loses its longest valid prefix and
// decoding resumes at the byte that broke it.
std::string decode_utf8_lenient(std::string_view raw) {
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
        }
        i = j;
    }
    return out;
}

std::string decode_utf16_lenient(std::string_view raw, bool little_endian) {
    std::string out;
    out.reserve(raw.size());
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t units = raw.size() / 2; // an odd last byte is dropped
    auto unit = [&](std::size_t k) -> char16_t {
        unsigned a = s[2 * k];
        unsigned b = s[2 * k + 1];
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t k = 0; k < units; ++k) {
        char16_t u = unit(k);
        if (u < 0xD800 || u > 0xDFFF) {
            append_code_point(out, u);
        } else if (u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            append_code_point(out,
                              0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(k + 1)) - 0xDC00));
            ++k;
        }
        // a lone surrogate is dropped
    }
    return out;
}

std::string decode_latin1(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() * 2);
    for (char c : raw) {
        append_code_point(out, static_cast<unsigned char>(c));
    }
    return out;
}

// Reads the code point starting at `i` of valid UTF-8; returns its length.
std::size_t code_point_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return len;
}

// White space as Unicode text counts it (the ASCII controls, U+0085, no-break and the typographic spaces).
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view strip_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        std::size_t len = code_point_at(s, begin, cp);
        if (!is_unicode_space(cp)) {
            break;
        }
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t cp = 0;
        code_point_at(s, start, cp);
        if (!is_unicode_space(cp)) {
            break;
        }
        end = start;
    }
    return s.substr(begin, end - begin);
}

int base64_value(unsigned char c) {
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

// ---- XML ---------------------------------------------------------------------------------------------

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct ParseErrors {
    std::string first;
};

void on_parse_error(void* user_data, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user_data);
    if (ctxt == nullptr || ctxt->_private == nullptr || error == nullptr || error->level < XML_ERR_ERROR) {
        return;
    }
    auto* errors = static_cast<ParseErrors*>(ctxt->_private);
    if (errors->first.empty() && error->message != nullptr) {
        std::string text = error->message;
        while (!text.empty() && is_ascii_space(text.back())) {
            text.pop_back();
        }
        errors->first = text + "（第 " + std::to_string(error->line) + " 行）";
    }
}

// Namespace-aware parse with no network, no external entities and no entity substitution; the parser's
// amplification limits stay on. A document with a namespace error (an undeclared prefix) fails too.
DocPtr parse_svg_xml(std::string_view bytes, std::string* message) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        if (message != nullptr) {
            *message = "文档过大";
        }
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        if (message != nullptr) {
            *message = "无法创建 XML 解析器";
        }
        return nullptr;
    }
    ParseErrors errors;
    ctxt->_private = &errors;
    ctxt->sax->serror = on_parse_error;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    DocPtr doc(
        xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    const bool ok =
        doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed && xmlDocGetRootElement(doc.get());
    if (!ok) {
        if (message != nullptr) {
            if (!errors.first.empty()) {
                *message = errors.first;
            } else if (ctxt->lastError.message != nullptr) {
                *message = ctxt->lastError.message;
            } else {
                *message = "文档不是格式正确的 XML";
            }
        }
        doc.reset();
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

void append_node_text(xmlDoc* doc, xmlNode* node, std::string& out, int depth) {
    for (; node != nullptr && out.size() < ENTITY_TEXT_BUDGET; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr) {
            out += reinterpret_cast<const char*>(node->content);
        } else if (node->type == XML_ENTITY_REF_NODE && depth < ENTITY_DEPTH_LIMIT) {
            xmlEntityPtr ent = xmlGetDocEntity(doc, node->name);
            if (ent != nullptr && ent->children != nullptr &&
                ent->children != reinterpret_cast<xmlNodePtr>(static_cast<intptr_t>(-1))) {
                append_node_text(doc, ent->children, out, depth + 1);
            }
        }
    }
    if (out.size() > ENTITY_TEXT_BUDGET) {
        out.resize(ENTITY_TEXT_BUDGET);
    }
}

// An attribute without a namespace, as text (entity references expanded within a budget).
std::optional<std::string> attribute(xmlNode* el, const char* name) {
    for (xmlAttr* attr = el->properties; attr != nullptr; attr = attr->next) {
        if (attr->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(attr->name), name) == 0) {
            std::string text;
            append_node_text(el->doc, attr->children, text, 0);
            return text;
        }
    }
    return std::nullopt;
}

double length_or_zero(xmlNode* el, const char* name) {
    std::optional<std::string> text = attribute(el, name);
    std::optional<double> value =
        parse_svg_length(text ? std::optional<std::string_view>(*text) : std::nullopt);
    return value.value_or(0.0);
}

std::vector<double> numbers_of(xmlNode* el, const char* name) {
    std::optional<std::string> text = attribute(el, name);
    return text ? svg_numbers(*text) : std::vector<double>{};
}

struct Extent {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    bool any = false;

    void add(double x, double y) {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            return;
        }
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
        any = true;
    }
    void add_pairs(const std::vector<double>& values) {
        for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            add(values[i], values[i + 1]);
        }
    }
};

void collect_element(xmlNode* el, Extent& extent) {
    const std::string name = el->name != nullptr ? reinterpret_cast<const char*>(el->name) : "";
    if (name == "path") {
        extent.add_pairs(numbers_of(el, "d"));
    } else if (name == "polyline" || name == "polygon") {
        extent.add_pairs(numbers_of(el, "points"));
    } else if (name == "rect") {
        double x = length_or_zero(el, "x");
        double y = length_or_zero(el, "y");
        extent.add(x, y);
        extent.add(x + length_or_zero(el, "width"), y + length_or_zero(el, "height"));
    } else if (name == "circle") {
        double cx = length_or_zero(el, "cx");
        double cy = length_or_zero(el, "cy");
        double r = length_or_zero(el, "r");
        extent.add(cx - r, cy - r);
        extent.add(cx + r, cy + r);
    } else if (name == "ellipse") {
        double cx = length_or_zero(el, "cx");
        double cy = length_or_zero(el, "cy");
        double rx = length_or_zero(el, "rx");
        double ry = length_or_zero(el, "ry");
        extent.add(cx - rx, cy - ry);
        extent.add(cx + rx, cy + ry);
    } else if (name == "line") {
        extent.add(length_or_zero(el, "x1"), length_or_zero(el, "y1"));
        extent.add(length_or_zero(el, "x2"), length_or_zero(el, "y2"));
    } else if (name == "text" || name == "tspan" || name == "image" || name == "use") {
        std::vector<double> xs = numbers_of(el, "x");
        std::vector<double> ys = numbers_of(el, "y");
        if (!xs.empty() && !ys.empty()) {
            for (double x : xs) {
                for (double y : ys) {
                    extent.add(x, y);
                }
            }
        } else {
            for (double x : xs) {
                extent.add(x, 0.0);
            }
            for (double y : ys) {
                extent.add(0.0, y);
            }
        }
    }
}

// Document order over elements only; entity references are not entered, so a document that nests
// entities cannot multiply the walk.
void walk_elements(xmlNode* el, Extent& extent) {
    for (; el != nullptr; el = el->next) {
        if (el->type == XML_ELEMENT_NODE) {
            collect_element(el, extent);
            walk_elements(el->children, extent);
        }
    }
}

std::optional<SvgBounds> bounds_of(xmlDoc* doc) {
    Extent extent;
    walk_elements(xmlDocGetRootElement(doc), extent);
    if (!extent.any) {
        return std::nullopt;
    }
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    // An extent too wide for a double would give an infinite viewBox: no usable bounds either.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
        return std::nullopt;
    }
    return SvgBounds{extent.min_x, extent.min_y, extent.max_x, extent.max_y};
}

} // namespace

// ---- bytes ------------------------------------------------------------------------------------------------

std::optional<std::string> gunzip_all_members(std::string_view data) {
    std::string out;
    if (data.empty()) {
        return out;
    }
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    std::array<unsigned char, 65536> buffer{};
    std::size_t pos = 0;
    bool ok = true;
    while (ok) {
        // One member.
        int ret = Z_OK;
        while (ret != Z_STREAM_END) {
            std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
            zs.avail_in = static_cast<uInt>(chunk);
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            ret = inflate(&zs, Z_NO_FLUSH);
            pos += chunk - zs.avail_in;
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
            if (ret == Z_STREAM_END) {
                break;
            }
            const bool progressed = zs.avail_out == 0 || chunk != zs.avail_in;
            if ((ret != Z_OK && ret != Z_BUF_ERROR) || !progressed || out.size() > MAX_DECOMPRESSED) {
                ok = false; // damaged, truncated, or too large
                break;
            }
        }
        if (!ok) {
            break;
        }
        while (pos < data.size() && data[pos] == '\0') {
            ++pos;
        }
        if (pos == data.size()) {
            break;
        }
        inflateReset(&zs); // another member must follow
    }
    inflateEnd(&zs);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw ItemError("无法初始化 gzip 压缩");
    }
    std::string out;
    std::array<unsigned char, 65536> buffer{};
    std::size_t pos = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
        zs.avail_in = static_cast<uInt>(chunk);
        const int flush = pos + chunk == data.size() ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(buffer.size());
        ret = deflate(&zs, flush);
        pos += chunk - zs.avail_in;
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
        if (ret == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            throw ItemError("gzip 压缩失败");
        }
    }
    deflateEnd(&zs);
    return out;
}

std::string read_file_bytes(const std::string& path) {
    std::string raw = read_file(path);
    if (ends_with_ci(path, ".svgz")) {
        if (std::optional<std::string> unpacked = gunzip_all_members(raw)) {
            return std::move(*unpacked);
        }
    }
    return raw;
}

std::vector<std::string> decode_text_candidates(std::string_view raw) {
    std::vector<std::string> texts;
    texts.reserve(6);
    texts.push_back(decode_utf8_lenient(raw));
    const bool utf8_bom = raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF";
    texts.push_back(decode_utf8_lenient(utf8_bom ? raw.substr(3) : raw));
    if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") {
        texts.push_back(decode_utf16_lenient(raw.substr(2), false));
    } else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") {
        texts.push_back(decode_utf16_lenient(raw.substr(2), true));
    } else {
        texts.push_back(decode_utf16_lenient(raw, true));
    }
    texts.push_back(decode_utf16_lenient(raw, true));
    texts.push_back(decode_utf16_lenient(raw, false));
    texts.push_back(decode_latin1(raw));
    return texts;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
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
                return out;
            }
            continue;
        }
        int v = base64_value(c);
        if (v < 0) {
            continue;
        }
        pads = 0;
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
    if (quad_pos != 0) {
        return std::nullopt;
    }
    return out;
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
    if (first < head.size() && head[first] == '<') {
        return std::string(raw);
    }
    if (ascii_lower_copy(raw.substr(0, SNIFF_WINDOW)).find("<svg") != std::string::npos) {
        return std::string(raw);
    }
    for (const std::string& text : decode_text_candidates(raw)) {
        const std::string lower = ascii_lower_copy(text);
        std::size_t marker = lower.find(DATA_URI_MARKER);
        if (marker != std::string::npos) {
            std::string_view rest = std::string_view(text).substr(marker + DATA_URI_MARKER.size());
            if (std::optional<std::string> decoded = decode_base64_lenient(strip_unicode_space(rest))) {
                return std::move(*decoded);
            }
        }
        std::size_t start = lower.find("<svg");
        std::size_t end = lower.rfind("</svg>");
        if (start != std::string::npos && end != std::string::npos && end > start) {
            return text.substr(start, end + 6 - start);
        }
    }
    throw ItemError("选中的文件扩展名是 SVG，但内容里没有 <svg> 标签。");
}

// ---- numbers and names ------------------------------------------------------------------------------------

std::vector<double> svg_numbers(std::string_view text) {
    std::vector<double> values;
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::string token;
    while (i < n) {
        std::size_t j = i;
        if (text[j] == '+' || text[j] == '-') {
            ++j;
        }
        std::size_t int_end = j;
        while (int_end < n && is_digit(text[int_end])) {
            ++int_end;
        }
        std::size_t end = 0;
        if (int_end < n && text[int_end] == '.' && int_end + 1 < n && is_digit(text[int_end + 1])) {
            end = int_end + 1;
            while (end < n && is_digit(text[end])) {
                ++end;
            }
        } else if (int_end > j) {
            end = int_end;
        } else {
            ++i; // nothing starts here
            continue;
        }
        if (end < n && (text[end] == 'e' || text[end] == 'E')) {
            std::size_t m = end + 1;
            if (m < n && (text[m] == '+' || text[m] == '-')) {
                ++m;
            }
            if (m < n && is_digit(text[m])) {
                while (m < n && is_digit(text[m])) {
                    ++m;
                }
                end = m;
            }
        }
        token.assign(text.substr(i, end - i));
        // Locale-independent; overflow gives ±infinity, underflow 0.
        values.push_back(g_ascii_strtod(token.c_str(), nullptr));
        i = end;
    }
    return values;
}

std::optional<double> parse_svg_length(std::optional<std::string_view> value) {
    if (!value) {
        return std::nullopt;
    }
    std::vector<double> numbers = svg_numbers(*value);
    if (numbers.empty()) {
        return std::nullopt;
    }
    return numbers.front();
}

std::string svg_local_name(std::string_view tag) {
    if (!tag.empty() && tag.front() == '{') {
        std::size_t close = tag.find('}');
        if (close != std::string_view::npos) {
            tag.remove_prefix(close + 1);
        }
    }
    std::size_t colon = tag.rfind(':');
    if (colon != std::string_view::npos) {
        tag.remove_prefix(colon + 1);
    }
    return std::string(tag);
}

std::optional<SvgBounds> svg_collect_bounds(std::string_view svg_bytes) {
    DocPtr doc = parse_svg_xml(svg_bytes, nullptr);
    if (!doc) {
        return std::nullopt;
    }
    return bounds_of(doc.get());
}

std::string format_viewbox_number(double value) {
    // to_chars is locale-independent and rounds the exact binary value, ties to even.
    std::array<char, 400> buffer{};
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 3);
    if (ec != std::errc()) {
        return "0.000";
    }
    return std::string(buffer.data(), end);
}

std::string repair_svg_viewbox_payload(std::string_view payload) {
    std::string message;
    DocPtr doc = parse_svg_xml(payload, &message);
    if (!doc) {
        throw ItemError("SVG XML 解析失败：" + message);
    }
    std::optional<SvgBounds> bounds = bounds_of(doc.get());
    if (!bounds) {
        throw ItemError("未能从 SVG 中推断出图形边界。");
    }
    const double width = bounds->max_x - bounds->min_x;
    const double height = bounds->max_y - bounds->min_y;
    const double margin_x = std::max(MIN_MARGIN, width * MARGIN_FRACTION);
    const double margin_y = std::max(MIN_MARGIN, height * MARGIN_FRACTION);
    const std::string view_box = format_viewbox_number(bounds->min_x - margin_x) + " " +
                                 format_viewbox_number(bounds->min_y - margin_y) + " " +
                                 format_viewbox_number(width + 2 * margin_x) + " " +
                                 format_viewbox_number(height + 2 * margin_y);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (xmlSetProp(root, BAD_CAST "viewBox", BAD_CAST view_box.c_str()) == nullptr) {
        throw ItemError("重写 SVG 失败：无法设置 viewBox");
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc.get(), &out, &size, "UTF-8");
    if (out == nullptr || size < 0) {
        const xmlError* error = xmlGetLastError();
        std::string why = error != nullptr && error->message != nullptr ? error->message : "无法写出文档";
        while (!why.empty() && is_ascii_space(why.back())) {
            why.pop_back();
        }
        xmlFree(out);
        throw ItemError("重写 SVG 失败：" + why);
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
    xmlFree(out);
    return result;
}

std::string repair_svg_viewbox_bytes(const std::string& path) {
    return repair_svg_viewbox_payload(extract_svg_bytes(read_file_bytes(path)));
}

} // namespace chenglan
