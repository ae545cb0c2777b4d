// Fuzz target: template parsing and execution with hostile sources and hostile values.
//
// The first byte picks the mode:
//   0  the rest is a template source, a zero byte, then values (one per line): the source is
//      parsed and, when it parses, its file and the templates "x" and "page" are executed on a
//      record holding the values (texts, a number, a truth value, lists of one record)
//   1  the rest is values, one per line: the application's own page templates are executed on
//      its page data (user name, e-mail, identifiers, budget names) made of them, and no value
//      holding a markup character may appear unescaped in the pages
// Output goes to a writer that refuses more than 1 MiB, as a closed connection would: a source
// that prints without bound is the template author's affair, not a parsing fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "htmltemplate/template.hpp"
#include "htmltemplate/value.hpp"
#include "http/data.hpp"
#include "tallywise.hpp"
#include "tests/support/fake_auth.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/templates.hpp"

namespace {

using tallywise::htmltemplate::RenderError;
using tallywise::htmltemplate::Set;
using tallywise::htmltemplate::SourceFile;
using tallywise::htmltemplate::Value;
using tallywise::testing::FakeModel;
using tallywise::testing::FakeToken;

struct Item {
  std::string Name;
  std::string URL;
};

struct Record {
  std::string Title;
  std::string Body;
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  const Item* Featured = nullptr;
  std::vector<Item> Items;
  std::vector<std::string> Words;
};

}  // namespace

namespace tallywise::htmltemplate {
template <>
struct Binding<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto members = std::tuple{Bind("Name", &Item::Name), Bind("URL", &Item::URL)};
};
template <>
struct Binding<Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto members = std::tuple{
      Bind("Title", &Record::Title), Bind("Body", &Record::Body), Bind("Count", &Record::Count),
      Bind("Ratio", &Record::Ratio), Bind("Flag", &Record::Flag),
      Bind("Featured", &Record::Featured), Bind("Items", &Record::Items),
      Bind("Words", &Record::Words)};
};
}  // namespace tallywise::htmltemplate

namespace {

class BoundedWriter final : public tallywise::htmltemplate::Writer {
 public:
  void Write(std::string_view bytes) override {
    if (text.size() + bytes.size() > (std::size_t{1} << 20)) throw RenderError("output limit");
    text.append(bytes);
  }
  std::string text;
};

// The i-th line of `values`, or a hostile default.
std::string Line(std::string_view values, int i) {
  for (int k = 0; k < i; ++k) {
    const std::size_t newline = values.find('\n');
    if (newline == std::string_view::npos) return "\"'><script>alert(1)</script>&amp;\xff";
    values.remove_prefix(newline + 1);
  }
  return std::string(values.substr(0, values.find('\n')));
}

std::string Execute(const Set& set, std::string_view name, const Value& data) {
  BoundedWriter out;
  try {
    set.Execute(name, data, out);
  } catch (const RenderError&) {
  }
  return std::move(out.text);
}

// Page values are framed by this byte, which HTML escaping keeps and URL escaping encodes.
constexpr char kMark = '\x02';

std::string Marked(std::string value) {
  std::erase(value, kMark);
  return kMark + value + kMark;
}

// Wherever a marked value reaches the page as text or attribute, its markup characters are
// escaped.
void RequireEscaped(std::string_view page) {
  for (;;) {
    const std::size_t open = page.find(kMark);
    if (open == std::string_view::npos) return;
    const std::size_t close = page.find(kMark, open + 1);
    if (close == std::string_view::npos) std::abort();
    if (page.substr(open + 1, close - open - 1).find_first_of("<>\"'") != std::string_view::npos) {
      std::abort();
    }
    page.remove_prefix(close + 1);
  }
}

void HostileSource(std::string_view input) {
  const std::size_t zero = input.find('\0');
  const std::string_view source = input.substr(0, zero);
  const std::string_view values =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
  const SourceFile files[] = {{"t.html", source}};
  auto set = Set::Parse(files);
  if (!set) return;
  const Item featured{Line(values, 0), Line(values, 1)};
  Record record{.Title = Line(values, 2), .Body = Line(values, 3),
                .Count = static_cast<std::int64_t>(values.size()) - 100,
                .Ratio = static_cast<double>(values.size()) / 7, .Flag = values.size() % 2 == 1,
                .Featured = values.size() % 3 == 0 ? nullptr : &featured,
                .Items = {featured}, .Words = {Line(values, 4)}};
  for (std::string_view name : {"t.html", "x", "page"}) Execute(*set, name, Value::Of(record));
}

void HostileValues(std::string_view values) {
  const Set& pages = tallywise::testing::Templates();
  const auto value = [&](int i) { return Marked(Line(values, i)); };
  const FakeToken token(value(1), value(0), value(2), 1.7e9);
  const tallywise::Budget budget{value(3), value(4), {}};
  // The page data of the application, made of hostile values; .GetBudgets reads this listing.
  FakeModel service;
  service.budgets[token.GetID()] = {budget, {value(5), value(6), {}}};
  const tallywise::http::TemplateData dashboard(token, nullptr, service);
  const tallywise::http::TemplateData page(token, &budget, service);
  const std::string pageTexts[] = {Execute(pages, "dashboard", Value::Of(dashboard)),
                                   Execute(pages, "budget", Value::Of(page))};
  for (const std::string& text : pageTexts) RequireEscaped(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    HostileSource(input);
  } else {
    HostileValues(input);
  }
  return 0;
}
