// limits.hpp: what one request may hold, as the engine enforces it.
#pragma once

#include <cstdint>

namespace tallywise::server {

// Bytes of one request's header block (1 MiB). Past it the request is answered 431 and the
// connection closed.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// Bytes of one request's body (64 MiB). Past it the request is answered 413 and the connection
// closed.
inline constexpr std::uint64_t kMaxBodyBytes = 64 << 20;

}  // namespace tallywise::server
