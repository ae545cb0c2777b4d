#include "http/pages.hpp"

#include "htmltemplate/value.hpp"

namespace tallywise::http {

namespace {

// The answer's body as the template engine's output.
class BodyOutput final : public htmltemplate::Writer {
 public:
  explicit BodyOutput(server::BodyWriter& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.Write(bytes); }

 private:
  server::BodyWriter& out_;
};

}  // namespace

void TemplatePages::Render(std::string_view name, server::PageData data,
                           server::BodyWriter& out) const {
  static const htmltemplate::Value kNothing;
  const htmltemplate::Value* value = data.As<htmltemplate::Value>();
  if (value == nullptr) {
    if (!data.Empty()) throw htmltemplate::RenderError("html: page data is not a template value");
    value = &kNothing;
  }
  BodyOutput output(out);
  templates_.Execute(name, *value, output);
}

std::vector<server::StaticFile> StaticFilesOf(std::span<const web::EmbeddedFile> files) {
  std::vector<server::StaticFile> list;
  list.reserve(files.size());
  for (const web::EmbeddedFile& file : files) list.push_back({file.name, file.bytes});
  return list;
}

}  // namespace tallywise::http
