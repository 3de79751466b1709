#include "image_input/svg_payload.h"

#include "base/fs_utils.h"
#include "base/job_types.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace chenglan {

namespace {

constexpr std::size_t HEAD_WINDOW = 512;
constexpr std::size_t SNIFF_WINDOW = 4096;
constexpr std::string_view DATA_URI_MARKER = "data:image/svg+xml;base64,";
constexpr double MARGIN_FRACTION = 0.03;
constexpr double MIN_MARGIN = 2.0;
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
        i = j;
    }
    return out;
}

std::string decode_utf16_lenient(std::string_view raw, bool little_endian, bool& clean) {
    clean = raw.size() % 2 == 0;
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
    out.reserve(raw.size() * 2);
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        clean = clean && (b < 0x80 || b > 0x9F);
        append_code_point(out, b);
    }
    return out;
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

std::optional<std::string> gunzip_all_members(std::string_view data, std::size_t limit) {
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
    int members = 0;
    while (true) {
        // One member; what it adds is taken back if it turns out damaged or cut short.
        const std::size_t kept = out.size();
        bool whole = false;
        while (true) {
            std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
            zs.avail_in = static_cast<uInt>(chunk);
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            const int ret = inflate(&zs, Z_NO_FLUSH);
            pos += chunk - zs.avail_in;
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
            if (out.size() > limit) {
                inflateEnd(&zs);
                throw ItemError("SVGZ 解压后超过上限 " + std::to_string(limit >> 20) +
                                " MB，疑似压缩炸弹，已停止解压。");
            }
            if (ret == Z_STREAM_END) {
                whole = true;
                break;
            }
            const bool progressed = zs.avail_out == 0 || chunk != zs.avail_in;
            if ((ret != Z_OK && ret != Z_BUF_ERROR) || !progressed) {
                break; // damaged or truncated
            }
        }
        if (!whole) {
            out.resize(kept);
            break;
        }
        ++members;
        while (pos < data.size() && data[pos] == '\0') {
            ++pos;
        }
        // Only another gzip member continues the stream; anything else after it is not part of the drawing,
        // as every gzip reader that renders SVGZ treats it.
        if (pos + 2 > data.size() || static_cast<unsigned char>(data[pos]) != 0x1F ||
            static_cast<unsigned char>(data[pos + 1]) != 0x8B) {
            break;
        }
        inflateReset(&zs);
    }
    inflateEnd(&zs);
    if (members == 0) {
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
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fs_path(path), ec);
    if (!ec && size > MAX_SVG_BYTES) {
        throw ItemError("SVG 文件过大：超过上限 " + std::to_string(MAX_SVG_BYTES >> 20) + " MB。");
    }
    std::string raw = read_file(path);
    if (ends_with_ci(path, ".svgz")) {
        if (std::optional<std::string> unpacked = gunzip_all_members(raw)) {
            return std::move(*unpacked);
        }
    }
    return raw;
}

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

namespace {

bool is_base64_char(char c) {
    return base64_value(static_cast<unsigned char>(c)) >= 0;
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
    const std::string lower = ascii_lower_copy(text);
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
    const bool looks_like_markup =
        (first < head.size() && head[first] == '<') ||
        ascii_lower_copy(raw.substr(0, SNIFF_WINDOW)).find("<svg") != std::string::npos;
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

// ---- checks before rendering ------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > SATURATED - b ? SATURATED : a + b;
}

// A name between "&" and ";" as the parser would take it (no white space or markup inside).
bool plausible_entity_name(std::string_view name) {
    return !name.empty() && name.size() <= 1024 &&
           name.find_first_of(" \t\r\n&<>\"'") == std::string_view::npos;
}

// What entities expand to, from their declared replacement texts (no entity is ever substituted here).
struct EntityMeter {
    xmlDoc* doc = nullptr;
    std::map<const xmlEntity*, std::uint64_t> sizes;
    std::set<const xmlEntity*> open;

    std::uint64_t size_of(xmlEntityPtr ent) {
        if (ent == nullptr) {
            return 0;
        }
        if (ent->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
            return 1;
        }
        if (ent->etype != XML_INTERNAL_GENERAL_ENTITY || ent->content == nullptr) {
            return 0; // external entities are never loaded
        }
        if (auto known = sizes.find(ent); known != sizes.end()) {
            return known->second;
        }
        if (open.count(ent) != 0 || open.size() > 64) {
            return SATURATED; // an entity that contains itself expands without end
        }
        open.insert(ent);
        const std::string_view content(reinterpret_cast<const char*>(ent->content));
        const std::uint64_t size = add_saturating(literal_size(content), references_size(content));
        open.erase(ent);
        sizes[ent] = size;
        return size;
    }

