#pragma once

#include <string_view>

namespace svc {

// The hub's status page for a browser, built into the program: the page itself at "/", its
// script at "/status.js" and its style at "/status.css". The page runs no inline script or
// style, so the policy below (sent with every answer) lets nothing run or load but these files
// and /status.json from the hub itself.
struct StatusPageFile {
    std::string_view contentType;
    std::string_view body;
};
// Nothing for a path that is none of the page's files.
const StatusPageFile* FindStatusPageFile(std::string_view path);

inline constexpr const char* kStatusPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace svc
