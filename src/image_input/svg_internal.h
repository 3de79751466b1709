// What the pieces of the SVG path share and nothing else needs: parsed documents, the text of their nodes,
// the base64 alphabet.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <string>
#include <string_view>

namespace chenglan::svg_detail {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Namespace-aware parse with no network, no external entities and no entity substitution; the parser's
// amplification limits stay on. A document with a namespace error (an undeclared prefix) fails too; then
// `message` (when given) receives the parser's first error and its line.
DocPtr parse_svg_xml(std::string_view bytes, std::string* message);

// Lenient parse for reading what a document refers to: a renderer may take a document that is not quite
// well-formed, so what it would load must be found in one too.
DocPtr parse_recovering(std::string_view bytes);

// The text of `node` and its siblings, entity references expanded within a fixed budget and depth.
void append_node_text(xmlDoc* doc, xmlNode* node, std::string& out, int depth);

// A structured error handler that drops what the parser reports.
void ignore_structured_error(void*, xmlErrorPtr);

// The value of a base64 character; -1 outside the alphabet.
int base64_value(unsigned char c);

} // namespace chenglan::svg_detail
