#include "server/engine/engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/descriptor.hpp"
#include "base/memory.hpp"
#include "server/base/panic.hpp"
#include "server/engine/accesslog.hpp"
#include "server/engine/internal/enginecore.hpp"
#include "server/engine/internal/state.hpp"
#include "server/files/fileserver.hpp"
#include "server/files/memfs.hpp"
#include "server/http1/connections.hpp"
#include "server/http1/listener.hpp"
#include "server/http1/memorytransport.hpp"
#include "server/http1/session.hpp"
#include "server/http1/stop.hpp"
#include "server/log/logline.hpp"
#include "server/log/terminal.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {

namespace asio = boost::asio;

namespace {

// path.Join of a group's prefix and a relative path, keeping a trailing slash of the latter.
std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

}  // namespace

// ---- RouterGroup ----

RouterGroup RouterGroup::Group(std::string_view relativePath) const {
  return RouterGroup(engine_, joinPaths(prefix_, relativePath));
}

void RouterGroup::GET(std::string_view relativePath, std::string_view handlerName,
                      HandlerFunc handler) const {
  engine_->impl_->AddRoute("GET", joinPaths(prefix_, relativePath), handlerName,
                           std::move(handler));
}

void RouterGroup::POST(std::string_view relativePath, std::string_view handlerName,
                       HandlerFunc handler) const {
  engine_->impl_->AddRoute("POST", joinPaths(prefix_, relativePath), handlerName,
                           std::move(handler));
}

void RouterGroup::HEAD(std::string_view relativePath, std::string_view handlerName,
                       HandlerFunc handler) const {
  engine_->impl_->AddRoute("HEAD", joinPaths(prefix_, relativePath), handlerName,
                           std::move(handler));
}

void RouterGroup::StaticFS(std::string_view relativePath,
                           std::span<const StaticFile> files,
                           std::string_view subtree) const {
  if (relativePath.find_first_of(":*") != std::string_view::npos) {
    Panic("URL parameters can not be used when serving a static folder");
  }
  auto tree = MemFS::Open(files, subtree);
  if (!tree) Panic(tree.error().message);
  auto server = std::make_unique<FileServer>(std::move(*tree));
  const FileServer* fileServer = server.get();
  engine_->impl_->fileServers.push_back(std::move(server));
  const std::string pattern = joinPaths(relativePath, "/*filepath");
  auto handler = [fileServer](Context& c) {
    const ContextAccess::State& s = ContextAccess::Of(c);
    const std::string_view range = s.FindHeader("Range");
    fileServer->Serve(FileRequest{.filepath = s.params.Get("filepath"),
                                  .rawQuery = s.rawQuery,
                                  .range = range,
                                  .ifRange = !range.empty() && s.CountHeader("If-Range") > 0},
                      *s.writer);
  };
  GET(pattern, "tallywise::server::FileServer::Serve", handler);
  HEAD(pattern, "tallywise::server::FileServer::Serve", handler);
}

// ---- Engine ----

Engine::Engine() : RouterGroup(this, "/"), impl_(std::make_unique<Impl>()) {}

Engine::~Engine() {
  // Run returns only once no connection is left. An engine destroyed while Run still serves (on
  // another thread) leaves the core in place for the connection threads that use it.
  if (serving_) (void)impl_.release();
}

std::unique_ptr<Engine> Engine::Default() {
  // The logs go to standard output and standard error, which may be pipes whose reader has
  // gone; a failed log write is ignored, so it must not end the process with SIGPIPE. (The
  // connections' sockets never raise it: their writes ask the kernel not to.)
  ::signal(SIGPIPE, SIG_IGN);
  base::ReturnLargeBlocksPromptly();
  DebugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware "
             "already attached.\n\n");
  DebugPrint("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
             " - using env:\texport TALLYWISE_MODE=release\n"
             " - using code:\tserver::SetMode(server::Mode::kRelease)\n\n");
  std::unique_ptr<Engine> engine(new Engine());
  engine->impl_->colours = ColoursWanted();
  engine->impl_->stop = &ProcessStopSignal();
  return engine;
}

void Engine::SetHTMLRenderer(const HTMLRenderer* renderer) { impl_->renderer = renderer; }

void Engine::SetStopSignal(StopSignal& signal, std::chrono::milliseconds grace) {
  impl_->stop = &signal;
  impl_->stopGrace = grace;
}

namespace {

// The failure of Run on standard error, in every mode: a process that cannot serve must say why.
void reportFailure(const Error& error) {
  const std::string line =
      (IsDebugging() ? "[tallywise-debug] [ERROR] " : "[ERROR] ") + error.message + "\n";
  (void)base::WriteAll(STDERR_FILENO, line);
}

}  // namespace

Status Engine::Run(std::string_view address) {
  DebugPrint(fmt::format("Listening and serving HTTP on {}", address));
  Status served = serve(address);
  if (!served) reportFailure(served.error());
  return served;
}

Status Engine::serve(std::string_view address) {
  // Sockets refer to the I/O context for their whole life, so it lives as long as the core.
  static asio::io_context io;
  // Each connection holds a descriptor; the cap keeps enough free for the rest of the process.
  static ConnectionSlots slots(ConnectionCap(RaiseDescriptorLimit()));
  auto acceptor = Listen(io, address);
  if (!acceptor) return std::unexpected(acceptor.error());
  serving_ = true;
  if (!impl_->stop) impl_->stop = &ProcessStopSignal();
  const EngineCore& core = *impl_;
  const bool colours = impl_->colours;
  Status accepted = AcceptConnections(
      *acceptor, address, slots, *impl_->stop,
      [&core] { return std::make_unique<CoreHandler>(core); },
      [colours](const Refusal& refusal) { LogRefusal(refusal, colours); });

  // Stopped, or accepting failed and raised the stop: the listener is closed; the connections
  // still running end after their request.
  const auto grace = impl_->stopGrace;
  const std::size_t left = slots.WaitForNone(std::chrono::steady_clock::now() + grace);
  if (left == 0) {
    serving_ = false;  // nothing uses the core any more
    return accepted;
  }
  // Those connections' threads still use the engine and whatever the handlers reach (templates,
  // the repository), which the callers would now destroy; so the process ends here, at once.
  if (!accepted) reportFailure(accepted.error());
  const std::string line = fmt::format("stop: {} connection{} still busy after {} ms\n", left,
                                       left == 1 ? "" : "s", grace.count());
  (void)base::WriteAll(STDERR_FILENO, line);
  std::fflush(nullptr);
  std::_Exit(accepted ? 0 : 1);
}

void Engine::ServeInMemory(std::string_view rawRequests, std::string& out) {
  MemoryTransport transport(rawRequests, out);
  CoreHandler handler(*impl_);
  Session session(handler, transport, "127.0.0.1", true, impl_->stop);
  (void)session.Serve();
}

}  // namespace tallywise::server
