#include "server/engine/engine.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/descriptor.hpp"
#include "base/memory.hpp"
#include "server/log/terminal.hpp"
#include "server/base/panic.hpp"
#include "server/engine/internal/enginecore.hpp"
#include "server/engine/internal/state.hpp"
#include "server/files/fileserver.hpp"
#include "server/files/memfs.hpp"
#include "server/http1/connections.hpp"
#include "server/http1/memorytransport.hpp"
#include "server/http1/session.hpp"
#include "server/http1/stop.hpp"
#include "server/log/logline.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {

namespace asio = boost::asio;

namespace {

// Each connection's thread gets a small stack of its own; the sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kConnectionStackSize = 4 << 20;  // 4 MiB
#else
constexpr std::size_t kConnectionStackSize = 512 << 10;  // 512 KiB
#endif

// path.Join of a group's prefix and a relative path, keeping a trailing slash of the latter.
std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

// The error texts read like Go's: "listen tcp :1323: bind: address already in use".
Error netError(std::string_view op, std::string_view address, std::string_view call,
               const boost::system::error_code& ec) {
  return Error{fmt::format("{} tcp {}: {}: {}", op, address, call, AsciiLowered(ec.message()))};
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

struct ConnectionStart {
  const EngineCore* core;
  ConnectionSlots* slots;
  asio::ip::tcp::socket socket;
};

// Answers a connection over the cap with 503 and closes it. The send never waits: on a socket
// just accepted the answer fits its buffer, and if it does not, the client only sees the close.
void refuseConnection(asio::ip::tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] const ssize_t n =
      ::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  socket.close(ec);
}

void* connectionMain(void* argument) {
  ConnectionSlots* slots = nullptr;
  {
    std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
    slots = start->slots;
    try {
      SocketTransport transport(std::move(start->socket));
      bool graceful;
      {
        CoreHandler handler(*start->core);
        Session session(handler, transport, transport.PeerIP(), transport.PeerIsIPv4(),
                        start->core->stop);
        graceful = session.Serve();
      }
      if (graceful) transport.CloseGracefully();
    } catch (...) {
      // Out of memory, most likely; this connection ends, the server goes on.
    }
  }
  // Everything the connection allocated is freed by now, so a trim can give it back. The last
  // step: a stop waiting for this connection may free the engine right after.
  slots->Release();
  return nullptr;
}

// Starts a thread with a small stack for one connection; ConnectionSlots::Release, the thread's
// last step, sees that it is joined and lets a stop know it has ended. False when no thread
// could be made (the connection is then closed).
bool startConnection(const EngineCore& core, ConnectionSlots& slots,
                     asio::ip::tcp::socket socket) {
  auto start =
      std::make_unique<ConnectionStart>(ConnectionStart{&core, &slots, std::move(socket)});
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, connectionMain, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  (void)start.release();  // the thread owns it now
  return true;
}

Result<asio::ip::tcp::acceptor> listen(asio::io_context& io, std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      portText.empty()) {
    return Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", portText));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the system allows it.
    endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    endpoints.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    boost::system::error_code parseError;
    const asio::ip::address ip = asio::ip::make_address(host, parseError);
    if (!parseError) {
      endpoints.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      asio::ip::tcp::resolver resolver(io);
      boost::system::error_code lookupError;
      const auto results = resolver.resolve(host, std::string(portText), lookupError);
      if (lookupError) {
        return Fail(
            fmt::format("listen tcp: lookup {}: {}", host, AsciiLowered(lookupError.message())));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }

  Error last{"listen tcp " + std::string(address) + ": no address"};
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last = netError("listen", address, "socket", ec);
      continue;
    }
    if (endpoint.address().is_v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      last = netError("listen", address, "bind", ec);
      // Only a missing IPv6 stack moves on to IPv4; a taken port is final.
      if (ec == asio::error::address_family_not_supported ||
          ec.value() == EADDRNOTAVAIL) {
        continue;
      }
      return std::unexpected(last);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(netError("listen", address, "listen", ec));
    return acceptor;
  }
  return std::unexpected(last);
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
  // Connection threads may still be running when serving has failed; they use the core until
  // the process ends, so it is left in place.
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

void Engine::SetStopSignal(const StopSignal& signal, std::chrono::milliseconds grace) {
  impl_->stop = &signal;
  impl_->stopGrace = grace;
}

Status Engine::Run(std::string_view address) {
  DebugPrint(fmt::format("Listening and serving HTTP on {}", address));
  Status served = serve(address);
  if (!served && IsDebugging()) {
    const std::string line = "[tallywise-debug] [ERROR] " + served.error().message + "\n";
    (void)base::WriteAll(STDERR_FILENO, line);
  }
  return served;
}

Status Engine::serve(std::string_view address) {
  // Sockets refer to the I/O context for their whole life, so it lives as long as the core.
  static asio::io_context io;
  // Each connection holds a descriptor; the cap keeps enough free for the rest of the process.
  static ConnectionSlots slots(ConnectionCap(RaiseDescriptorLimit()));
  auto acceptor = listen(io, address);
  if (!acceptor) return std::unexpected(acceptor.error());
  serving_ = true;
  if (!impl_->stop) impl_->stop = &ProcessStopSignal();
  // Accepting waits in poll beside the stop signal, so the acceptor itself must not block.
  {
    boost::system::error_code ec;
    acceptor->non_blocking(true, ec);
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (!WaitReadableUnlessStopped(acceptor->native_handle(), *impl_->stop)) break;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!temporaryAcceptError(ec)) return std::unexpected(netError("accept", address, "accept", ec));
      // Out of descriptors or memory: wait a little and try again, as long as it takes.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!slots.TryAcquire()) {
      refuseConnection(socket);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!startConnection(*impl_, slots, std::move(socket))) {
      slots.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Stopping. No new connection from here on; the sessions see the raised signal themselves.
  boost::system::error_code ec;
  acceptor->close(ec);
  const auto grace = impl_->stopGrace;
  const std::size_t left = slots.WaitForNone(std::chrono::steady_clock::now() + grace);
  if (left == 0) {
    serving_ = false;  // nothing uses the core any more
    return {};
  }
  // Those connections' threads still use the engine and whatever the handlers reach (templates,
  // the repository), which the callers would now destroy; so the process ends here, at once.
  const std::string line = fmt::format("stop: {} connection{} still busy after {} ms\n", left,
                                       left == 1 ? "" : "s", grace.count());
  (void)base::WriteAll(STDERR_FILENO, line);
  std::fflush(nullptr);
  std::_Exit(0);
}

void Engine::ServeInMemory(std::string_view rawRequests, std::string& out) {
  MemoryTransport transport(rawRequests, out);
  CoreHandler handler(*impl_);
  Session session(handler, transport, "127.0.0.1", true, impl_->stop);
  (void)session.Serve();
}

}  // namespace tallywise::server
