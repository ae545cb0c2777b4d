// terminal.hpp: whether the access log is written in colour.
#pragma once

namespace tallywise::server {

// ColoursWanted is true when standard output is a terminal and TERM is not "dumb". Decided on
// the first call and cached; call it once before serving begins. Thread-safe.
[[nodiscard]] bool ColoursWanted();

}  // namespace tallywise::server
