// The system's error numbers in the user's words: messages say "磁盘空间不足", not "No space left on
// device". Rare numbers keep the system's own text.
#pragma once

#include <string>
#include <system_error>

namespace chenglan {

// The Chinese text of an errno value; the system's text (strerror) for numbers a user hardly meets.
std::string system_error_text(int errno_value);
// The same for an error code from std::filesystem and friends: system and generic codes by their number,
// anything else by its own message.
std::string system_error_text(const std::error_code& ec);

} // namespace chenglan
