// terminal.cpp: the one place that asks the environment and standard output about colours.
#include "server/log/terminal.hpp"

#include <unistd.h>

#include "base/environment.hpp"

namespace tallywise::server {

bool ColoursWanted() {
  static const bool wanted = [] {
    const base::Environment& environment = base::SystemEnvironment();
    if (environment.Get("TERM") == "dumb") return false;
    return environment.IsTerminal(STDOUT_FILENO);
  }();
  return wanted;
}

}  // namespace tallywise::server
