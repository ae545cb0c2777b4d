/*
 * Checks the two things http/pages.hpp offers, without an engine or a socket. Templates are parsed
 * from a small in-memory source, rendered through TemplatePages into a string, and compared with
 * the expected text or an expected RenderError; the static file list is compared with its input by
 * address.
 */
#include "http/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "htmltemplate/value.hpp"

namespace tallywise::http {
namespace {

struct Tile {
  std::string name;
};

}  // namespace
}  // namespace tallywise::http

// A specialization has to stand in a namespace that encloses the template, so tallywise::http is
// closed around it. It must also come before the first Value::Of on a Tile.
template <>
struct tallywise::htmltemplate::Binding<tallywise::http::Tile> {
  static constexpr auto members = std::tuple{Bind("Name", &tallywise::http::Tile::name)};
};

namespace tallywise::http {
namespace {

// Appends instead of assigning, because the renderer may hand over a page in several pieces.
class Collect final : public server::BodyWriter {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// "tile" reads a field and "plain" reads none, so "plain" can also be rendered without data.
const htmltemplate::SourceFile kFiles[] = {
    {"pages.html", "{{define \"tile\"}}<b>{{.Name}}</b>{{end}}{{define \"plain\"}}plain{{end}}"},
};

TEST(TemplatePages, RendersTheValueAHandlerPasses) {
  auto set = htmltemplate::Set::Parse(kFiles);
  ASSERT_TRUE(set) << set.error().message;
  const TemplatePages pages(*set);
  const Tile tile{"a<b"};
  const htmltemplate::Value value = htmltemplate::Value::Of(tile);
  const struct {
    const char* name;
    std::string_view page;
    server::PageData data;
    const char* want;  // nullptr: a RenderError
  } kCases[] = {
      {"a bound record", "tile", server::PageData::Of(value), "<b>a&lt;b</b>"},
      {"no data", "plain", server::PageData(), "plain"},
      {"the empty value", "plain", server::PageData::Of(htmltemplate::Value()), "plain"},
      {"an unknown page", "missing", server::PageData(), nullptr},
      {"data of another type", "tile", server::PageData::Of(tile), nullptr},
  };
  // The last case passes the Tile itself, not a Value made from it, so Render finds data of the
  // wrong type and throws.
  for (const auto& c : kCases) {
    Collect out;
    if (c.want == nullptr) {
      EXPECT_THROW(pages.Render(c.page, c.data, out), htmltemplate::RenderError) << c.name;
      continue;
    }
    pages.Render(c.page, c.data, out);
    EXPECT_EQ(out.text, c.want) << c.name;
  }
}

TEST(StaticFilesOf, KeepsNamesAndBytesInPlace) {
  const web::EmbeddedFile files[] = {{"static/a.txt", "a"}, {"static/b/c.css", "c"}};
  const std::vector<server::StaticFile> list = StaticFilesOf(files);
  ASSERT_EQ(list.size(), 2u);
  // Comparing data() pointers rather than text shows that the records point into the same bytes
  // and nothing was copied.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name.data(), files[i].name.data());
    EXPECT_EQ(list[i].bytes.data(), files[i].bytes.data());
    EXPECT_EQ(list[i].bytes.size(), files[i].bytes.size());
  }
}

}  // namespace
}  // namespace tallywise::http
