#pragma once

#include <string_view>

namespace plat {

// Writes all of text to fd, taking up again after an interrupted or short write. False when a
// write fails (a full disk, a reader that is gone): what is left of text is then lost.
bool WriteAll(int fd, std::string_view text);

} // namespace plat
