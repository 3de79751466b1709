/*
 * Parses SVG text with libxml2 and reads numbers, attribute text and file references out of it.
 * parse_svg_xml accepts well-formed documents alone and reports the first error, while
 * parse_recovering takes what can be saved of a damaged one and feeds svg_file_references. Neither
 * parse replaces entity references, so they stay in the tree as nodes and append_node_text expands
 * them within limits. reference_stays_in_folder judges a name as it stands, without decoding, so
 * it suits the already decoded names that svg_file_references returns.
 */
#include "image_input/svg_xml.h"

#include "base/text.h"
#include "image_input/svg_internal.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace chenglan {

using svg_detail::DocPtr;

namespace {

// Budget for expanding entity references in attribute values (which the parser leaves unexpanded).
constexpr std::size_t ENTITY_TEXT_BUDGET = std::size_t{1} << 20;
constexpr int ENTITY_DEPTH_LIMIT = 16;

// Filled by on_parse_error through the parser context's _private pointer. The first error is kept
// because later ones are often its consequences.
struct ParseErrors {
    std::string first;
};

// The parser's commonest complaints in words a user reads; the parser's own text follows them.
std::string_view error_words(int code) {
    switch (code) {
    case XML_ERR_DOCUMENT_EMPTY:
        return "文档为空";
    case XML_ERR_DOCUMENT_END:
        return "根元素结束后还有多余内容";
    case XML_ERR_INVALID_CHAR:
    case XML_ERR_INVALID_ENCODING:
        return "含有无效字符";
    case XML_ERR_UNDECLARED_ENTITY:
        return "使用了未声明的实体";
    case XML_ERR_LT_IN_ATTRIBUTE:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
        return "属性写法有误";
    case XML_ERR_ATTRIBUTE_REDEFINED:
        return "同一属性出现了两次";
    case XML_ERR_GT_REQUIRED:
    case XML_ERR_NAME_REQUIRED:
        return "标签写法有误";
    case XML_ERR_TAG_NAME_MISMATCH:
        return "开始标签与结束标签不匹配";
    case XML_ERR_TAG_NOT_FINISHED:
        return "标签没有结束，文件可能被截断";
    case XML_NS_ERR_UNDEFINED_NAMESPACE:
        return "使用了未声明的命名空间前缀";
    default:
        return "XML 格式错误";
    }
}

// libxml2 passes the parser context as user data. Warnings rank below XML_ERR_ERROR and are
// ignored, so they cannot take the place of the first real error.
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
        errors->first = "第 " + std::to_string(error->line) + " 行，" +
                        std::string(error_words(error->code)) + "（" + text + "）";
    }
}

// A reference as a file name: white space and quotes trimmed, fragment and query dropped, percent-escapes
// decoded; empty for a reference within the document or a data: URL.
std::string reference_file(std::string_view ref) {
    // Quotes go as well because url('a.svg') arrives here with its quotes. " 'my%20icon.svg#top' "
    // ends up as my icon.svg.
    while (!ref.empty() && (is_ascii_space(ref.front()) || ref.front() == '"' || ref.front() == '\'')) {
        ref.remove_prefix(1);
    }
    while (!ref.empty() && (is_ascii_space(ref.back()) || ref.back() == '"' || ref.back() == '\'')) {
        ref.remove_suffix(1);
    }
    if (ascii_lower(ref.substr(0, 5)) == "data:") {
        return {};
    }
    // A mark that is absent gives npos, the largest value, so the minimum picks the one that comes
    // first, and npos keeps the whole name. Cutting has to precede decoding: a%23b.svg#x is the
    // file a#b.svg.
    ref = ref.substr(0, std::min(ref.find('#'), ref.find('?')));
    std::string out;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        if (ref[i] == '%' && i + 2 < ref.size() && hex_digit_value(ref[i + 1]) >= 0 &&
            hex_digit_value(ref[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(ref[i + 1]) * 16 + hex_digit_value(ref[i + 2]));
            i += 2;
        } else {
            out += ref[i];
        }
    }
    return out;
}

