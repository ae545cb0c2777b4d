// context.hpp: what a handler sees of one request and its answer.
//
// The engine hands every handler a Context. Handlers read path parameters, body form fields and
// cookies, and answer by rendering a page or JSON, redirecting, or aborting with a status
// (optionally attaching an error that the access log prints). Contexts are pooled by the
// engine and reset completely between requests; a handler must not keep one.
//
// Example:
//   void login(server::Context& c) {
//     auto form = c.PostForm("username");   // std::optional<std::string_view>
//     if (!form) return c.AbortWithStatus(406);
//     c.HTML(200, "login", LoginPage{});    // rendered by the engine's HTMLRenderer
//   }
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "server/engine/htmlrenderer.hpp"

namespace tallywise::server {

class Context;
using HandlerFunc = std::function<void(Context&)>;

class Context {
 public:
  // ---- the request ----
  [[nodiscard]] std::string_view Method() const;
  // The decoded request path, as routed (neither cleaned nor stripped of doubled slashes).
  [[nodiscard]] std::string_view Path() const;
  // The raw query string, without "?".
  [[nodiscard]] std::string_view RawQuery() const;
  // The first value of request header `name` (case-insensitive), or empty.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  // The path parameter `name` (":budgetid" or "*filepath"), taken from the decoded path; empty
  // when the route has no such parameter.
  [[nodiscard]] std::string_view Param(std::string_view name) const;
  // The first value of body form field `name` (URL-encoded or multipart body; the query string
  // is never consulted), or nullopt when the field does not occur. An empty value is present.
  // The body is parsed once, on first use.
  [[nodiscard]] std::optional<std::string_view> PostForm(std::string_view name);
  // The value of the first well-formed cookie `name`, unescaped as a query component (a value
  // that does not unescape reads as empty); an error when the request has no such cookie.
  [[nodiscard]] Result<std::string> Cookie(std::string_view name) const;

  // ---- the answer ----
  // Adds a Set-Cookie header: name=QueryEscape(value); Path=path; Max-Age=N[; HttpOnly], where
  // a positive maxAge is written as it is, a negative one as 0 (delete), and 0 writes no Max-Age.
  void SetCookie(std::string_view name, std::string_view value, int maxAge,
                 std::string_view path, bool httpOnly);
  // Sets a response header (replacing earlier values). Values holding CR or LF are refused.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the status to send; takes effect unless bytes have already gone out.
  void Status(int code);
  // Renders page `name` with `data` through the engine's HTMLRenderer straight into the answer,
  // with Content-Type "text/html; charset=utf-8" unless one is set; no body for a status that
  // allows none. A rendering failure, or no renderer registered, is raised as an exception for
  // the recovery step.
  void HTML(int code, std::string_view name, PageData data);
  // The same for the handler's own object, which the renderer reads back by its type; it is
  // not copied.
  template <class Data>
    requires(!std::same_as<std::remove_cvref_t<Data>, PageData>)
  void HTML(int code, std::string_view name, const Data& data) {
    HTML(code, name, PageData::Of(data));
  }
  // Writes `value` as compact JSON, Content-Type "application/json; charset=utf-8" unless set.
  void JSON(int code, const boost::json::value& value);
  // Redirects with `code` (300..308 or 201) to `location`, written as the redirect answers are.
  void Redirect(int code, std::string_view location);
  // Ends the request with `code`, an empty body and no content type; later handlers don't run.
  void AbortWithStatus(int code);
  // The same, and `error` is attached to the request for the access log.
  void AbortWithError(int code, Error error);
  // Writes body bytes (sends the headers first if they have not gone out).
  void Write(std::string_view bytes);

  // ---- the chain ----
  // Runs the remaining handlers of the chain (used by the access log and the recovery).
  void Next();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend class Engine;
  friend struct ContextAccess;  // the engine's own source files
  Context();
  ~Context();
  struct State;
  State* state_;  // owned; the engine's pooled per-request state
};

}  // namespace tallywise::server
