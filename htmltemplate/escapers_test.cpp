/*
 * Checks WriteEscaped against a table of inputs for its three escapers, and checks that an unset
 * escaper throws. Each row goes through a helper that joins the written slices into one string, so
 * the tests compare the whole output and not how it was cut into writes. The rows cover characters
 * that change, characters that stay, and edges such as empty input, NUL, invalid UTF-8 and
 * incomplete percent sequences.
 */
#include "htmltemplate/escapers.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tallywise::htmltemplate::detail {
namespace {

class StringWriter : public Writer {
 public:
  // Appends, because one value may arrive in several writes; keeping just the last slice would
  // lose the rest.
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

std::string Escaped(Escaper escaper, std::string_view value) {
  StringWriter out;
  WriteEscaped(escaper, value, out);
  return out.text;
}

struct Case {
  const char* name;
  Escaper escaper;
  // A view and not a C string, so that an input can hold a NUL. Such rows need the sv suffix,
  // since a plain literal would end at the NUL.
  std::string_view input;
  std::string_view expected;
};

TEST(WriteEscaped, Table) {
  using namespace std::string_view_literals;
  // The U+FFFD row splits its expected literal because b is a hexadecimal digit and would be read
  // as part of the escape before it. In the row for %4 the percent lacks its second digit, so it
  // becomes %25 and the 4 stays, giving %254.
  const Case cases[] = {
      {"plain text unchanged", Escaper::kHTML, "Haushalt 2024", "Haushalt 2024"},
      {"markup", Escaper::kHTML, "<b>Ann</b>", "&lt;b&gt;Ann&lt;/b&gt;"},
      {"quotes", Escaper::kHTML, R"(say "hi" 'there')", "say &#34;hi&#34; &#39;there&#39;"},
      {"ampersand and plus", Escaper::kHTML, "Food & Drink + more",
       "Food &amp; Drink &#43; more"},
      {"existing reference is escaped again", Escaper::kHTML, "&amp;", "&amp;amp;"},
      {"NUL becomes U+FFFD", Escaper::kHTML, "a\0b"sv, "a\xEF\xBF\xBD" "b"},
      {"non-ASCII unchanged", Escaper::kHTML, "Für Büro €", "Für Büro €"},
      {"invalid UTF-8 unchanged", Escaper::kHTML, "\xff\xfe", "\xff\xfe"},
      {"only specials", Escaper::kHTML, "<>", "&lt;&gt;"},
      {"empty", Escaper::kHTML, "", ""},

      {"ULID passes", Escaper::kURLPath, "01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"space", Escaper::kURLPath, "a b", "a%20b"},
      {"valid percent sequence kept", Escaper::kURLPath, "a%20b%7E", "a%20b%7E"},
      {"lone percent", Escaper::kURLPath, "100%", "100%25"},
      {"percent with one hex digit", Escaper::kURLPath, "%4", "%254"},
      {"percent with non-hex", Escaper::kURLPath, "%zz", "%25zz"},
      {"reserved kept, & and + as references", Escaper::kURLPath, "!#$&*+,/:;=?@[]",
       "!#$&amp;*&#43;,/:;=?@[]"},
      {"quotes and angles percent-escaped", Escaper::kURLPath, R"("'<>)", "%22%27%3c%3e"},
      {"non-ASCII bytes, lower-case hex", Escaper::kURLPath, "é", "%c3%a9"},
      {"parentheses escaped", Escaper::kURLPath, "f(x)", "f%28x%29"},
      {"NUL", Escaper::kURLPath, "\0"sv, "%00"},

      {"query: reserved escaped", Escaper::kURLQuery, "a&b=c+d", "a%26b%3dc%2bd"},
      {"query: percent escaped", Escaper::kURLQuery, "50%", "50%25"},
      {"query: unreserved kept", Escaper::kURLQuery, "A-z_0.9~", "A-z_0.9~"},
      {"query: space and quote", Escaper::kURLQuery, "a \"b\"", "a%20%22b%22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.escaper, c.input), c.expected) << c.name;
  }
}

TEST(WriteEscaped, UnsetEscaperIsARenderError) {
  StringWriter out;
  EXPECT_THROW(WriteEscaped(Escaper::kUnset, "x", out), RenderError);
}

}  // namespace
}  // namespace tallywise::htmltemplate::detail
