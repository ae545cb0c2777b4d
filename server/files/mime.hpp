// mime.hpp: content types of files, by name and by content.
//
// Example:
//   std::string_view type = TypeByExtension(".css");          // "text/css; charset=utf-8"
//   if (type.empty()) type = DetectContentType(bytes);
#pragma once

#include <string_view>

#include "server/files/limits.hpp"

namespace tallywise::server {

// TypeByExtension is the content type of a file name extension (".css", with the dot), matched
// exactly, else in lower case; "" when unknown. The views are static.
[[nodiscard]] std::string_view TypeByExtension(std::string_view ext);

// ExtensionOf is the extension of the last element of a slash-separated name: from its last
// '.' on ("main.css" -> ".css"), or "" when it has none.
[[nodiscard]] std::string_view ExtensionOf(std::string_view name);

// DetectContentType sniffs the type of content from its first bytes (only the first
// kSniffBytes, 512, are looked at): HTML, XML, PDF, PostScript, text with a byte-order mark,
// images, audio, video, fonts, archives, WebAssembly and plain text; "application/octet-stream"
// when none fits.
// The views are static.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace tallywise::server
