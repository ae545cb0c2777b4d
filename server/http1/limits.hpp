// limits.hpp: the bounds on what one request may hold, for every connection.
//
// A header block over kMaxHeaderBytes is answered 431, a body over kMaxBodyBytes 413; both
// close the connection. The read buffer grows only for a header in the making, so a
// connection holds at most kMaxHeaderBytes + 2 * kReadChunk of input.
//
// Example:
//   parser.header_limit(kMaxHeaderBytes);
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallywise::server {

inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;  // 1 MiB
inline constexpr std::uint64_t kMaxBodyBytes = 64 << 20;   // 64 MiB

// One read from the transport, and the read buffer a connection starts with and returns to.
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kInitialReadBuffer = 16 * 1024;
// The most room a body's announced length sets aside before its bytes arrive.
inline constexpr std::uint64_t kBodyReserveBytes = 1 << 20;

// Each connection's thread gets a small stack of its own; the sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kConnectionStackSize = 4 << 20;  // 4 MiB
#else
inline constexpr std::size_t kConnectionStackSize = 512 << 10;  // 512 KiB
#endif

}  // namespace tallywise::server
