// status.hpp: the reason phrases of HTTP statuses, and the small bodies that show them.
//
//   StatusText(301) == "Moved Permanently"
//   RedirectBody("/dashboard?x=1", 301) == "<a href=\"/dashboard?x=1\">Moved Permanently</a>.\n\n"
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallywise::server {

// The standard reason phrase of an HTTP status ("Moved Permanently" for 301); "" for an
// unknown code.
[[nodiscard]] std::string_view StatusText(int code);

// The body of a redirect answer to a GET request:
// "<a href=\"" + HTMLEscape(location) + "\">" + StatusText(code) + "</a>.\n\n".
[[nodiscard]] std::string RedirectBody(std::string_view location, int code);

}  // namespace tallywise::server
