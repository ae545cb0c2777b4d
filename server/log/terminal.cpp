// terminal.cpp: the one place that asks the environment and standard output about colours.
#include "server/log/terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tallywise::server {

bool ColoursWanted() {
  static const bool wanted = [] {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return wanted;
}

}  // namespace tallywise::server
