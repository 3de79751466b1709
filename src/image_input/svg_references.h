// The references within a drawing that librsvg gives up on, drawing nothing where they are used: a paint,
// mask, clip path, filter or marker that names no element of its kind, and resources that refer to
// themselves (a pattern painted with itself from within, paint servers whose href chains loop, a mask
// that masks itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// The first such reference of `document`, in document order, in Chinese ("fill 引用的 #p 不存在",
// "#p 通过自身的内容引用了自己（循环引用）"); nullopt when there is none, or when the document is not XML.
std::optional<std::string> svg_reference_problem(std::string_view document);

} // namespace chenglan
