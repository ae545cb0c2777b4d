// routes.hpp: the application as the engine sees it: the page renderer, the static tree under
// /static, the route table of the one Handler and the page scripts under /vendor.
//
// Mount is all the wiring there is: Handler::Serve calls it on the engine it runs, and tests
// call it on an engine they drive in memory, so both serve the same routes.
//
// Example:
//   auto engine = server::Engine::Default(env);
//   const http::TemplatePages pages(templates);
//   http::Mount(*engine, handler, pages);
//   (void)engine->Run(":1323");
#pragma once

#include "http/http.hpp"
#include "http/pages.hpp"
#include "server/engine/engine.hpp"

namespace tallywise::http {

// Mount hands `pages` to `engine` as the renderer of its HTML answers, serves the embedded
// static tree under /static, registers the routes of `handler` and serves the page scripts
// (web::Vendor()) under /vendor, in that order (the debug route listing shows the routes in the
// order registered). Neither `handler` nor `pages` is owned; both must outlive the engine.
// Panics when the static tree or the scripts are missing, or a route conflicts with one
// registered before. Call before the engine serves.
void Mount(server::Engine& engine, Handler& handler, const TemplatePages& pages);

}  // namespace tallywise::http