    // The bytes of a text outside its entity references.
    static std::uint64_t literal_size(std::string_view text) {
        std::uint64_t size = text.size();
        for_each_reference(text, [&size](std::string_view name) { size -= name.size() + 2; });
        return size;
    }

    // What the entity references in a text expand to.
    std::uint64_t references_size(std::string_view text) {
        std::uint64_t size = 0;
        for_each_reference(text, [&](std::string_view name) {
            if (name.front() == '#') {
                size = add_saturating(size, 4); // a character reference: one character
            } else {
                const std::string owned(name);
                size = add_saturating(size, size_of(xmlGetDocEntity(doc, BAD_CAST owned.c_str())));
            }
        });
        return size;
    }

    template <typename F> static void for_each_reference(std::string_view text, F&& on_name) {
        std::size_t i = 0;
        while ((i = text.find('&', i)) != std::string_view::npos) {
            const std::size_t semi = text.find(';', i + 1);
            if (semi == std::string_view::npos) {
                return;
            }
            const std::string_view name = text.substr(i + 1, semi - i - 1);
            if (plausible_entity_name(name)) {
                on_name(name);
                i = semi + 1;
            } else {
                ++i;
            }
        }
    }
};

struct EntityCount {
    EntityMeter meter;
    std::uint64_t total = 0;
    int document_depth = 0;

    // Counts only what the document itself references; the parser walks an entity's content again on
    // each reference, and what that content references is already in the entity's own size.
    bool in_document(xmlParserCtxtPtr ctxt) const { return ctxt->depth == document_depth; }
    void add(xmlParserCtxtPtr ctxt, std::uint64_t size) {
        total = add_saturating(total, size);
        if (total > MAX_ENTITY_EXPANSION) {
            xmlStopParser(ctxt); // the answer is known
        }
    }
};

EntityCount* count_of(void* ctx) {
    return static_cast<EntityCount*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void count_content_reference(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    EntityCount* count = count_of(ctx);
    if (count->in_document(ctxt)) {
        count->meter.doc = ctxt->myDoc;
        count->add(ctxt, count->meter.size_of(xmlGetDocEntity(ctxt->myDoc, name)));
    }
}

// Attribute values reach us with their entity references written out ("&name;"), as nothing is substituted.
void count_attribute_references(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int,
                                const xmlChar**, int nb_attributes, int, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    EntityCount* count = count_of(ctx);
    if (!count->in_document(ctxt)) {
        return;
    }
    count->meter.doc = ctxt->myDoc;
    for (int k = 0; k < nb_attributes; ++k) {
        const auto* value = reinterpret_cast<const char*>(attributes[5 * k + 3]);
        const auto* end = reinterpret_cast<const char*>(attributes[5 * k + 4]);
        if (value != nullptr && end != nullptr && end > value) {
            count->add(ctxt, count->meter.references_size(std::string_view(value, end - value)));
        }
    }
}

void ignore_structured_error(void*, xmlErrorPtr) {}

bool mentions_entities(std::string_view document) {
    using namespace std::string_view_literals;
    return document.find("ENTITY"sv) != std::string_view::npos ||
           document.find("E\0N\0T\0I\0T\0Y"sv) != std::string_view::npos ||
           document.find("E\0\0\0N\0\0\0T\0\0\0I"sv) != std::string_view::npos;
}

// The first number of a length and its unit, in pixels at 96 per inch; nullopt for a percentage, a
// missing number or a length that is not positive.
std::optional<double> length_in_pixels(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) {
        ++i;
    }
    std::size_t j = i;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
        ++j;
    }
    if (j >= text.size() || !(is_digit(text[j]) || text[j] == '.')) {
        return std::nullopt;
    }
    const std::string owned(text.substr(i));
    char* end = nullptr;
    const double value = g_ascii_strtod(owned.c_str(), &end);
    std::string unit = ascii_lower_copy(std::string_view(end));
    while (!unit.empty() && is_ascii_space(unit.back())) {
        unit.pop_back();
    }
    while (!unit.empty() && is_ascii_space(unit.front())) {
        unit.erase(unit.begin());
    }
    static const std::map<std::string, double, std::less<>> per_unit = {
        {"", 1},           {"px", 1},         {"in", 96}, {"cm", 96 / 2.54}, {"mm", 96 / 25.4},
        {"q", 96 / 101.6}, {"pt", 96.0 / 72}, {"pc", 16}, {"em", 16},        {"ex", 8},
    };
    if (unit == "%" || std::isnan(value) || value <= 0) {
        return std::nullopt;
    }
    auto factor = per_unit.find(unit);
    return value * (factor != per_unit.end() ? factor->second : 1.0);
}

