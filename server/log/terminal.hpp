// terminal.hpp: whether the access log is written in colour.
#pragma once

#include "base/environment.hpp"

namespace tallywise::server {

// ColoursWanted is true when `environment` says standard output is a terminal and TERM is not
// "dumb". The engine asks once, when it is made. Thread-safe.
[[nodiscard]] bool ColoursWanted(const base::Environment& environment);

}  // namespace tallywise::server
