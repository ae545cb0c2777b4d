// embedded.hpp: the read-only file trees compiled into the program at build time.
//
// `Static()` is every file below web/static, `Vendor()` the page scripts that the pages load
// from the program itself (jQuery 1.9.1 and the jQuery Form plugin, taken byte for byte from
// their npm packages), `Templates()` every top-level page template of web/ (*.html). The bytes
// live in the program image; nothing is read from disk at run time.
//
// Example:
//   for (const auto& file : tallywise::web::Templates()) Parse(file.name, file.bytes);
#pragma once

#include <span>
#include <string_view>

namespace tallywise::web {

struct EmbeddedFile {
  std::string_view name;   // slash-separated path relative to web/, e.g. "static/css/main.css"
  std::string_view bytes;  // the file's contents; valid for the life of the process
};

// Every file of the static tree, names starting with "static/", sorted by name in byte order.
[[nodiscard]] std::span<const EmbeddedFile> Static();

// The page scripts served under /vendor, names starting with "vendor/", sorted by name in byte
// order ("vendor/jquery-1.9.1.min.js", ...).
[[nodiscard]] std::span<const EmbeddedFile> Vendor();

// Every top-level template file of web/ ("budget.html", "head.html", ...), sorted by name.
[[nodiscard]] std::span<const EmbeddedFile> Templates();

}  // namespace tallywise::web
