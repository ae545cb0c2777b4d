// terminal.cpp: the one place that asks the environment and standard output about colours.
#include "server/log/terminal.hpp"

#include <unistd.h>

namespace tallywise::server {

bool ColoursWanted(const base::Environment& environment) {
  if (environment.Get("TERM") == "dumb") return false;
  return environment.IsTerminal(STDOUT_FILENO);
}

}  // namespace tallywise::server
