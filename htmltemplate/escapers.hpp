// escapers.hpp: the escapers that make an action's output safe where it stands (internal).
#pragma once

#include <string_view>

#include "htmltemplate/template.hpp"
#include "htmltemplate/tree.hpp"

namespace tallywise::htmltemplate::detail {

// WriteEscaped writes `value` into `out`, escaped by `escaper`:
//   kHTML:     < > & ' " + become &lt; &gt; &amp; &#39; &#34; &#43;, NUL becomes U+FFFD; every
//              other byte is written unchanged.
//   kURLPath:  letters, digits, "-._~", the reserved "!#$&*+,/:;=?@[]" and a "%" followed by two
//              hexadecimal digits stay; every other byte becomes "%" and two lower-case hex
//              digits; then the result is escaped as by kHTML.
//   kURLQuery: only letters, digits and "-._~" stay; every other byte is percent-escaped.
// Unchanged runs are written as slices of `value`; nothing is allocated.
void WriteEscaped(Escaper escaper, std::string_view value, Writer& out);

}  // namespace tallywise::htmltemplate::detail
