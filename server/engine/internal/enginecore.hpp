// enginecore.hpp: what every connection of an engine shares (not a public header).
//
// EngineCore holds the routes and their chains (access log, recovery, handler), the page
// renderer, the static trees, the colour decision and the stop, all read-only once serving
// begins. CoreHandler is one connection's side of it: the request context the session parses
// into, answered by Dispatch.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/context.hpp"
#include "server/engine/engine.hpp"
#include "server/engine/htmlrenderer.hpp"
#include "server/files/fileserver.hpp"
#include "server/http1/requesthandler.hpp"
#include "server/routing/router.hpp"

namespace tallywise::server {

class EngineCore {
 public:
  struct Route {
    std::vector<HandlerFunc> chain;  // access log, recovery, handler
  };

  EngineCore();
  ~EngineCore();

  // Registers a route; panics on a duplicate or conflicting one. Start-up only.
  void AddRoute(std::string_view method, std::string_view path, std::string_view handlerName,
                HandlerFunc handler);

  // Dispatch answers the parsed request held by `c` (routing, redirects, 404). The answer is
  // completed by the caller with ResponseWriter::Finish. Thread-safe.
  void Dispatch(Context& c) const;

  Router router;
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<HandlerFunc> notFoundChain;  // access log, recovery
  const HTMLRenderer* renderer = nullptr;
  std::vector<std::unique_ptr<FileServer>> fileServers;
  bool colours = false;

  // Stopping: the signal watched (never null while serving) and the wait for connections once
  // it is raised.
  StopSignal* stop = nullptr;
  std::chrono::milliseconds stopGrace = kDefaultStopGrace;

 private:
  // The chain's first two steps, in front of every route's handler.
  void addSteps(std::vector<HandlerFunc>& chain);
  void redirectTrailingSlash(Context& c) const;
};

// CoreHandler answers the requests of one connection with the core. Used by that connection's
// thread only.
class CoreHandler final : public RequestHandler {
 public:
  // `core` must outlive the handler.
  explicit CoreHandler(const EngineCore& core);
  ~CoreHandler() override;
  CoreHandler(const CoreHandler&) = delete;
  CoreHandler& operator=(const CoreHandler&) = delete;

  ParsedRequest& NextRequest() override;
  void Handle(ResponseWriter& writer) override;

 private:
  const EngineCore& core_;
  Context* context_;  // owned
};

struct Engine::Impl : EngineCore {};

}  // namespace tallywise::server
