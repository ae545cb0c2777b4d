// quote.hpp: texts of the request (path, query) in the log, quoted and escaped.
//
//   std::string out;
//   AppendQuoted(out, "/a\"b\n");  // out == R"("/a\"b\n")"
#pragma once

#include <string>
#include <string_view>

namespace tallywise::server {

// AppendQuoted appends `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable; printable non-ASCII characters are kept as they are.
void AppendQuoted(std::string& out, std::string_view s);

// AppendQuotedBody is AppendQuoted without the two double quotes, for a text that is quoted
// together with others. Allocates nothing beyond `out` growing.
void AppendQuotedBody(std::string& out, std::string_view s);

}  // namespace tallywise::server
