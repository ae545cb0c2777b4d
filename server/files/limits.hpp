// limits.hpp: the caps of the file server's pieces, in one place.
#pragma once

#include <cstddef>

namespace tallywise::server {

// Ranges of one Range header answered part by part. A well-formed header with more is answered
// with the whole file (200), as if it had not been sent.
inline constexpr std::size_t kMaxRanges = 200;

// Bytes of a file that content sniffing looks at; what follows them cannot change the type.
inline constexpr std::size_t kSniffBytes = 512;

}  // namespace tallywise::server
