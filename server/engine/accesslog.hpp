// accesslog.hpp: the access-log step, first in every route's chain.
//
// AccessLog runs the rest of the chain, then writes one line for the request to standard
// output, and one more per error attached to it, in one write (the text is AppendLogLine's,
// server/log/logline.hpp): the end time, the status, the latency, the client's address (proxy
// headers trusted as ClientIP decides), the method and the path with its query. A failed write
// is ignored; the request goes on.
//
// Example (the engine's chain):
//   route.chain = {[&](Context& c) { AccessLog(c, colours); },
//                  [](Context& c) { Recovery(c); }, handler};
//   //  [tallywise] 2024/05/01 - 13:04:05 | 200 |      1.5ms |       10.1.2.3 | GET     "/login?a=1"
#pragma once

#include "server/engine/context.hpp"
#include "server/http1/listener.hpp"

namespace tallywise::server {

// AccessLog is the step; `colours` marks the status and the method with terminal colours.
// Thread-safe: each request has its own line buffer.
void AccessLog(Context& c, bool colours);

// LogRefusal writes the line of a connection answered 503 over the connection cap, in the same
// form and the same single write as a request's: no request was read, so the method and path
// are empty and the client is the peer's own address (no proxy header was seen); an error line
// says why. Thread-safe.
//   [tallywise] 2024/05/01 - 13:04:05 | 503 |       20µs |       10.1.2.3 |         ""
//   Error #01: connection refused: the server holds 4032 connections, its most at once
void LogRefusal(const Refusal& refusal, bool colours);

}  // namespace tallywise::server
