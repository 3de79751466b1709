// The limits of one drawing, and the checks made before any renderer sees a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace chenglan {

// The most text one drawing may hold: an SVG file, or what an SVGZ file inflates to. Real drawings stay far
// below it; a document beyond it would hold hundreds of megabytes in every renderer's tree.
inline constexpr std::size_t MAX_SVG_BYTES = std::size_t{64} << 20;
// The most text that entity references in one document may expand to. Real drawings use entities for a
// few namespace names; a document that multiplies a large entity would make every renderer lay out (or
// hold) gigabytes.
inline constexpr std::uint64_t MAX_ENTITY_EXPANSION = std::uint64_t{4} << 20;
// The most pixels a drawing may declare (width × height at 96 pixels per inch, the most any renderer uses).
inline constexpr double MAX_SVG_PIXELS = double(1LL << 28);
// The longest side a drawing may declare, in pixels: the image library cannot describe a longer one.
inline constexpr double MAX_SVG_SIDE = 10'000'000;

// The most elements a drawing may hold: the in-process rasteriser refuses more, and a document with
// millions of elements keeps an outside program busy for minutes.
inline constexpr std::uint64_t MAX_SVG_ELEMENTS = 1'000'000;

// How many start tags `document` holds (comments, CDATA sections and processing instructions skipped),
// counting no further than just past `stop_after`.
std::uint64_t svg_element_count(std::string_view document, std::uint64_t stop_after);

// How many bytes the entity references of `document` expand to (saturating; a reference loop counts as
// without end). Encodings are detected as the renderers' XML parser detects them. 0 when the document
// declares no entity.
std::uint64_t svg_entity_expansion(std::string_view document);

// The resolution at which every renderer draws physical units (in, cm, mm, pt, pc).
inline constexpr double SVG_PIXELS_PER_INCH = 96;

// The canvas size that `document` declares, in pixels at `pixels_per_inch` (a point counting
// `pixels_per_point`, when given, rather than a 72nd of an inch): width and height of its first element, a
// side given in percent or missing taken from the viewBox. nullopt when it declares no size.
struct SvgDeclaredSize {
    double width = 0;
    double height = 0;
};
std::optional<SvgDeclaredSize> svg_declared_size(std::string_view document,
                                                 double pixels_per_inch = SVG_PIXELS_PER_INCH,
                                                 double pixels_per_point = 0);

// Refuses a document that no renderer should be given: more than MAX_SVG_ELEMENTS elements, entity references
// expanding past MAX_ENTITY_EXPANSION, or a declared canvas beyond MAX_SVG_PIXELS or MAX_SVG_SIDE. Throws
// ItemError with the reason; a document that is not XML passes (the renderers judge it).
void check_svg_document(std::string_view document);

} // namespace chenglan
