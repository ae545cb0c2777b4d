/*
 * Gives handlers their view of a request through thin methods over one owned State, which holds
 * the parsed request, route parameters, form, handler chain and logged errors. Answers go through
 * that State's writer, with the status set ahead of any body the method writes. Next keeps its
 * position in the State too, so a handler can run the rest of the chain from inside itself and an
 * abort can end it. Reset has to run before a State takes another request, or the old parameters
 * and position would carry over.
 */
#include "server/engine/context.hpp"

#include <array>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "server/request/cookie.hpp"
#include "server/response/status.hpp"
#include "server/routing/location.hpp"
#include "server/engine/internal/enginecore.hpp"
#include "server/engine/internal/state.hpp"
#include "server/log/report.hpp"
#include "server/routing/urlcodec.hpp"

namespace tallywise::server {

namespace {


// Only these methods carry URL-encoded form bodies; a multipart body is read for any method.
bool methodHasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool isMultipart(std::string_view contentType) {
  contentType = base::TrimLeft(contentType, base::kHttpBlanks);
  constexpr std::string_view kType = "multipart/form-data";
  return contentType.size() >= kType.size() && EqualFold(contentType.substr(0, kType.size()), kType);
}

}  // namespace

// ---- State ----

void Context::State::Reset() {
  ParsedRequest::Reset();
  params.Clear();
  formParsed = false;
  chain = {};
  // Next increments before it runs anything, so -1 makes entry 0 the first to run.
  index = -1;
  // The rest is cleared, and one large request must not pin its memory for the rest of the
  // connection (the allocator hands such blocks back to the system, see session.hpp).
  (void)form.ReleaseLarge();
  ReleaseOver(logLine, 64 * 1024);
  ReleaseOver(errors, 64);
}

std::string Context::State::Dump() const {
  std::vector<HeaderField> fields;
  fields.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    fields.push_back(HeaderField{HeaderName(i), HeaderValue(i)});
  }
  return DumpRequest(method, target, version == 10 ? "HTTP/1.0" : "HTTP/1.1", FindHeader("Host"),
                     fields);
}

Context* ContextAccess::New() { return new Context(); }
void ContextAccess::Delete(Context* c) { delete c; }

Context::Context() : state_(new State) {}
Context::~Context() { delete state_; }

// ---- the request ----

std::string_view Context::Method() const { return state_->method; }
std::string_view Context::Path() const { return state_->path; }
std::string_view Context::RawQuery() const { return state_->rawQuery; }
std::string_view Context::Header(std::string_view name) const { return state_->FindHeader(name); }
std::string_view Context::Param(std::string_view name) const { return state_->params.Get(name); }

std::optional<std::string_view> Context::PostForm(std::string_view name) {
  State& s = *state_;
  if (!s.formParsed) {
    // Set before parsing, so a body that fails to parse is reported once and not tried again;
    // later calls read whatever the form holds.
    s.formParsed = true;
    const std::string_view contentType = s.FindHeader("Content-Type");
    if (methodHasFormBody(s.method) || isMultipart(contentType)) {
      if (auto parsed = ParseFormBody(contentType, s.body, s.form); !parsed) {
        DebugPrint("error on parse multipart form array: " + parsed.error().message);
      }
    }
  }
  return s.form.Get(name);
}

Result<std::string> Context::Cookie(std::string_view name) const {
  const State& s = *state_;
  // A request rarely carries more than a few Cookie headers; more are read in rounds.
  std::array<std::string_view, 8> values;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.headers.size(); ++i) {
    if (!EqualFold(s.HeaderName(i), "Cookie")) continue;
    values[count++] = s.HeaderValue(i);
    // A full batch is searched before another header is stored, which keeps the index inside the
    // array and the headers in order. With nine Cookie headers, eight are searched here and the
    // ninth after the loop.
    if (count == values.size()) {
      if (auto found = FindCookie(std::span(values.data(), count), name)) {
        return QueryUnescape(*found).value_or(std::string());
      }
      count = 0;
    }
  }
  if (auto found = FindCookie(std::span(values.data(), count), name)) {
    return QueryUnescape(*found).value_or(std::string());
  }
  return Fail("http: named cookie not present");
}

