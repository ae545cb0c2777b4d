// pages.hpp: the application's page templates and static tree, in the shapes the framework takes.
//
// TemplatePages renders the pages of a parsed template set for Context::HTML: a handler passes
// an htmltemplate::Value, which the renderer reads back and hands to the set. StaticFilesOf
// lists the embedded tree as the framework's StaticFile records for Engine::StaticFS.
//
// Example:
//   const TemplatePages pages(templates);            // templates outlives pages
//   engine->SetHTMLRenderer(&pages);
//   engine->StaticFS("/static", StaticFilesOf(web::Static()), "static");
//   ... in a handler: c.HTML(200, "dashboard", htmltemplate::Value::Of(data));
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "htmltemplate/template.hpp"
#include "server/engine/htmlrenderer.hpp"
#include "server/files/memfs.hpp"
#include "web/embedded.hpp"

namespace tallywise::http {

class TemplatePages final : public server::HTMLRenderer {
 public:
  // `templates` is not owned and must outlive the renderer.
  explicit TemplatePages(const htmltemplate::Set& templates) : templates_(templates) {}

  // Render executes template `name` with the htmltemplate::Value in `data` (nothing when
  // `data` is empty) into `out`. Throws htmltemplate::RenderError for an unknown name, a failure
  // while running, or data of another type. Thread-safe.
  void Render(std::string_view name, server::PageData data,
              server::BodyWriter& out) const override;

 private:
  const htmltemplate::Set& templates_;
};

// StaticFilesOf lists `files` as StaticFile records; the names and bytes are not copied.
[[nodiscard]] std::vector<server::StaticFile> StaticFilesOf(
    std::span<const web::EmbeddedFile> files);

}  // namespace tallywise::http