std::optional<std::string> reader_attribute(xmlTextReaderPtr reader, const char* name) {
    xmlChar* value = xmlTextReaderGetAttribute(reader, BAD_CAST name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

std::string pixels_text(double value) {
    if (value <= 0) {
        return "?";
    }
    if (!std::isfinite(value)) {
        return "∞";
    }
    std::array<char, 64> buffer{};
    if (value >= 1e15) {
        g_ascii_formatd(buffer.data(), buffer.size(), "%.3g", value);
    } else {
        g_ascii_formatd(buffer.data(), buffer.size(), "%.0f", std::ceil(value));
    }
    return buffer.data();
}

// Lenient parse for reading what a document refers to: a renderer may take a document that is not quite
// well-formed, so what it would load must be found in one too.
DocPtr parse_recovering(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        return nullptr;
    }
    ctxt->sax->serror = ignore_structured_error;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER;
    DocPtr doc(
        xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    xmlFreeParserCtxt(ctxt);
    return doc;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A reference as a file name: white space and quotes trimmed, fragment and query dropped, percent-escapes
// decoded; empty for a reference within the document or a data: URL.
std::string reference_file(std::string_view ref) {
    while (!ref.empty() && (is_ascii_space(ref.front()) || ref.front() == '"' || ref.front() == '\'')) {
        ref.remove_prefix(1);
    }
    while (!ref.empty() && (is_ascii_space(ref.back()) || ref.back() == '"' || ref.back() == '\'')) {
        ref.remove_suffix(1);
    }
    if (ascii_lower_copy(ref.substr(0, 5)) == "data:") {
        return {};
    }
    ref = ref.substr(0, std::min(ref.find('#'), ref.find('?')));
    std::string out;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        if (ref[i] == '%' && i + 2 < ref.size() && hex_value(ref[i + 1]) >= 0 && hex_value(ref[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(ref[i + 1]) * 16 + hex_value(ref[i + 2]));
            i += 2;
        } else {
            out += ref[i];
        }
    }
    return out;
}

// url(…) and @import "…" in style text.
void style_references(std::string_view css, std::vector<std::string>& out) {
    const std::string lower = ascii_lower_copy(css);
    for (std::size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
        const std::size_t close = css.find(')', at + 4);
        if (close == std::string_view::npos) {
            break;
        }
        out.push_back(reference_file(css.substr(at + 4, close - at - 4)));
    }
    for (std::size_t at = lower.find("@import"); at != std::string::npos;
         at = lower.find("@import", at + 7)) {
        std::size_t open = css.find_first_of("\"'", at + 7);
        const std::size_t stop = css.find_first_of(";\n", at + 7);
        if (open == std::string_view::npos || open > stop) {
            continue; // the url(…) form is found above
        }
        const std::size_t close = css.find(css[open], open + 1);
        if (close != std::string_view::npos) {
            out.push_back(reference_file(css.substr(open + 1, close - open - 1)));
        }
    }
}

} // namespace

std::uint64_t svg_entity_expansion(std::string_view document) {
    if (!mentions_entities(document) || document.size() > static_cast<std::size_t>(INT_MAX)) {
        return 0;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(document.data(), static_cast<int>(document.size()));
    if (ctxt == nullptr) {
        return 0;
    }
    // The parser's own handlers keep the document type and its entity declarations; nothing else of the
    // document is built, so even a large one costs no tree.
    xmlSAXHandler* sax = ctxt->sax;
    sax->startElementNs = count_attribute_references;
    sax->endElementNs = nullptr;
    sax->startElement = nullptr;
    sax->endElement = nullptr;
    sax->characters = nullptr;
    sax->ignorableWhitespace = nullptr;
    sax->cdataBlock = nullptr;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    sax->reference = count_content_reference;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER);
    sax->serror = ignore_structured_error;
    EntityCount count;
    count.document_depth = ctxt->depth;
    ctxt->_private = &count;
    xmlParseDocument(ctxt);
    // The parser stops by itself on an entity that contains itself or grows without bound.
    const bool loop = ctxt->lastError.code == XML_ERR_ENTITY_LOOP;
    if (ctxt->myDoc != nullptr) {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return loop ? SATURATED : count.total;
}

std::optional<SvgDeclaredSize> svg_declared_size(std::string_view document) {
    if (document.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    xmlTextReaderPtr reader =
        xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader == nullptr) {
        return std::nullopt;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, ignore_structured_error, nullptr);
    std::optional<std::string> width_text;
    std::optional<std::string> height_text;
    std::optional<std::string> view_box;
    bool root = false;
    while (xmlTextReaderRead(reader) == 1) {
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT) {
            width_text = reader_attribute(reader, "width");
            height_text = reader_attribute(reader, "height");
            view_box = reader_attribute(reader, "viewBox");
            root = true;
            break;
        }
    }
    xmlFreeTextReader(reader);
    if (!root) {
        return std::nullopt;
    }
    const double width = width_text ? length_in_pixels(*width_text).value_or(0.0) : 0.0;
    const double height = height_text ? length_in_pixels(*height_text).value_or(0.0) : 0.0;
    double box_width = 0;
    double box_height = 0;
    if (view_box) {
        const std::vector<double> v = svg_numbers(*view_box);
        if (v.size() >= 4 && v[2] > 0 && v[3] > 0 && std::isfinite(v[2]) && std::isfinite(v[3])) {
            box_width = v[2];
            box_height = v[3];
        }
    }
    if (width <= 0 && height <= 0) {
        if (box_width <= 0) {
            return std::nullopt;
        }
        return SvgDeclaredSize{box_width, box_height};
    }
    // One side given: the other follows the viewBox's proportions; without a viewBox it stays unknown (0).
    if (height <= 0) {
        return SvgDeclaredSize{width, box_width > 0 ? width * box_height / box_width : 0.0};
    }
    if (width <= 0) {
        return SvgDeclaredSize{box_height > 0 ? height * box_width / box_height : 0.0, height};
    }
    return SvgDeclaredSize{width, height};
}

void check_svg_document(std::string_view document) {
    if (svg_entity_expansion(document) > MAX_ENTITY_EXPANSION) {
        throw ItemError("SVG 中的实体展开后超过上限 " + std::to_string(MAX_ENTITY_EXPANSION >> 20) +
                        " MB，疑似实体膨胀攻击，已拒绝处理。");
    }
    if (std::optional<SvgDeclaredSize> size = svg_declared_size(document)) {
        const std::string declared = pixels_text(size->width) + "×" + pixels_text(size->height);
        const bool beyond_side = !std::isfinite(size->width) || !std::isfinite(size->height) ||
                                 size->width > MAX_SVG_SIDE || size->height > MAX_SVG_SIDE;
        if (beyond_side && size->width * size->height <= MAX_SVG_PIXELS && size->width > 0 &&
            size->height > 0) {
            throw ItemError("SVG 声明的画布尺寸过大：" + declared + "，单边超过上限 " +
                            pixels_text(MAX_SVG_SIDE) + " 像素。");
        }
        if (beyond_side || size->width * size->height > MAX_SVG_PIXELS) {
            throw ItemError("SVG 声明的画布尺寸过大：" + declared + "，超过上限 " +
                            pixels_text(MAX_SVG_PIXELS) + " 像素。");
        }
    }
}

std::vector<std::string> svg_file_references(std::string_view document) {
    std::vector<std::string> found;
    DocPtr doc = parse_recovering(document);
    if (!doc) {
        return found;
    }
    std::vector<xmlNode*> pending{xmlDocGetRootElement(doc.get())};
    while (!pending.empty()) {
        xmlNode* el = pending.back();
        pending.pop_back();
        if (el == nullptr || el->type != XML_ELEMENT_NODE) {
            continue;
        }
        for (xmlAttr* attr = el->properties; attr != nullptr; attr = attr->next) {
            const std::string_view name(reinterpret_cast<const char*>(attr->name));
            if (name != "href" && name != "style") {
                continue;
            }
            std::string value;
            append_node_text(el->doc, attr->children, value, 0);
            if (name == "href") {
                found.push_back(reference_file(value));
            } else {
                style_references(value, found);
            }
        }
        if (std::string_view(reinterpret_cast<const char*>(el->name)) == "style") {
            xmlChar* css = xmlNodeGetContent(el);
            if (css != nullptr) {
                style_references(reinterpret_cast<const char*>(css), found);
                xmlFree(css);
            }
        }
        // Children pushed last to first, so that they come off the stack in document order.
        const std::size_t first_child = pending.size();
        for (xmlNode* child = el->children; child != nullptr; child = child->next) {
            pending.push_back(child);
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
    }
    std::vector<std::string> unique;
    for (std::string& ref : found) {
        if (!ref.empty() && std::find(unique.begin(), unique.end(), ref) == unique.end()) {
            unique.push_back(std::move(ref));
        }
    }
    return unique;
}

bool reference_stays_in_folder(std::string_view ref) {
    if (ref.empty() || ref.front() == '/' || ref.front() == '\\' || ref.front() == '~') {
        return false;
    }
    // A scheme ("file:", "http:") or a drive ("C:") before the first separator.
    const std::size_t colon = ref.find(':');
    if (colon != std::string_view::npos && colon < ref.find_first_of("/\\")) {
        return false;
    }
    std::size_t start = 0;
    while (start <= ref.size()) {
        const std::size_t end = std::min(ref.find_first_of("/\\", start), ref.size());
        if (ref.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace chenglan
