// clientip.hpp: the client address the log shows, and which proxies are trusted to name it.
//
//   ClientIP("192.0.2.7", true, "10.1.2.3, 10.0.0.1", "") == "10.1.2.3"
#pragma once

#include <string>
#include <string_view>

namespace tallywise::server {

// ParseIP says whether `s` is an IPv4 address in dotted decimal (no leading zeros) or an IPv6
// address in text form (with "::" and a trailing dotted IPv4 part allowed; no zone).
[[nodiscard]] bool ParseIP(std::string_view s);

// ClientIP is the address the log shows for a request. When the peer is an IPv4 address (every
// IPv4 peer is trusted as a proxy), the first item of X-Forwarded-For, else of X-Real-IP, is
// taken, provided that the header is a comma-separated list whose every item, trimmed of blanks,
// is an IP address. Otherwise the peer's own address `peerIP`, unchanged.
[[nodiscard]] std::string ClientIP(std::string_view peerIP, bool peerIsIPv4,
                                   std::string_view xForwardedFor, std::string_view xRealIP);

}  // namespace tallywise::server
