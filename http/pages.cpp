#include "http/pages.hpp"

#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"

namespace tallywise::http {

namespace {

// The answer's body as the template engine's output. The engine writes many small pieces;
// they are gathered here and handed on in large blocks, so that a long page costs a few
// writes to the socket rather than one per few kilobytes. The bytes are the same.
class BodyOutput final : public htmltemplate::Writer {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  explicit BodyOutput(server::BodyWriter& out) : out_(out) { pending_.reserve(kBlock); }
  void Write(std::string_view bytes) override {
    if (pending_.size() + bytes.size() > kBlock) Flush();
    if (bytes.size() >= kBlock) return out_.Write(bytes);
    pending_.append(bytes);
  }
  void Flush() {
    if (pending_.empty()) return;
    out_.Write(pending_);
    pending_.clear();
  }

 private:
  server::BodyWriter& out_;
  std::string pending_;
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
  try {
    templates_.Execute(name, *value, output);
  } catch (...) {
    output.Flush();  // what was rendered before the failure goes out, as it did unbuffered
    throw;
  }
  output.Flush();
}

std::vector<server::StaticFile> StaticFilesOf(std::span<const web::EmbeddedFile> files) {
  std::vector<server::StaticFile> list;
  list.reserve(files.size());
  for (const web::EmbeddedFile& file : files) list.push_back({file.name, file.bytes});
  return list;
}

}  // namespace tallywise::http
