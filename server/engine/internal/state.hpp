// state.hpp: the state of one request as the engine's source files see it (not a public header).
//
// Context::State is everything one request holds: the parsed request (the session fills it),
// its answer's writer, the path parameters, the form fields, the attached errors and the
// position in the chain. Each connection keeps one and resets it between requests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/engine/context.hpp"
#include "server/http1/parsedrequest.hpp"
#include "server/request/form.hpp"
#include "server/response/response.hpp"
#include "server/routing/router.hpp"

namespace tallywise::server {

class EngineCore;

struct Context::State : ParsedRequest {
  // Forgets the request and its answer; keeps the memory a normal request needs.
  void Reset();

  // The request as the recovery's report shows it, credentials masked.
  [[nodiscard]] std::string Dump() const;

  const EngineCore* engine = nullptr;
  ResponseWriter* writer = nullptr;

  // The handling.
  Params params;
  FormValues form;
  bool formParsed = false;
  std::vector<Error> errors;
  std::span<const HandlerFunc> chain;
  std::int64_t index = -1;  // the chain position; kAborted once aborted
  std::string logLine;      // the access log's buffer, reused
};

inline constexpr std::int64_t kAborted = 1 << 20;

// ContextAccess reaches the private parts of a Context for the engine's own files.
struct ContextAccess {
  using State = Context::State;
  static Context* New();
  static void Delete(Context* c);
  static Context::State& Of(Context& c) { return *c.state_; }
};

// The redirect answer of Context::Redirect and the trailing-slash redirect: Location from
// `location` as given (already cleaned), then, unless a Content-Type is set, for GET the HTML
// type and link body, for HEAD the type alone.
void WriteRedirect(Context& c, int code, std::string_view location);

}  // namespace tallywise::server