// url(…) and @import "…" in style text.
void style_references(std::string_view css, std::vector<std::string>& out) {
    // Searching is done in the lower-case copy and cutting in the original at the same offsets,
    // which keeps the case of file names.
    const std::string lower = ascii_lower(css);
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
        // Without a terminator `stop` is npos and the quote is accepted. @import url("a.css")
        // passes this test too and is found by both loops; svg_file_references removes the
        // duplicate.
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

namespace svg_detail {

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
    // Has to be in place before parsing starts. `errors` lives on this stack frame, and the
    // context is freed before it goes.
    ctxt->_private = &errors;
    ctxt->sax->serror = on_parse_error;
    // NONET keeps the parser off the network. Without XML_PARSE_NOENT entity references remain
    // nodes, so their expansion is bounded by the walks over the tree rather than by the parser.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    DocPtr doc(
        xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    // An undeclared namespace prefix clears nsWellFormed but leaves wellFormed set, and libxml2
    // still returns a tree, so both flags are checked.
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

void append_node_text(xmlDoc* doc, xmlNode* node, std::string& out, int depth) {
    for (; node != nullptr && out.size() < ENTITY_TEXT_BUDGET; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr) {
            out += reinterpret_cast<const char*>(node->content);
        } else if (node->type == XML_ENTITY_REF_NODE && depth < ENTITY_DEPTH_LIMIT) {
            xmlEntityPtr ent = xmlGetDocEntity(doc, node->name);
            // -1 is a marker, not a node address, and must not be followed. Entities without
            // children add nothing.
            if (ent != nullptr && ent->children != nullptr &&
                ent->children != reinterpret_cast<xmlNodePtr>(static_cast<intptr_t>(-1))) {
                append_node_text(doc, ent->children, out, depth + 1);
            }
        }
    }
    // The loop tests the size before each node, so the last piece can overshoot the budget; it is
    // cut back here.
    if (out.size() > ENTITY_TEXT_BUDGET) {
        out.resize(ENTITY_TEXT_BUDGET);
    }
}

void ignore_structured_error(void*, xmlErrorPtr) {}

} // namespace svg_detail

// A hand-written scan in which numbers need no separator: "M10-5.5.5e1" gives 10, -5.5 and 5,
// because a sign or a second point starts a new number.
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
        while (int_end < n && is_ascii_digit(text[int_end])) {
            ++int_end;
        }
        std::size_t end = 0;
        if (int_end < n && text[int_end] == '.' && int_end + 1 < n && is_ascii_digit(text[int_end + 1])) {
            end = int_end + 1;
            while (end < n && is_ascii_digit(text[end])) {
                ++end;
            }
        } else if (int_end > j) {
            end = int_end;
        } else {
            ++i; // nothing starts here
            continue;
        }
        // An exponent counts if at least one digit follows; "2em" reads as 2 and the letters are
        // skipped.
        if (end < n && (text[end] == 'e' || text[end] == 'E')) {
            std::size_t m = end + 1;
            if (m < n && (text[m] == '+' || text[m] == '-')) {
                ++m;
            }
            if (m < n && is_ascii_digit(text[m])) {
                while (m < n && is_ascii_digit(text[m])) {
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

std::vector<std::string> svg_file_references(std::string_view document) {
    std::vector<std::string> found;
    DocPtr doc = svg_detail::parse_recovering(document);
    if (!doc) {
        return found;
    }
    // An explicit stack instead of recursion keeps deep nesting off the call stack. A missing root
    // goes in as null and is dropped by the test below.
    std::vector<xmlNode*> pending{xmlDocGetRootElement(doc.get())};
    while (!pending.empty()) {
        xmlNode* el = pending.back();
        pending.pop_back();
        if (el == nullptr || el->type != XML_ELEMENT_NODE) {
            continue;
        }
        for (xmlAttr* attr = el->properties; attr != nullptr; attr = attr->next) {
            // libxml2 holds a declared prefix apart from the name, so xlink:href arrives as href.
            const std::string_view name(reinterpret_cast<const char*>(attr->name));
            if (name != "href" && name != "style") {
                continue;
            }
            std::string value;
            svg_detail::append_node_text(el->doc, attr->children, value, 0);
            if (name == "href") {
                found.push_back(reference_file(value));
            } else {
                style_references(value, found);
            }
        }
        if (std::string_view(reinterpret_cast<const char*>(el->name)) == "style") {
            // xmlNodeGetContent also takes in CDATA sections, which append_node_text passes over.
            // The string is a copy that must be freed with xmlFree.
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
    // Empty names, left by "#id" and data: references, drop out here, and a repeated name keeps
    // its first place.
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
    // Without a separator find_first_of gives npos, so "C:a.png" is refused; in "img/a:b.png" the
    // colon at 5 comes after the slash at 3 and is allowed.
    if (colon != std::string_view::npos && colon < ref.find_first_of("/\\")) {
        return false;
    }
    std::size_t start = 0;
    // Steps are compared whole, so "a..b" passes. "img/../a.png" is refused although it would end
    // up in the folder again. With <= a path ending in a separator runs one last, empty step.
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
