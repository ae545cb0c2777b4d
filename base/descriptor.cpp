#include "base/descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallywise::base {

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
    // write(2) returns 0 only for a zero-length request, which the loop never makes; a file
    // that takes nothing would otherwise spin here.
    if (n == 0) return Fail("write: no progress");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tallywise::base
