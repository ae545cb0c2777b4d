#include "server/engine/recovery.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "server/log/report.hpp"
#include "server/base/panic.hpp"
#include "server/engine/engine.hpp"
#include "server/engine/internal/state.hpp"

namespace {

// Where the last exception of this thread was thrown. By the time the recovery catches an
// exception its handler's frames are gone, so the throw itself notes the stack (addresses only;
// names are looked up when a report needs them).
thread_local void* throwFrames[64];
thread_local int throwFrameCount = 0;

}  // namespace

// Every `throw` of the program passes here on its way to the C++ runtime (the definition in
// the program comes before the runtime's, which it then calls); see recovery.hpp.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  throwFrameCount = ::backtrace(throwFrames, 64);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  next(thrown, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace tallywise::server {

namespace {

// The stack of the last throw on this thread, one frame per line, without the hook's frame;
// the catching stack when no throw was noted.
std::string throwTrace() {
  if (throwFrameCount <= 1) return StackTrace();
  return FormatFrames(throwFrames, throwFrameCount, 1);
}

void panicked(Context& c, const base::Env& env, std::string_view what, const std::string& trace) {
  ContextAccess::State& s = ContextAccess::Of(c);
  const bool debug = IsDebugging();
  env.log.Write(base::LogStream::kErr,
                PanicReport(env.wall.Now(), debug, debug ? s.Dump() : std::string(), what, trace));
  // Nothing has gone out yet: the half-made body is dropped and the client sees a bare 500.
  s.writer->DiscardBody();
  c.AbortWithStatus(500);
  // Part of the answer is out: its status stands, but the client must not take the rest for
  // a complete page.
  s.writer->Abandon();
}

}  // namespace

void Recovery(Context& c, const base::Env& env) {
  try {
    c.Next();
  } catch (const NetworkError& e) {
    if (IsClientGone(e.SyscallText())) {
      ContextAccess::State& s = ContextAccess::Of(c);
      env.log.Write(base::LogStream::kErr, ClientGoneReport(env.wall.Now(), e.what(), s.Dump()));
      // The connection is dead: no status can reach it; the log shows the error.
      s.errors.push_back(Error{e.what()});
      s.index = kAborted;
      return;
    }
    panicked(c, env, e.what(), throwTrace());
  } catch (const std::exception& e) {
    panicked(c, env, e.what(), throwTrace());
  } catch (...) {
    panicked(c, env, "unknown exception", throwTrace());
  }
}

}  // namespace tallywise::server
