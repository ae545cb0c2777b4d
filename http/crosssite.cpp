#include "http/crosssite.hpp"

#include <optional>

#include "base/ascii.hpp"

namespace tallywise::http {
namespace {

struct Authority {
  std::string_view host;
  std::string_view port;  // empty when not written
};

// Splits "host[:port]" or "[v6]:port". Nothing when the text is not of that form.
std::optional<Authority> SplitAuthority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Authority a;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = text.substr(0, close + 1);
    text.remove_prefix(close + 1);
    if (text.empty()) return a;
    if (text.front() != ':') return std::nullopt;
    a.port = text.substr(1);
  } else {
    const std::size_t colon = text.find(':');
    a.host = text.substr(0, colon);
    if (colon != std::string_view::npos) a.port = text.substr(colon + 1);
    if (a.host.empty()) return std::nullopt;
  }
  if (text.find(':') != std::string_view::npos && a.port.empty()) return std::nullopt;
  for (char ch : a.port) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return a;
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
