// templates.hpp: the page templates of the application, parsed from the copy compiled into the
// program.
//
// Example:
//   auto templates = http::ParseTemplates();
//   if (!templates) server::Panic(templates.error().message);
//   templates->Execute("login", htmltemplate::Value(), out);
#pragma once

#include "base/result.hpp"
#include "htmltemplate/template.hpp"

namespace tallywise::http {

// ParseTemplates parses every top-level template file of web/ (web::Templates(), in name order)
// into one set, so that each page ("index", "login", "dashboard", ...) and each piece it uses
// is known by name. Fails with the parser's error, which names the file and line.
[[nodiscard]] Result<htmltemplate::Set> ParseTemplates();

}  // namespace tallywise::http