// ---- the answer ----

void Context::SetCookie(std::string_view name, std::string_view value, int maxAge,
                        std::string_view path, bool httpOnly) {
  const std::string cookie = FormatSetCookie(name, value, maxAge, path.empty() ? "/" : path,
                                             httpOnly);
  if (!cookie.empty()) (void)state_->writer->AddHeader("Set-Cookie", cookie);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  (void)state_->writer->SetHeader(name, value);
}

void Context::Status(int code) {
  ResponseWriter& w = *state_->writer;
  if (code > 0 && w.Status() != code) {
    if (w.Written()) {
      DebugPrint(fmt::format("[WARNING] Headers were already written. Wanted to override "
                             "status code {} with {}",
                             w.Status(), code));
    }
    w.SetStatus(code);
  }
}

void Context::HTML(int code, std::string_view name, PageData data) {
  Status(code);
  ResponseWriter& w = *state_->writer;
  if (!w.HasHeader("Content-Type")) (void)w.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (!BodyAllowedForStatus(code)) return;
  const HTMLRenderer* renderer = state_->engine->renderer;
  if (renderer == nullptr) throw std::runtime_error("html: no HTML renderer is registered");
  renderer->Render(name, data, w);
}

void Context::JSON(int code, const boost::json::value& value) {
  Status(code);
  ResponseWriter& w = *state_->writer;
  if (!w.HasHeader("Content-Type")) {
    (void)w.SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  if (!BodyAllowedForStatus(code)) return;
  w.Write(boost::json::serialize(value));
}

void Context::Redirect(int code, std::string_view location) {
  if ((code < 300 || code > 308) && code != 201) {
    throw std::invalid_argument(fmt::format("Cannot redirect with status code {}", code));
  }
  std::string target(location);
  // A relative target is taken relative to the request path's directory; a target with a
  // scheme ("https://...") is left as it is.
  const std::size_t colon = target.find(':');
  // A colon marks a scheme only when it comes before any "/", "?" or "#". In "login?next=a:b" the
  // "?" at 5 precedes the colon at 12, so the target counts as relative.
  const bool hasScheme = colon != std::string::npos && target.find_first_of("/?#") > colon;
  if (!hasScheme && (target.empty() || target.front() != '/')) {
    std::string_view dir = state_->path.empty() ? std::string_view("/") : state_->path;
    // Keeps the path up to and including its last slash: from "/a/b", target "c" becomes "/a/c"
    // and an empty target becomes "/a/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    target.insert(0, dir);
  }
  WriteRedirect(*this, code, RedirectLocation(target));
}

void Context::AbortWithStatus(int code) {
  Status(code);
  // The loop in Next looks at the index only between handlers, so the one that aborts still runs
  // to its own end.
  state_->index = kAborted;
}

void Context::AbortWithError(int code, Error error) {
  AbortWithStatus(code);
  state_->errors.push_back(std::move(error));
}

void Context::Write(std::string_view bytes) { state_->writer->Write(bytes); }

// ---- the chain ----

void Context::Next() {
  State& s = *state_;
  const auto size = static_cast<std::int64_t>(s.chain.size());
  // Nested calls share the index. In a chain of three, entry 0 calling Next starts the inner loop
  // at 1 and leaves the index at 3; the outer loop then steps to 4 and ends, so no handler runs
  // twice.
  for (++s.index; s.index < size; ++s.index) s.chain[static_cast<std::size_t>(s.index)](*this);
}


void WriteRedirect(Context& c, int code, std::string_view location) {
  ContextAccess::State& s = ContextAccess::Of(c);
  ResponseWriter& w = *s.writer;
  // Read before the type is set below, since the later test would otherwise see this function's
  // own header. Without a type from the handler, GET gets type and body, HEAD the type alone,
  // other methods neither.
  const bool hadType = w.HasHeader("Content-Type");
  (void)w.SetHeader("Location", location);
  const bool get = s.method == "GET";
  if (!hadType && (get || s.method == "HEAD")) {
    (void)w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  c.Status(code);
  if (!hadType && get) w.Write(RedirectBody(location, code));
}

}  // namespace tallywise::server
