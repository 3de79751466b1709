#include "image_input/svg_references.h"

#include "base/text.h"
#include "image_input/svg_internal.h"
#include "image_input/svg_xml.h"

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace chenglan {

namespace {

// Elements and references followed at most: a hostile drawing cannot make the look slow.
constexpr std::size_t VISIT_BUDGET = 4'000'000;

constexpr std::string_view XLINK_NS = "http://www.w3.org/1999/xlink";

struct Property {
    std::string_view name;
    std::array<std::string_view, 3> kinds; // the elements it may name
    std::string_view kind_words;           // what they are called in a message
    bool paint;                            // fill and stroke may give a colour to use instead
};

constexpr Property PROPERTIES[] = {
    {"fill", {"linearGradient", "radialGradient", "pattern"}, "渐变或图案", true},
    {"stroke", {"linearGradient", "radialGradient", "pattern"}, "渐变或图案", true},
    {"mask", {"mask"}, "蒙版", false},
    {"clip-path", {"clipPath"}, "剪切路径", false},
    {"filter", {"filter"}, "滤镜", false},
    {"marker-start", {"marker"}, "标记", false},
    {"marker-mid", {"marker"}, "标记", false},
    {"marker-end", {"marker"}, "标记", false},
    {"marker", {"marker"}, "标记", false},
};

// The elements that others use by reference and whose own references can loop back to them.
constexpr std::string_view RESOURCES[] = {"linearGradient", "radialGradient", "pattern", "mask",
                                          "clipPath",       "marker",         "filter"};

std::string_view name_of(const xmlNode* el) {
    return el->name != nullptr ? reinterpret_cast<const char*>(el->name) : "";
}

bool is_resource(const xmlNode* el) {
    return std::find(std::begin(RESOURCES), std::end(RESOURCES), name_of(el)) != std::end(RESOURCES);
}

std::optional<std::string> text_of(xmlChar* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

std::optional<std::string> attribute(xmlNode* el, std::string_view name) {
    return text_of(xmlGetNoNsProp(el, BAD_CAST std::string(name).c_str()));
}

// "#id" of an href (xlink's or SVG 2's); empty for anything else.
std::string local_href(xmlNode* el) {
    std::optional<std::string> href = text_of(xmlGetNsProp(el, BAD_CAST "href", BAD_CAST XLINK_NS.data()));
    if (!href) {
        href = attribute(el, "href");
    }
    const std::string_view value = href ? trim_blanks(*href) : std::string_view{};
    return value.starts_with('#') ? std::string(value.substr(1)) : std::string();
}

struct UrlReference {
    std::string id;
    bool fallback = false; // a colour follows, used when the reference fails
};

// url(#id) in a property value; nullopt for anything else (a colour, none, another file's element).
std::optional<UrlReference> local_url(std::string_view value) {
    value = trim_blanks(value);
    if (ascii_lower(value.substr(0, 4)) != "url(") {
        return std::nullopt;
    }
    const std::size_t close = value.find(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view inner = trim_blanks(value.substr(4, close - 4));
    if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') &&
        inner.back() == inner.front()) {
        inner = trim_blanks(inner.substr(1, inner.size() - 2));
    }
    if (!inner.starts_with('#') || inner.size() < 2) {
        return std::nullopt;
    }
    return UrlReference{std::string(inner.substr(1)), !trim_blanks(value.substr(close + 1)).empty()};
}

// The value an element gives a property: its attribute, overridden by a declaration in its style attribute.
std::optional<std::string> property_value(xmlNode* el, std::string_view property) {
    std::optional<std::string> value = attribute(el, property);
    if (std::optional<std::string> style = attribute(el, "style")) {
        std::string_view rest = *style;
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            const std::string_view declaration = rest.substr(0, end);
            const std::size_t colon = declaration.find(':');
            if (colon != std::string_view::npos &&
                ascii_lower(trim_blanks(declaration.substr(0, colon))) == property) {
                value = std::string(trim_blanks(declaration.substr(colon + 1)));
            }
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
    }
    return value;
}

template <typename Visit> void for_each_element(xmlNode* node, std::size_t& visits, const Visit& visit) {
    for (; node != nullptr && visits < VISIT_BUDGET; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            ++visits;
            visit(node);
            for_each_element(node->children, visits, visit);
        }
    }
}

class References {
public:
    explicit References(xmlDoc* doc) : root_(xmlDocGetRootElement(doc)) {
        for_each_element(root_, visits_, [this](xmlNode* el) {
            if (std::optional<std::string> id = attribute(el, "id")) {
                ids_.emplace(*id, el); // the first element of an id is the one it names
            }
        });
    }

    bool exhausted() const { return visits_ >= VISIT_BUDGET; }

    // A property that names no element of its kind.
    std::optional<std::string> dangling() {
        std::optional<std::string> found;
        for_each_element(root_, visits_, [&](xmlNode* el) {
            for (const Property& property : PROPERTIES) {
                if (found) {
                    return;
                }
                std::optional<std::string> value = property_value(el, property.name);
                std::optional<UrlReference> url = value ? local_url(*value) : std::nullopt;
                if (!url || (property.paint && url->fallback)) {
                    continue;
                }
                const auto target = ids_.find(url->id);
                if (target == ids_.end()) {
                    found = std::string(property.name) + " 引用的 #" + url->id + " 不存在";
                } else if (std::find(property.kinds.begin(), property.kinds.end(), name_of(target->second)) ==
                           property.kinds.end()) {
                    found = std::string(property.name) + " 引用的 #" + url->id + " 不是" +
                            std::string(property.kind_words);
                }
            }
        });
        return found;
    }

    // A resource that reaches itself again through what it refers to.
    std::optional<std::string> cycle() {
        std::vector<xmlNode*> resources;
        for_each_element(root_, visits_, [&resources](xmlNode* el) {
            if (is_resource(el) && attribute(el, "id")) {
                resources.push_back(el);
            }
        });
        for (xmlNode* resource : resources) {
            std::vector<xmlNode*> path;
            if (std::optional<std::string> loop = reaches(resource, path)) {
                return loop;
            }
        }
        return std::nullopt;
    }

private:
    // The resources that `resource` refers to: the one its href extends, and those named by its content
    // (through the elements it uses too).
    std::vector<xmlNode*> used_by(xmlNode* resource) {
        if (auto known = uses_.find(resource); known != uses_.end()) {
            return known->second;
        }
        std::vector<xmlNode*> used;
        auto add = [&used](xmlNode* target) {
            if (std::find(used.begin(), used.end(), target) == used.end()) {
                used.push_back(target);
            }
        };
        if (const std::string href = local_href(resource); !href.empty()) {
            if (auto target = ids_.find(href); target != ids_.end() && is_resource(target->second)) {
                add(target->second);
            }
        }
        std::set<xmlNode*> entered;
        std::function<void(xmlNode*)> content = [&](xmlNode* first) {
            for_each_element(first, visits_, [&](xmlNode* el) {
                for (const Property& property : PROPERTIES) {
                    std::optional<std::string> value = property_value(el, property.name);
                    std::optional<UrlReference> url = value ? local_url(*value) : std::nullopt;
                    if (auto target = url ? ids_.find(url->id) : ids_.end();
                        target != ids_.end() && is_resource(target->second)) {
                        add(target->second);
                    }
                }
                const std::string_view name = name_of(el);
                if (name == "use" || name == "feImage") {
                    auto target = ids_.find(local_href(el));
                    if (target != ids_.end() && is_resource(target->second)) {
                        add(target->second);
                    } else if (target != ids_.end() && entered.insert(target->second).second) {
                        // What is used draws as if it stood here, the element itself included.
                        xmlNode* used_element = target->second;
                        xmlNode* next = used_element->next;
                        used_element->next = nullptr;
                        content(used_element);
                        used_element->next = next;
                    }
                }
            });
        };
        content(resource->children);
        uses_[resource] = used;
        return used;
    }

    std::optional<std::string> reaches(xmlNode* resource, std::vector<xmlNode*>& path) {
        if (exhausted()) {
            return std::nullopt;
        }
        if (auto at = std::find(path.begin(), path.end(), resource); at != path.end()) {
            std::string text = "引用构成循环：";
            for (auto it = at; it != path.end(); ++it) {
                text += "#" + attribute(*it, "id").value_or("") + " → ";
            }
            return text + "#" + attribute(resource, "id").value_or("");
        }
        if (done_.count(resource) != 0) {
            return std::nullopt;
        }
        path.push_back(resource);
        for (xmlNode* used : used_by(resource)) {
            if (std::optional<std::string> loop = reaches(used, path)) {
                return loop;
            }
        }
        path.pop_back();
        done_.insert(resource);
        return std::nullopt;
    }

    xmlNode* root_;
    std::size_t visits_ = 0;
    std::map<std::string, xmlNode*, std::less<>> ids_;
    std::map<xmlNode*, std::vector<xmlNode*>> uses_;
    std::set<xmlNode*> done_;
};

} // namespace

std::optional<std::string> svg_reference_problem(std::string_view document) {
    svg_detail::DocPtr doc = svg_detail::parse_svg_xml(document, nullptr);
    if (!doc) {
        return std::nullopt;
    }
    References references(doc.get());
    if (std::optional<std::string> dangling = references.dangling()) {
        return dangling;
    }
    std::optional<std::string> loop = references.cycle();
    return references.exhausted() ? std::nullopt : loop;
}

} // namespace chenglan
