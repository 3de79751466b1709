// The words of a failed item: one line, the program's Chinese words for what went wrong first, the
// library's own lines after them, the lines that say why before the warnings it printed on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chenglan {

// The most distinct library lines an item's message keeps; the rest are counted ("…（另有 N 条）").
inline constexpr std::size_t MAX_MESSAGE_LINES = 5;

// True for a library line known to be a warning: it tells of something the decoder passed over (a tag it
// ignored, an unsorted directory), not of why a file cannot be read.
bool is_known_warning(std::string_view line);

// An item's message on one line: libvips' distinct lines joined with "；" (repeats dropped), the lines that
// are not known warnings first, at most MAX_MESSAGE_LINES, without the closing line in which a writer only
// reports that it gave up on its output (the cause is on the lines before it).
std::string item_message(std::string_view text);

// What failure_message() says when libvips failed without a message.
inline constexpr std::string_view GENERIC_FAILURE = "图像处理失败";

// The message of a failed conversion. A text in the program's own words stays as it is (on one line).
// A library's text comes after the program's Chinese words for what went wrong, and the warnings the
// library printed on this thread are ranked after its errors, within the same cap.
std::string failure_text(std::string_view text);

// True when a writer's complaint is about the metadata it was given (the file is then written without).
bool rejects_metadata(std::string_view message);

// "{n} MB", rounded up.
std::string mebibytes(std::uint64_t bytes);

} // namespace chenglan
