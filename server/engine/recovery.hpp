// recovery.hpp: the recovery step, second in every route's chain, and the throw hook it needs.
//
// Recovery runs the rest of the chain and catches every exception it throws. A handler that
// fails is reported on the error stream of the Env's log sink (PanicReport,
// server/log/report.hpp: the time, in debug mode the request with its credentials masked, the
// exception's text and the stack of the throw) and answered with a bare 500; an answer already under way is cut off instead, so that
// the client cannot take it for complete. A NetworkError that says the client has gone gets the
// short report (ClientGoneReport) and only an error in the access log.
//
// PROCESS-WIDE: linking this file replaces `__cxa_throw` for the whole program. Every throw of
// every thread, in any library, passes through the hook, which notes the throwing stack
// (backtrace(3), addresses only, in thread-local storage) and then calls the C++ runtime's own
// __cxa_throw. It changes no exception's behaviour, but every throw pays for the backtrace, and
// no other code of the process may define __cxa_throw.
//
// Example (the engine's chain):
//   route.chain = {[&](Context& c) { AccessLog(c, colours, env); },
//                  [&](Context& c) { Recovery(c, env); }, handler};
#pragma once

#include "base/env.hpp"
#include "server/engine/context.hpp"

namespace tallywise::server {

// Recovery is the step; reports carry env.wall's time and go to env.log. Thread-safe.
void Recovery(Context& c, const base::Env& env);

}  // namespace tallywise::server
