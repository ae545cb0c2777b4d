#include "server/engine/accesslog.hpp"

#include <unistd.h>

#include <chrono>
#include <span>
#include <string>

#include <fmt/format.h>

#include "server/log/clientip.hpp"
#include "server/log/logline.hpp"
#include "base/descriptor.hpp"
#include "server/engine/internal/state.hpp"

namespace tallywise::server {

namespace {

// The whole text in as few writes as the system allows (one, for any line a pipe or file
// takes at once); a failure is ignored, the request goes on.
void writeOut(std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, text); }

}  // namespace

void AccessLog(Context& c, bool colours) {
  ContextAccess::State& s = ContextAccess::Of(c);
  const auto start = std::chrono::steady_clock::now();
  c.Next();
  const auto end = std::chrono::system_clock::now();
  const auto latency = std::chrono::steady_clock::now() - start;

  const std::string client = ClientIP(s.peerIP, s.peerIsIPv4, s.FindHeader("X-Forwarded-For"),
                                      s.FindHeader("X-Real-IP"));
  s.logLine.clear();
  AppendLogLine(s.logLine,
                LogLine{end, s.writer->Status(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(latency), client,
                        s.method, s.path, s.rawQuery, s.errors},
                colours);
  writeOut(s.logLine);
}

void LogRefusal(const Refusal& refusal, bool colours) {
  const Error why{fmt::format(
      "connection refused: the server holds {} connections, its most at once", refusal.held)};
  std::string line;
  AppendLogLine(line,
                LogLine{refusal.end, 503, refusal.latency, refusal.peer.ip, "", "", "",
                        std::span<const Error>(&why, 1)},
                colours);
  writeOut(line);
}

}  // namespace tallywise::server
