// literal.cpp: quoting a text value for a statement text.
#include "pgwire/literal.hpp"

namespace tallywise::pgwire {

std::string Literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\0') continue;
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace tallywise::pgwire
