// engine.hpp: the HTTP server: run mode, route registration, and serving on a port.
//
// Engine::Default() makes a server whose chain is fixed: access log, recovery, then the route's
// handler. Routes, the page renderer and the static trees are registered before Run and never
// change afterwards. Run accepts connections and serves each on a thread of its own with an
// HTTP/1.1 session (server/http1/session.hpp); ServeInMemory does the same without a network.
//
// Example:
//   server::InitMode();                       // first thing in main
//   auto engine = server::Engine::Default();
//   engine->SetHTMLRenderer(&pages);          // an HTMLRenderer that outlives the engine
//   engine->StaticFS("/static", files, "static");
//   auto api = engine->Group("/api/v1");
//   api.GET("/ping", "http.ping", [](server::Context& c) { c.Status(200); });
//   engine->Run(":1323");                     // returns only when serving fails
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "server/engine/context.hpp"
#include "server/engine/htmlrenderer.hpp"
#include "server/files/memfs.hpp"


namespace tallywise::server {

class StopSignal;

// How long a stopping engine waits for the connections that are still being served.
inline constexpr std::chrono::milliseconds kDefaultStopGrace{20'000};

enum class Mode { kDebug, kRelease, kTest };

// InitMode reads TALLYWISE_MODE from `environment` once: unset or empty means debug; "debug", "release" and "test"
// are accepted; any other value writes a message naming it and "(available mode: debug release
// test)" to standard error and ends the process with status 2. Call it first thing in main.
void InitMode(const base::Environment& environment = base::SystemEnvironment());
// SetMode sets the run mode in code instead (before Engine::Default, so that its start-up lines
// follow the mode). Not thread-safe with serving.
void SetMode(Mode mode);
[[nodiscard]] Mode RunMode();
[[nodiscard]] inline bool IsDebugging() { return RunMode() == Mode::kDebug; }

// DebugPrint writes "[tallywise-debug] " + line + "\n" to standard output, in one write, in
// debug mode only; a line that already ends in "\n" gets no second one.
void DebugPrint(std::string_view line);

class Engine;

// A set of routes sharing a path prefix. Groups add no handlers of their own.
class RouterGroup {
 public:
  [[nodiscard]] RouterGroup Group(std::string_view relativePath) const;
  // Registers a route. `handlerName` is what the debug route listing shows. A duplicate or
  // conflicting route ends start-up with a panic.
  void GET(std::string_view relativePath, std::string_view handlerName, HandlerFunc handler) const;
  void POST(std::string_view relativePath, std::string_view handlerName, HandlerFunc handler) const;
  void HEAD(std::string_view relativePath, std::string_view handlerName, HandlerFunc handler) const;
  // Serves the files whose names start with `subtree` + "/" under relativePath: registers GET
  // and HEAD for relativePath + "/*filepath". The names and bytes are not copied and must
  // outlive the engine (the span itself need not). Panics when the tree cannot be made (see
  // MemFS::Open) or relativePath holds a parameter.
  void StaticFS(std::string_view relativePath, std::span<const StaticFile> files,
                std::string_view subtree) const;

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  Engine* engine_;
  std::string prefix_;
};

class Engine : public RouterGroup {
 public:
  // A server with the access log and the recovery in its chain. In debug mode writes the first
  // two groups of start-up lines (the middleware warning and the debug-mode warning). Sets
  // SIGPIPE to be ignored for the process, so that a log whose reader has gone cannot end it.
  [[nodiscard]] static std::unique_ptr<Engine> Default();
  ~Engine();

  // SetHTMLRenderer registers the renderer of Context::HTML (null: none, every HTML call fails).
  // Not owned; must outlive the engine. Before Run only.
  void SetHTMLRenderer(const HTMLRenderer* renderer);

  // Listens on `address` (":1323" means every interface, port 1323) and serves until listening
  // or accepting fails, or until the stop signal is raised. In debug mode writes "Listening and
  // serving HTTP on <address>" first. On failure writes the error to standard error in every
  // mode, in debug mode as a debug line ("[tallywise-debug] [ERROR] listen tcp :1323: bind:
  // address already in use"), otherwise as "[ERROR] " and the error, and returns it.
  // The address may also name one interface: "127.0.0.1:8080", "[::1]:8080".
  //
  // Once the stop signal is raised (ProcessStopSignal() unless SetStopSignal chose another):
  // the listener is closed; a connection waiting for its next request ends at once; a request
  // in progress is read, handled and answered with "Connection: close" unless its answer had
  // begun, and its connection ends after it. Run returns success once no connection is left.
  // An accept that can never succeed raises the stop signal itself and ends the same way, then
  // returns the accept's error: Run never returns while a connection still runs. When the grace
  // passes first, it writes "stop: N connections still busy after G ms" (after the accept's
  // error, if any) to standard error and ends the process at once, with status 0 after a stop
  // and 1 after a failed accept: destructors run by its callers would free what those
  // connections' handlers still use.
  //
  // A connection over the cap (server/http1/connections.hpp) is answered 503 and closed at
  // once, and has an access-log line like any answer (LogRefusal, accesslog.hpp).
  Status Run(std::string_view address);

  // SetStopSignal makes Run watch `signal` (not owned; must outlive the engine and its
  // connections; Run raises it when accepting fails) and wait at most `grace` for connections
  // once it is raised. Before Run only.
  void SetStopSignal(StopSignal& signal, std::chrono::milliseconds grace);

  // ServeInMemory serves `rawRequests` (one or more requests, pipelined) as if they came over
  // one connection from 127.0.0.1 that the client then closed, on the calling thread, through
  // the same parsing, dispatch and writing as Run, and appends every byte of the answers to
  // `out`. For unit tests, benchmarks and fuzzing, which need no network. Thread-safe with
  // other calls of it (each is a connection of its own).
  void ServeInMemory(std::string_view rawRequests, std::string& out);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine();
  Status serve(std::string_view address);
  friend class RouterGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool serving_ = false;
};

}  // namespace tallywise::server
