/*
 * Splits an address at a single colon into views, copying nothing.
 */
#include "base/hostport.hpp"

namespace tallywise::base {

Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort split;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    colon = close + 1;
    // The size test comes first, so that text[colon] is never read past the end.
    if (colon == text.size() || text[colon] != ':') return Fail("missing port in address");
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
  } else {
    colon = text.find(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    split.host = text.substr(0, colon);
  }
  split.port = text.substr(colon + 1);
  // For "::1" the host is empty and the port ":1", which is refused here.
  if (split.port.find(':') != std::string_view::npos) return Fail("too many colons in address");
  return split;
}

}  // namespace tallywise::base
