#include "http/crosssite.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/hostport.hpp"

namespace tallywise::http {
namespace {

struct Authority {
  std::string_view host;  // as written, with the brackets of "[v6]"
  std::string_view port;  // empty when not written
};

// Splits "host[:port]" or "[v6][:port]" (base/hostport.hpp says how this differs from the
// other readers of the form). Nothing when the text is not of that form.
std::optional<Authority> SplitAuthority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool bracketed = text.front() == '[';
  // No port written: the host alone.
  if (bracketed ? text.find(']') == text.size() - 1 : text.find(':') == std::string_view::npos) {
    return Authority{.host = text, .port = {}};
  }
  const auto split = base::SplitHostPort(text);
  if (!split || (split->host.empty() && !split->bracketed) || split->port.empty()) {
    return std::nullopt;
  }
  for (char ch : split->port) {
    if (!IsAsciiDigit(ch)) return std::nullopt;
  }
  const std::size_t hostLength = split->host.size() + (split->bracketed ? 2 : 0);
  return Authority{.host = text.substr(0, hostLength), .port = split->port};
}

// Origin "scheme://host[:port]" against Host "host[:port]".
bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, separator);
  std::string_view defaultPort;
  if (EqualFold(scheme, "http")) {
    defaultPort = "80";
  } else if (EqualFold(scheme, "https")) {
    defaultPort = "443";
  } else {
    return false;
  }
  const auto from = SplitAuthority(origin.substr(separator + 3));
  const auto to = SplitAuthority(host);
  if (!from || !to) return false;
  const std::string_view fromPort = from->port.empty() ? defaultPort : from->port;
  const std::string_view toPort = to->port.empty() ? defaultPort : to->port;
  return EqualFold(from->host, to->host) && fromPort == toPort;
}

}  // namespace

Status CheckSameOrigin(std::string_view secFetchSite, std::string_view origin,
                       std::string_view host) {
  if (!secFetchSite.empty()) {
    if (secFetchSite == "same-origin" || secFetchSite == "none") return {};
    return Fail("cross-site request refused: Sec-Fetch-Site is not same-origin");
  }
  if (origin.empty() || OriginMatchesHost(origin, host)) return {};
  return Fail("cross-site request refused: Origin does not match Host");
}

}  // namespace tallywise::http
