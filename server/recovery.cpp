// The recovery step: a handler that fails with an exception is reported on standard error and
// answered with 500 (or, when the client has gone, only noted in the access log).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "server/dump.hpp"
#include "server/panic.hpp"
#include "server/state.hpp"

namespace tallywise::server {

namespace {

void writeErr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void panicked(Context& c, std::string_view what, const std::string& trace) {
  ContextAccess::State& s = ContextAccess::Of(c);
  const bool debug = IsDebugging();
  writeErr(PanicReport(std::chrono::system_clock::now(), debug, debug ? s.Dump() : std::string(),
                       what, trace));
  // Nothing has gone out yet: the half-made body is dropped and the client sees a bare 500.
  s.writer->DiscardBody();
  c.AbortWithStatus(500);
  // Part of the answer is out: its status stands, but the client must not take the rest for
  // a complete page.
  s.writer->Abandon();
}

}  // namespace

void EngineCore::Recovery(Context& c) const {
  try {
    c.Next();
  } catch (const NetworkError& e) {
    if (IsClientGone(e.SyscallText())) {
      ContextAccess::State& s = ContextAccess::Of(c);
      writeErr(ClientGoneReport(std::chrono::system_clock::now(), e.what(), s.Dump()));
      // The connection is dead: no status can reach it; the log shows the error.
      s.errors.push_back(Error{e.what()});
      s.index = kAborted;
      return;
    }
    panicked(c, e.what(), StackTrace());
  } catch (const std::exception& e) {
    panicked(c, e.what(), StackTrace());
  } catch (...) {
    panicked(c, "unknown exception", StackTrace());
  }
}

}  // namespace tallywise::server
