// templates.hpp: the application's page templates, parsed once per process, for the tests,
// benchmarks and fuzz targets that render pages (link tallywise_http_data).
//
// Example:
//   StringWriter out;
//   tallywise::testing::Templates().Execute("login", htmltemplate::Value(), out);
#pragma once

#include <stdexcept>
#include <utility>

#include "htmltemplate/template.hpp"
#include "http/templates.hpp"

namespace tallywise::testing {

// Templates returns the set that http::ParseTemplates makes, as start-up makes it; the first
// call parses it, and throws std::runtime_error with the parser's message when that fails.
// Thread-safe.
inline const htmltemplate::Set& Templates() {
  static const htmltemplate::Set set = [] {
    auto parsed = http::ParseTemplates();
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::move(*parsed);
  }();
  return set;
}

}  // namespace tallywise::testing
