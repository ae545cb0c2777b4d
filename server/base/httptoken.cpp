/*
 * Respells header names in a single pass, the copying form only after a token check.
 */
#include "server/base/httptoken.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace tallywise::server {

void CanonicalizeHeaderKeyInPlace(std::string& name) {
  bool upper = true;
  for (char& c : name) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // Any other byte clears it, so "1abc" keeps its small a.
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (std::all_of(key.begin(), key.end(), IsTokenByte)) CanonicalizeHeaderKeyInPlace(key);
  return key;
}

}  // namespace tallywise::server
