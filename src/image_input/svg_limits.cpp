#include "image_input/svg_limits.h"

#include "base/job_types.h"
#include "base/text.h"
#include "image_input/svg_internal.h"
#include "image_input/svg_xml.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace chenglan {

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

bool mentions_entities(std::string_view document) {
    using namespace std::string_view_literals;
    return document.find("ENTITY"sv) != std::string_view::npos ||
           document.find("E\0N\0T\0I\0T\0Y"sv) != std::string_view::npos ||
           document.find("E\0\0\0N\0\0\0T\0\0\0I"sv) != std::string_view::npos;
}

// The first number of a length and its unit, in pixels at `ppi` per inch; nullopt for a percentage, a
// missing number or a length that is not positive.
std::optional<double> length_in_pixels(std::string_view text, double ppi, double per_point) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) {
        ++i;
    }
    std::size_t j = i;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
        ++j;
    }
    if (j >= text.size() || !(is_ascii_digit(text[j]) || text[j] == '.')) {
        return std::nullopt;
    }
    const std::string owned(text.substr(i));
    char* end = nullptr;
    const double value = g_ascii_strtod(owned.c_str(), &end);
    std::string unit = ascii_lower(std::string_view(end));
    while (!unit.empty() && is_ascii_space(unit.back())) {
        unit.pop_back();
    }
    while (!unit.empty() && is_ascii_space(unit.front())) {
        unit.erase(unit.begin());
    }
    const std::map<std::string, double, std::less<>> per_unit = {
        {"", 1},
        {"px", 1},
        {"in", ppi},
        {"cm", ppi / 2.54},
        {"mm", ppi / 25.4},
        {"q", ppi / 101.6},
        {"pt", per_point > 0 ? per_point : ppi / 72},
        {"pc", ppi / 6},
        {"em", 16},
        {"ex", 8},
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
    sax->serror = svg_detail::ignore_structured_error;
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

std::optional<SvgDeclaredSize> svg_declared_size(std::string_view document, double pixels_per_inch,
                                                 double pixels_per_point) {
    if (document.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    xmlTextReaderPtr reader =
        xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader == nullptr) {
        return std::nullopt;
    }
    xmlTextReaderSetStructuredErrorHandler(reader, svg_detail::ignore_structured_error, nullptr);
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
    const double width =
        width_text ? length_in_pixels(*width_text, pixels_per_inch, pixels_per_point).value_or(0.0) : 0.0;
    const double height =
        height_text ? length_in_pixels(*height_text, pixels_per_inch, pixels_per_point).value_or(0.0) : 0.0;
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

std::uint64_t svg_element_count(std::string_view document, std::uint64_t stop_after) {
    std::uint64_t count = 0;
    std::size_t at = 0;
    while (count <= stop_after && (at = document.find('<', at)) != std::string_view::npos) {
        std::string_view rest = document.substr(at + 1);
        std::string_view close;
        if (rest.starts_with("!--")) {
            close = "-->";
        } else if (rest.starts_with("![CDATA[")) {
            close = "]]>";
        } else if (rest.starts_with("?")) {
            close = "?>";
        }
        if (!close.empty()) {
            const std::size_t end = document.find(close, at + 1);
            if (end == std::string_view::npos) {
                break;
            }
            at = end + close.size();
            continue;
        }
        // A start tag begins with a name: a letter, "_", ":" or any character beyond ASCII.
        const unsigned char c = rest.empty() ? 0 : static_cast<unsigned char>(rest.front());
        if (std::isalpha(c) || c == '_' || c == ':' || c >= 0x80) {
            ++count;
        }
        ++at;
    }
    return count;
}

void check_svg_document(std::string_view document) {
    if (svg_element_count(document, MAX_SVG_ELEMENTS) > MAX_SVG_ELEMENTS) {
        throw ItemError("SVG 中的元素超过上限 " + std::to_string(MAX_SVG_ELEMENTS) +
                        " 个，不像是真实的图形，已拒绝处理。");
    }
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

} // namespace chenglan
