// The words of a failed item: one line, the library's own where it gave any, the warnings it printed
// where it gave none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chenglan {

// The most distinct library lines an item's message keeps; the rest are counted ("…（另有 N 条）").
inline constexpr std::size_t MAX_MESSAGE_LINES = 5;

// An item's message on one line: libvips' distinct lines joined with "；" (repeats dropped, at most
// MAX_MESSAGE_LINES), without the closing line in which a writer only reports that it gave up on its
// output (the cause is on the lines before it).
std::string item_message(std::string_view text);

// What failure_message() says when libvips failed without a message.
inline constexpr std::string_view GENERIC_FAILURE = "图像处理失败";

// A failure that the library gave no words for, explained by the warnings it printed on this thread.
std::string with_warnings(std::string message);

// True when a writer's complaint is about the metadata it was given (the file is then written without).
bool rejects_metadata(std::string_view message);

// "{n} MB", rounded up.
std::string mebibytes(std::uint64_t bytes);

} // namespace chenglan
