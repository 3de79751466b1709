// ViewBox repair over any document: a repair that succeeds frames a finite area, and the document it
// yields can be repaired again to the same frame.
#include "base/job_types.h"
#include "image_input/svg_viewbox.h"
#include "image_input/svg_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The viewBox of the root element of a repaired document; empty when it has none.
std::string view_box_of(const std::string& xml) {
    std::string value;
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (xmlChar* text = root != nullptr ? xmlGetProp(root, BAD_CAST "viewBox") : nullptr) {
        value = reinterpret_cast<const char*>(text);
        xmlFree(text);
    }
    xmlFreeDoc(doc);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view svg(reinterpret_cast<const char*>(data), size);
    std::string fixed;
    try {
        fixed = chenglan::repair_svg_viewbox_payload(svg);
    } catch (const chenglan::ItemError&) {
        return 0;
    }
    const std::string frame = view_box_of(fixed);
    const std::vector<double> v = chenglan::svg_numbers(frame);
    if (v.size() != 4 || !std::isfinite(v[0]) || !std::isfinite(v[1]) || !(v[2] > 0) || !(v[3] > 0) ||
        !std::isfinite(v[2]) || !std::isfinite(v[3])) {
        std::abort();
    }
    try {
        if (view_box_of(chenglan::repair_svg_viewbox_payload(fixed)) != frame) {
            std::abort();
        }
    } catch (const chenglan::ItemError&) {
        std::abort();
    }
    return 0;
}
