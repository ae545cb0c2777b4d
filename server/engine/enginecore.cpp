/*
 * Matches each parsed request to a chain of steps and runs it. At start-up AddRoute builds a
 * route's chain of access log, recovery and handler, and stores it under the handle given to the
 * router. While serving, a CoreHandler lends its connection's context out to be parsed into, then
 * passes it to Dispatch, which picks the route's chain, a redirect or the 404 chain. NextRequest
 * must precede each Handle, as it clears the previous request's state.
 */
#include "server/engine/internal/enginecore.hpp"

#include <fmt/format.h>

#include "server/base/panic.hpp"
#include "server/engine/accesslog.hpp"
#include "server/engine/internal/state.hpp"
#include "server/engine/recovery.hpp"
#include "server/routing/location.hpp"

namespace tallywise::server {

// ---- EngineCore ----

EngineCore::EngineCore(const base::Env& env) : env(env) { addSteps(notFoundChain); }

EngineCore::~EngineCore() = default;

void EngineCore::addSteps(std::vector<HandlerFunc>& chain) {
  // The colour decision is read per request: Engine::Default makes it after the core.
  chain.emplace_back([this](Context& c) { AccessLog(c, colours, env); });
  // Sits inside the access log, so an exception has already become a 500 when the log step regains
  // control.
  chain.emplace_back([this](Context& c) { Recovery(c, env); });
}

void EngineCore::AddRoute(std::string_view method, std::string_view path,
                          std::string_view handlerName, HandlerFunc handler) {
  if (path.empty() || path.front() != '/') Panic("path must begin with '/'");
  if (!handler) Panic("there must be at least one handler");
  // The handle is the index the route gets in `routes` below: 0 for the first, so Dispatch takes
  // any handle from 0 up as a match.
  const int handle = static_cast<int>(routes.size());
  if (auto added = router.Add(method, path, handle); !added) Panic(added.error().message);
  auto route = std::make_unique<Route>();
  addSteps(route->chain);
  route->chain.push_back(std::move(handler));
  DebugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, path, handlerName,
                         route->chain.size()));
  routes.push_back(std::move(route));
}

void EngineCore::Dispatch(Context& c) const {
  ContextAccess::State& s = ContextAccess::Of(c);
  const Router::Match match = router.Find(s.method, s.path, s.params);
  if (match.handle >= 0) {
    // A span over the route's own vector, not a copy, so the routes must not change while serving.
    s.chain = routes[static_cast<std::size_t>(match.handle)]->chain;
    c.Next();
    return;
  }
  if (s.method != "CONNECT" && s.path != "/" && match.trailingSlashRedirect) {
    redirectTrailingSlash(c);
    return;
  }
  // Unknown path: the chain runs without a handler, so the request is logged as a 404.
  ResponseWriter& w = *s.writer;
  w.SetStatus(404);
  s.chain = notFoundChain;
  c.Next();
  // The default body is added only to a bare 404; an answer already begun or given another status
  // is left alone.
  if (w.Written() || w.BodySize() > 0 || w.Status() != 404) return;
  (void)w.SetHeader("Content-Type", "text/plain");
  w.Write("404 page not found");
}

void EngineCore::redirectTrailingSlash(Context& c) const {
  ContextAccess::State& s = ContextAccess::Of(c);
  const std::string newPath = TrailingSlashTarget(s.path, s.FindHeader("X-Forwarded-Prefix"));
  const std::string location = TrailingSlashLocation(newPath, s.rawQuery);
  // A 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
  // POST.
  const int code = s.method == "GET" ? 301 : 307;
  DebugPrint(fmt::format("redirecting request {}: {} --> {}", code, newPath, location));
  WriteRedirect(c, code, location);
}

// ---- CoreHandler ----

CoreHandler::CoreHandler(const EngineCore& core) : core_(core), context_(ContextAccess::New()) {}

CoreHandler::~CoreHandler() { ContextAccess::Delete(context_); }

ParsedRequest& CoreHandler::NextRequest() {
  ContextAccess::State& s = ContextAccess::Of(*context_);
  s.Reset();
  s.engine = &core_;
  return s;
}

void CoreHandler::Handle(ResponseWriter& writer) {
  // Must be set before Dispatch, which answers through it.
  ContextAccess::Of(*context_).writer = &writer;
  core_.Dispatch(*context_);
}

}  // namespace tallywise::server
