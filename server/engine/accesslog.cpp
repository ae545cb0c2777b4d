#include "server/engine/accesslog.hpp"

#include <chrono>
#include <span>
#include <string>

#include <fmt/format.h>

#include "server/log/clientip.hpp"
#include "server/log/logline.hpp"
#include "server/engine/internal/state.hpp"

namespace tallywise::server {

void AccessLog(Context& c, bool colours, const base::Env& env) {
  ContextAccess::State& s = ContextAccess::Of(c);
  const auto start = env.monotonic.Now();
  c.Next();
  const auto end = env.wall.Now();
  const auto latency = env.monotonic.Now() - start;

  const std::string client = ClientIP(s.peerIP, s.peerIsIPv4, s.FindHeader("X-Forwarded-For"),
                                      s.FindHeader("X-Real-IP"));
  s.logLine.clear();
  AppendLogLine(s.logLine,
                LogLine{end, s.writer->Status(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(latency), client,
                        s.method, s.path, s.rawQuery, s.errors},
                colours);
  // One write for the line and its errors; a failure is ignored, the request goes on.
  env.log.Write(base::LogStream::kOut, s.logLine);
}

void LogRefusal(const Refusal& refusal, bool colours, const base::Env& env) {
  const Error why{fmt::format(
      "connection refused: the server holds {} connections, its most at once", refusal.held)};
  std::string line;
  AppendLogLine(line,
                LogLine{refusal.end, 503, refusal.latency, refusal.peer.ip, "", "", "",
                        std::span<const Error>(&why, 1)},
                colours);
  env.log.Write(base::LogStream::kOut, line);
}

}  // namespace tallywise::server
