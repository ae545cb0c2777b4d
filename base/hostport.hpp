// hostport.hpp: splitting a network address "host:port" into its two parts.
//
// SplitHostPort is the program's one reading of the form. Its callers differ in what they do
// around it, and the differences are kept on purpose, because each one is what users of that
// caller have always seen:
//  - The database settings (TALLYWISE_DB_HOST) take SplitHostPort's answer as it is: any
//    refusal is the "missing port in address" of the first connection attempt, and the port
//    is left for the resolver to read (a service name works there).
//  - The listener tries SplitHostPort first and, where it refuses, splits at the last colon
//    as it always has: "::1:8080" (an IPv6 address without brackets) listens on ::1, and
//    every other address it refuses keeps the error it had. The port must be a decimal number.
//  - The cross-site check reads a Host header or an Origin's authority, where the port may be
//    left out: without a colon after the host (or after the ']' of a bracketed one), the host
//    stands alone. Hosts are compared as written, brackets included, and a written port must
//    be decimal digits.
//
// Example:
//   auto split = base::SplitHostPort("[::1]:5432");  // host "::1", port "5432", bracketed
//   if (!split) return Fail("address: " + split.error().message);
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace tallywise::base {

struct HostPort {
  std::string_view host;   // without the brackets of "[host]"; may be empty
  std::string_view port;   // as written, unchecked; may be empty
  bool bracketed = false;  // the host was written as "[host]"
};

// SplitHostPort splits `text` of the form "host:port" or "[host]:port". A text that begins with
// '[' must close the bracket with its first ']' and follow it with ':' and the port; any other
// text must hold exactly one ':'. Either part may be empty, and neither is checked further.
// Fails with "missing port in address" when no ':' follows the host, "missing ']' in address"
// when the bracket is not closed, "too many colons in address" when a ':' follows the port's
// colon or, without brackets, when more than one ':' stands in the text. The views point into
// `text`.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace tallywise::base
