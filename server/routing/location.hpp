// location.hpp: where a redirect answer points (its body is in server/response/status.hpp).
//
// Example (the trailing-slash redirect of GET /dashboard/?x=1):
//   std::string path = TrailingSlashTarget("/dashboard/", "");       // "/dashboard"
//   std::string location = TrailingSlashLocation(path, "x=1");      // "/dashboard?x=1"
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallywise::server {

// The Location header value for a redirect to `target`. When `target` begins with '/', its
// path (the part before the first '?') is cleaned: doubled slashes and dot segments removed, a
// trailing slash kept; the query after '?' is kept unchanged. (A target beginning with "//"
// is cleaned too, so it can never name another host.) Other targets (absolute URLs, relative
// paths) keep their text. Finally bytes outside ASCII, backslashes, blanks and control
// characters are percent-escaped with lower-case digits ("%c3%a9", "%5c", "%20"): browsers read
// a backslash as a slash and drop blanks and tabs, so /\host or /<TAB>/host would otherwise
// name another host. The result never begins with two slashes.
[[nodiscard]] std::string RedirectLocation(std::string_view target);

// The new path of the trailing-slash redirect for the unmatched, decoded request path `path`.
// With a non-empty X-Forwarded-Prefix header value `forwardedPrefix`, the prefix is cleaned
// (CleanPath), stripped of every character outside [a-zA-Z0-9/-], its runs of '/' collapsed,
// given a leading '/' if it lacks one, and put in front of `path` with a '/' between (unless
// the cleaned prefix is "."). Then the trailing slash is removed when the result ends in one
// and is longer than 1, else one is added. The result is a decoded path: pass it through
// TrailingSlashLocation (or EscapePath) before it goes into a Location.
[[nodiscard]] std::string TrailingSlashTarget(std::string_view path,
                                              std::string_view forwardedPrefix);

// The Location of the trailing-slash redirect: RedirectLocation(EscapePath(newPath) +
// ("?" + rawQuery when rawQuery is not empty)).
[[nodiscard]] std::string TrailingSlashLocation(std::string_view newPath,
                                                std::string_view rawQuery);

}  // namespace tallywise::server
