// limits.hpp: the caps of the routing library, in one place.
#pragma once

namespace tallywise::server {

// Wildcards (":name" and "*name") of one route. Router::Add refuses a route with more, so a
// match never holds more parameters than a Params has room for.
inline constexpr int kMaxRouteWildcards = 4;

}  // namespace tallywise::server
