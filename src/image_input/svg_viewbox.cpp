/*
 * Measures the drawing in an SVG document and writes a viewBox that frames it. The bytes are
 * parsed into a libxml2 tree, a recursive walk hands its elements to collect_element, and the
 * points found there widen a single Extent shared by the whole walk. bounds_of turns that into
 * finite, non-empty bounds or nothing; the payload function then adds the margin, sets the
 * attribute on the root and serialises the tree. A parse failure, missing bounds or a failed write
 * leaves as ItemError.
 */
#include "image_input/svg_viewbox.h"

#include "base/job_types.h"
#include "base/text.h"
#include "image_input/svg_internal.h"
#include "image_input/svg_payload.h"
#include "image_input/svg_xml.h"
#include "image_input/svgz.h"

#include <libxml/entities.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace chenglan {

using svg_detail::DocPtr;

namespace {

// Per axis, the margin is 3 % of the extent but at least 2 units: a width of 200 gets 6, a width
// of 50 would get 1.5 and so gets 2.
constexpr double MARGIN_FRACTION = 0.03;
constexpr double MIN_MARGIN = 2.0;

// The extent of what a document draws.
struct SvgBounds {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;
};

// An attribute without a namespace, as text (entity references expanded within a budget).
std::optional<std::string> attribute(xmlNode* el, const char* name) {
    // An attribute that is present but empty gives an empty string, not nullopt. Prefixed
    // attributes carry a namespace and are passed over.
    for (xmlAttr* attr = el->properties; attr != nullptr; attr = attr->next) {
        if (attr->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(attr->name), name) == 0) {
            std::string text;
            svg_detail::append_node_text(el->doc, attr->children, text, 0);
            return text;
        }
    }
    return std::nullopt;
}

// A missing attribute and one without a number both count as 0. Units are not converted: "12px"
// reads as 12.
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

// Bounding box that grows point by point. It starts inverted, minimum at +infinity and maximum at
// -infinity, so the first point sets all four sides; they mean nothing until `any` is true.
struct Extent {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    bool any = false;

    void add(double x, double y) {
        // svg_numbers reads an oversized number as infinite, and one such coordinate would spoil
        // the whole box. The point is dropped even if its other coordinate is finite.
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
        // A last number without a partner is ignored: 5 values give 2 points. Comparing i + 1
        // rather than size() - 1 keeps an empty list from wrapping round.
        for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            add(values[i], values[i + 1]);
        }
    }
};

void collect_element(xmlNode* el, Extent& extent) {
    const std::string name = el->name != nullptr ? reinterpret_cast<const char*>(el->name) : "";
    // libxml2 keeps a declared prefix apart from the name, so svg:rect is matched as rect.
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
        // Both attributes may be lists. Pairing each x with each y reaches the same box as the
        // separate minima and maxima: x="10 20" y="5 7" spans 10 to 20 by 5 to 7.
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

// Entities that a walk enters, at most, and how deep they may nest: a drawing that gives its shapes
// through internal entities (as some editors write) is read as it is drawn, while one that nests entities
// to multiply itself cannot multiply the walk.
constexpr int ENTITY_VISIT_BUDGET = 10000;
constexpr int ENTITY_NESTING_LIMIT = 16;

// Document order over elements, entering references to internal entities defined in the document.
void walk_elements(xmlDoc* doc, xmlNode* el, Extent& extent, int depth, int& entity_visits) {
    for (; el != nullptr; el = el->next) {
        if (el->type == XML_ELEMENT_NODE) {
            collect_element(el, extent);
            walk_elements(doc, el->children, extent, depth, entity_visits);
        } else if (el->type == XML_ENTITY_REF_NODE && depth < ENTITY_NESTING_LIMIT &&
                   entity_visits < ENTITY_VISIT_BUDGET) {
            xmlEntityPtr entity = xmlGetDocEntity(doc, el->name);
            if (entity != nullptr && entity->etype == XML_INTERNAL_GENERAL_ENTITY &&
                entity->children != nullptr) {
                // The counter is shared by reference across the walk. The depth limit alone would
                // not do: ten references on each of 16 levels could make 10^16 visits.
                ++entity_visits;
                walk_elements(doc, entity->children, extent, depth + 1, entity_visits);
            }
        }
    }
}

// The extent of what the document draws, from the coordinates written on its elements; nullopt when it
// spans no area.
std::optional<SvgBounds> bounds_of(xmlDoc* doc) {
    Extent extent;
    int entity_visits = 0;
    walk_elements(doc, xmlDocGetRootElement(doc), extent, 0, entity_visits);
    if (!extent.any) {
        return std::nullopt;
    }
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    // An extent too wide for a double would give an infinite viewBox: no usable bounds either.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
        // Reached by a lone horizontal line, whose height is 0, and by ends such as -1e308 and
        // 1e308, whose distance overflows.
        return std::nullopt;
    }
    return SvgBounds{extent.min_x, extent.min_y, extent.max_x, extent.max_y};
}

} // namespace

std::string format_viewbox_number(double value) {
    // to_chars is locale-independent and rounds the exact binary value, ties to even.
    std::array<char, 400> buffer{};
    // 400 characters hold the longest finite double: a sign, 309 digits, the point and 3 decimals
    // make 314. 0.0625 is an exact tie and becomes 0.062.
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 3);
    if (ec != std::errc()) {
        return "0.000";
    }
    return std::string(buffer.data(), end);
}

std::string repair_svg_viewbox_payload(std::string_view payload) {
    std::string message;
    DocPtr doc = svg_detail::parse_svg_xml(payload, &message);
    if (!doc) {
        throw ItemError("SVG XML 解析失败：" + message);
    }
    std::optional<SvgBounds> bounds = bounds_of(doc.get());
    if (!bounds) {
        throw ItemError("未能从 SVG 中推断出图形边界。");
    }
    const double width = bounds->max_x - bounds->min_x;
    const double height = bounds->max_y - bounds->min_y;
    // For an extent of 0 to 100 by 0 to 40 the margins are 3 and 2 (1.2 is below the minimum),
    // which gives "-3.000 -2.000 106.000 44.000". The origin moves by one margin, the size grows
    // by two.
    const double margin_x = std::max(MIN_MARGIN, width * MARGIN_FRACTION);
    const double margin_y = std::max(MIN_MARGIN, height * MARGIN_FRACTION);
    const std::string view_box = format_viewbox_number(bounds->min_x - margin_x) + " " +
                                 format_viewbox_number(bounds->min_y - margin_y) + " " +
                                 format_viewbox_number(width + 2 * margin_x) + " " +
                                 format_viewbox_number(height + 2 * margin_y);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // parse_svg_xml has made sure that there is a root. xmlSetProp replaces an existing viewBox or
    // adds one.
    if (xmlSetProp(root, BAD_CAST "viewBox", BAD_CAST view_box.c_str()) == nullptr) {
        throw ItemError("重写 SVG 失败：无法设置 viewBox");
    }
    xmlChar* out = nullptr;
    int size = 0;
    // libxml2 allocates the buffer, which has to go back through xmlFree on both ways out.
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
