// state.hpp: the engine's private state, shared by its source files (not a public header).
//
// Context::State is everything one request holds: the parsed request, its answer's writer, the
// path parameters, the form fields, the attached errors and the position in the chain. A
// session keeps one per connection and resets it between requests. EngineCore is what the
// sessions share: the routes and their chains, the template set, the static trees and the
// colour decision, all read-only once serving begins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/context.hpp"
#include "server/log/report.hpp"
#include "server/engine/engine.hpp"
#include "server/engine/limits.hpp"
#include "server/request/form.hpp"
#include "server/response/response.hpp"
#include "server/routing/router.hpp"

namespace tallywise::server {

class FileServer;
class EngineCore;

struct Context::State {
  // One request header: offsets into `headerBytes`.
  struct HeaderSlot {
    std::uint32_t nameAt, nameSize, valueAt, valueSize;
  };

  // Forgets the request and its answer; keeps the memory a normal request needs.
  void Reset();

  void AddHeader(std::string_view name, std::string_view value);
  [[nodiscard]] std::string_view HeaderName(std::size_t i) const {
    return std::string_view(headerBytes).substr(headers[i].nameAt, headers[i].nameSize);
  }
  [[nodiscard]] std::string_view HeaderValue(std::size_t i) const {
    return std::string_view(headerBytes).substr(headers[i].valueAt, headers[i].valueSize);
  }
  // The first value of `name` (any letter case), or empty.
  [[nodiscard]] std::string_view FindHeader(std::string_view name) const;
  [[nodiscard]] std::size_t CountHeader(std::string_view name) const;
  // The request as the recovery's report shows it, credentials masked.
  [[nodiscard]] std::string Dump() const;

  const EngineCore* engine = nullptr;
  ResponseWriter* writer = nullptr;

  // The request.
  std::string method;
  std::string target;          // as received
  std::string_view rawQuery;   // view into target, without '?'
  std::string path;            // decoded
  int version = 11;            // 10 or 11
  std::string headerBytes;
  std::vector<HeaderSlot> headers;
  std::string body;
  std::string_view peerIP;     // the connection's, owned by the session
  bool peerIsIPv4 = true;

  // The handling.
  Params params;
  FormValues form;
  bool formParsed = false;
  std::vector<Error> errors;
  std::span<const HandlerFunc> chain;
  std::int64_t index = -1;  // the chain position; kAborted once aborted
  std::string logLine;    // the access log's buffer, reused
};

inline constexpr std::int64_t kAborted = 1 << 20;

// ContextAccess reaches the private parts of a Context for the engine's own files.
struct ContextAccess {
  using State = Context::State;
  static Context* New();
  static void Delete(Context* c);
  static Context::State& Of(Context& c) { return *c.state_; }
  static const Context::State& Of(const Context& c) { return *c.state_; }
};

class EngineCore {
 public:
  struct Route {
    std::string method, path, handlerName;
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

  // The two chain steps.
  void AccessLog(Context& c) const;
  void Recovery(Context& c) const;

  Router router;
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<HandlerFunc> notFoundChain;  // access log, recovery
  const htmltemplate::Set* templates = nullptr;
  std::vector<std::unique_ptr<FileServer>> fileServers;
  bool colours = false;

  // Stopping: the signal watched (never null while serving) and the wait for connections once
  // it is raised.
  const StopSignal* stop = nullptr;
  std::chrono::milliseconds stopGrace = kDefaultStopGrace;

 private:
  void redirectTrailingSlash(Context& c) const;
};

struct Engine::Impl : EngineCore {};

// The redirect answer of Context::Redirect and the trailing-slash redirect: Location from
// `location` as given (already cleaned), then, unless a Content-Type is set, for GET the HTML
// type and link body, for HEAD the type alone.
void WriteRedirect(Context& c, int code, std::string_view location);

}  // namespace tallywise::server
