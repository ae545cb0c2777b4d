// crosssite.hpp: telling a form post made by another site's page from one made by our own.
//
// The session cookie carries no SameSite attribute, so a browser sends it with a form that a
// page of any other site posts here. The form endpoints therefore refuse a post that the
// browser marks as coming from elsewhere: by Sec-Fetch-Site where the browser sends it, else by
// an Origin that names another host or port than the request's Host. A request with neither
// header is no browser's cross-site post (every current browser sends Origin with a cross-site
// POST) and goes on.
//
// Example:
//   if (auto same = CheckSameOrigin(c.Header("Sec-Fetch-Site"), c.Header("Origin"),
//                                   c.Header("Host")); !same) {
//     return c.AbortWithError(403, std::move(same.error()));
//   }
#pragma once

#include <string_view>

#include "tallywise.hpp"

namespace tallywise::http {

// CheckSameOrigin succeeds when a request with these header values (empty when absent) may
// change state: Sec-Fetch-Site is "same-origin" or "none" (typed by the user); or, without
// Sec-Fetch-Site, Origin is absent or names the same host (compared without regard to case) and
// the same port as Host, a missing port standing for the default port of Origin's scheme.
// Fails otherwise (Origin "null" and a malformed Origin included) with an error naming the
// header that decided; the header values themselves are not repeated. Thread-safe.
[[nodiscard]] Status CheckSameOrigin(std::string_view secFetchSite, std::string_view origin,
                                     std::string_view host);

}  // namespace tallywise::http
