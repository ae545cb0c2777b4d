/*
 * Checks the template engine through Set: sources go into Set::Parse, the set renders a Value into
 * a Writer that collects a string, and the output or error text is compared. Book and Shelf with
 * their Bindings serve as the data, and Shelf counts calls to show how often an operation is
 * evaluated. Values only view the data, so each datum is a local that lives past its rendering.
 */
#include "htmltemplate/template.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Book {
  std::string Name;
  int Pages = 0;
  double Rating = 0;
  bool Lent = false;
};

// A record whose operation returns a fresh list by value and counts its calls.
struct Shelf {
  std::string Title;
  const Book* Featured = nullptr;
  std::vector<Book> books;
  // Mutable because Books is const, and atomic because ParsedSetIsSharedByThreads calls Books on
  // one Shelf from four threads at once.
  mutable std::atomic<int> calls{0};

  // Returning by value sends the list through Keeper in Reach; a reference would be viewed in
  // place and the lifetime test would prove nothing.
  std::vector<Book> Books() const {
    ++calls;
    return books;
  }
  std::string Label() const { return "shelf: " + Title + " (a label long enough to allocate)"; }
};

}  // namespace

namespace tallywise::htmltemplate {
// Must be declared before the first use of Value::Of on a Book or a Shelf, since the Bound concept
// looks for this specialisation when the type is checked.
template <>
struct Binding<Book> {
  static constexpr std::string_view name = "Book";
  static constexpr auto members =
      std::tuple{Bind("Name", &Book::Name), Bind("Pages", &Book::Pages),
                 Bind("Rating", &Book::Rating), Bind("Lent", &Book::Lent)};
};
template <>
struct Binding<Shelf> {
  // Appears in error messages: the failure cases expect "type Shelf", and without this member
  // TypeNameOf would give "record".
  static constexpr std::string_view name = "Shelf";
  static constexpr auto members =
      std::tuple{Bind("Title", &Shelf::Title), Bind("Featured", &Shelf::Featured),
                 Bind("Books", &Shelf::Books), Bind("Label", &Shelf::Label)};
};

namespace {

class StringWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Records a parse failure with ADD_FAILURE and goes on, as ASSERT_ macros need a function
// returning void. The fallback is a set parsed from no files, in which a later Execute throws
// RenderError.
Set MustParse(std::string_view source) {
  const SourceFile files[] = {{"t.html", source}};
  auto set = Set::Parse(files);
  if (!set) ADD_FAILURE() << set.error().message;
  return set ? std::move(*set) : *Set::Parse({});
}

// The writer is local, so when Execute throws, the partial output is lost; a test that checks it
// needs its own StringWriter.
std::string Render(const Set& set, std::string_view name, const Value& data) {
  StringWriter out;
  set.Execute(name, data, out);
  return out.text;
}

// Renders template "x" defined by `body`.
std::string RenderBody(std::string_view body, const Value& data) {
  const std::string source = "{{define \"x\"}}" + std::string(body) + "{{end}}";
  return Render(MustParse(source), "x", data);
}

struct ParseErrorCase {
  const char* name;
  std::string_view source;
  std::string_view expected;  // a part of the error text
};

TEST(SetParse, ErrorsNameFileLineAndCause) {
  // Lines count from 1: two newlines before {{html .Name}} give t.html:3. The href rows fail at
  // the start of the value and after "javascript:", whereas EscapesByContext accepts an action
  // after "/b/".
  const ParseErrorCase cases[] = {
      {"unclosed action", "a\n{{define \"x\"}}{{.Name", "t.html:2: unclosed action"},
      {"unclosed comment", "{{/* no end", "t.html:1: unclosed comment"},
      {"unknown function", "{{define \"x\"}}\n\n{{html .Name}}{{end}}",
       "t.html:3: function \"html\" not defined"},
      {"variable", "{{define \"x\"}}{{$x}}{{end}}", "variables are not supported"},
      {"pipe", "{{define \"x\"}}{{.A | printf}}{{end}}", "unexpected \"|\""},
      {"if is not supported", "{{define \"x\"}}{{if .A}}{{end}}{{end}}", "{{if}} is not supported"},
      {"two operands", "{{define \"x\"}}{{.A .B}}{{end}}", "unexpected operand"},
      {"empty action", "{{define \"x\"}}{{ }}{{end}}", "missing value for command"},
      {"missing end", "{{define \"x\"}}\n{{range .A}}", "t.html:2: unexpected EOF"},
      {"stray end", "{{end}}", "unexpected {{end}}"},
      {"define twice", "{{define \"x\"}}{{end}}\n{{define \"x\"}}{{end}}",
       "t.html:2: template \"x\" defined twice"},
      {"define inside define", "{{define \"x\"}}{{define \"y\"}}{{end}}{{end}}",
       "inside another template"},
      {"unknown template", "{{define \"x\"}}{{template \"nope\"}}{{end}}",
       "no such template \"nope\""},
      {"action in a script", "{{define \"x\"}}<script>\nvar n = {{.Name}};</script>{{end}}",
       "t.html:2: {{.Name}}: an action cannot be made safe in a <script> element"},
      {"action in a style element", "{{define \"x\"}}<style>{{.}}</style>{{end}}",
       "<style> element"},
      {"unquoted attribute", "{{define \"x\"}}<a title={{.Name}}>{{end}}",
       "unquoted value of attribute title"},
      {"attribute name", "{{define \"x\"}}<a {{.Name}}>{{end}}", "the attributes of <a>"},
      {"tag name", "{{define \"x\"}}<{{.Name}}>{{end}}", "a tag name"},
      {"event handler", "{{define \"x\"}}<a onclick=\"go({{.ID}})\">{{end}}",
       "event handler attribute onclick"},
      {"scheme position", "{{define \"x\"}}<a href=\"{{.ID}}\">{{end}}",
       "the scheme position of URL attribute href"},
      {"unsafe scheme", "{{define \"x\"}}<a href=\"javascript:{{.ID}}\">{{end}}",
       "after an unsafe scheme"},
      {"HTML comment", "{{define \"x\"}}<!-- {{.Name}} -->{{end}}", "an HTML comment"},
      {"template call in an attribute",
       "{{define \"y\"}}{{end}}{{define \"x\"}}<a title=\"{{template \"y\"}}\">{{end}}",
       "only HTML text may include a template"},
      {"range changes the context", "{{define \"x\"}}{{range .A}}<a title=\"{{end}}\">{{end}}",
       "but its body ends in"},
      {"template ends inside a tag", "{{define \"x\"}}<a title=\"{{end}}",
       "template \"x\" ends inside attribute title"},
      {"literal to print", "{{define \"x\"}}{{\"hi\"}}{{end}}", "printing a literal"},
      {"unterminated string", "{{define \"x}}", "unclosed action"},
  };
  for (const ParseErrorCase& c : cases) {
    const SourceFile files[] = {{"t.html", c.source}};
    auto set = Set::Parse(files);
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_NE(set.error().message.find(c.expected), std::string::npos)
        << c.name << ": " << set.error().message;
    EXPECT_TRUE(set.error().message.starts_with("template: t.html:")) << set.error().message;
  }
}

TEST(SetParse, ErrorNamesTheFileItIsIn) {
  const SourceFile files[] = {{"a.html", "{{define \"a\"}}ok{{end}}"},
                              {"b.html", "\n\n{{define \"b\"}}{{.X"}};
  auto set = Set::Parse(files);
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().message.starts_with("template: b.html:3: unclosed action"))
      << set.error().message;
}

TEST(SetExecute, TemplatesAcrossFilesAndByFileName) {
  // page.html calls "part" before the file defining it is parsed; this works because calls are
  // resolved after all files are in the tree.
  const SourceFile files[] = {
      {"page.html", "{{define \"page\"}}<p>{{template \"part\" .}}|{{template \"part\"}}</p>{{end}}"},
      {"part.html", "\n{{define \"part\"}}[{{.Title}}]{{end}}\n"}};
  auto set = Set::Parse(files);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  Shelf shelf;
  shelf.Title = "Tom";
  // Without an argument the included template's "." is nothing, and {{.Title}} fails there.
  EXPECT_THROW(Render(*set, "page", Value::Of(shelf)), RenderError);
  // Here the call without an argument goes to "dot", which prints "." itself: printing nothing
  // gives an empty string, while reading a field of nothing fails.
  const SourceFile simple[] = {
      {"page.html", "{{define \"page\"}}<p>{{template \"part\" .}}{{template \"dot\"}}</p>{{end}}"},
      {"part.html", "\n{{define \"part\"}}[{{.Title}}]{{end}}{{define \"dot\"}}({{.}}){{end}}\n"}};
  set = Set::Parse(simple);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(Render(*set, "page", Value::Of(shelf)), "<p>[Tom]()</p>");
  // Each file is a template too: its top level, here the white space around the definitions.
  EXPECT_EQ(Render(*set, "part.html", Value()), "\n\n");
  EXPECT_THROW(Render(*set, "missing", Value()), RenderError);
  EXPECT_THROW(Render(*set, "", Value()), RenderError);
}

struct RenderCase {
  const char* name;
  std::string_view body;
  std::string_view expected;
};

TEST(SetExecute, EscapesByContext) {
  Book book;
  // One name for every context, with HTML specials, a valid and an invalid percent escape and a
  // two-byte UTF-8 character. In a URL path %41 is kept and %zz becomes %25zz; in a query %41
  // becomes %2541 as well, and the ampersand turns into %26.
  book.Name = "<b>\"Tom\" & 'Jerry' + a b%41%zz\xc3\xa9";
  const RenderCase cases[] = {
      {"HTML text", "<p>{{.Name}}</p>",
       "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43; a b%41%zz\xc3\xa9</p>"},
      {"double-quoted attribute", "<p title=\"{{.Name}}\">",
       "<p title=\"&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43; a b%41%zz\xc3\xa9\">"},
      {"single-quoted attribute", "<p title='{{.Name}}'>",
       "<p title='&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43; a b%41%zz\xc3\xa9'>"},
      {"URL path", "<a href=\"/b/{{.Name}}\">",
       "<a href=\"/b/%3cb%3e%22Tom%22%20&amp;%20%27Jerry%27%20&#43;%20a%20b%41%25zz%c3%a9\">"},
      {"URL query", "<a href=\"/b?n={{.Name}}\">",
       "<a href=\"/b?n=%3cb%3e%22Tom%22%20%26%20%27Jerry%27%20%2b%20a%20b%2541%25zz%c3%a9\">"},
      {"title element", "<title>{{.Name}}</title>",
       "<title>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39; &#43; a b%41%zz\xc3\xa9</title>"},
      {"text after a script", "<script>if (a < b) x();</script>{{.Pages}}",
       "<script>if (a < b) x();</script>0"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(RenderBody(c.body, Value::Of(book)), c.expected) << c.name;
  }
}

TEST(SetExecute, PrintsScalarsAndNothing) {
  Book book{"N", 412, 4.5, true};
  EXPECT_EQ(RenderBody("{{.Pages}} {{.Rating}} {{.Lent}}", Value::Of(book)), "412 4.5 true");
  EXPECT_EQ(RenderBody("[{{.}}]", Value()), "[]");
  // Needs a named variable: Value::Of is deleted for temporaries, because the Value only points at
  // the characters.
  const std::string text = "a&b";
  EXPECT_EQ(RenderBody("[{{.}}]", Value::Of(text)), "[a&amp;b]");
}

TEST(SetExecute, RangeEvaluatesOnceAndKeepsResultsAlive) {
  Shelf shelf;
  // Names longer than any small-string buffer, so a dropped list would be a use after free.
  for (int i = 0; i < 3; ++i) {
    shelf.books.push_back(Book{"book number " + std::to_string(i) + " with a long name", i, 0, false});
  }
  // The list from Books exists only in the evaluator's Keeper while the body runs, and each
  // {{.Name}} reads through a pointer into it. Title is empty, so Label yields two spaces after
  // "shelf:".
  const std::string out = RenderBody("{{range .Books}}<li>{{.Name}}/{{.Pages}}</li>{{end}}|{{.Label}}",
                                     Value::Of(shelf));
  EXPECT_EQ(out,
            "<li>book number 0 with a long name/0</li><li>book number 1 with a long name/1</li>"
            "<li>book number 2 with a long name/2</li>|shelf:  (a label long enough to allocate)");
  // One call for three elements; evaluating .Books again for its size or for each element would
  // raise the count.
  EXPECT_EQ(shelf.calls.load(), 1);
}

TEST(SetExecute, RangeOverEmptyListOrNothingWritesNoBody) {
  Shelf shelf;
  EXPECT_EQ(RenderBody("<ul>{{range .Books}}<li>{{.Name}}</li>{{end}}</ul>", Value::Of(shelf)),
            "<ul></ul>");
  EXPECT_EQ(RenderBody("<ul>{{range .}}<li>x</li>{{end}}</ul>", Value()), "<ul></ul>");
  const std::vector<Book> none;
  EXPECT_EQ(RenderBody("<ul>{{range .}}<li>x</li>{{end}}</ul>", Value::Of(none)), "<ul></ul>");
}

TEST(SetExecute, NullPointerFieldsReadAsNothing) {
  Shelf shelf;
  // Make turns a null Book pointer into a Value of kind kNone, which prints as empty; a further
  // field lookup on it fails and must raise an error.
  EXPECT_EQ(RenderBody("[{{.Featured}}]", Value::Of(shelf)), "[]");
  EXPECT_THROW(RenderBody("{{.Featured.Name}}", Value::Of(shelf)), RenderError);
  const Book book{"Featured one", 1, 0, false};
  shelf.Featured = &book;
  EXPECT_EQ(RenderBody("{{.Featured.Name}}", Value::Of(shelf)), "Featured one");
}

TEST(SetExecute, FailuresRaiseRenderErrorAfterWhatWasWritten) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view message;  // a part of the error text
  };
  const Case cases[] = {
      {"unknown field", "before {{.Nope}}",
       "executing \"x\" at <.Nope>: can't evaluate field Nope in type Shelf"},
      {"field of a text", "before {{.Title.Size}}", "can't evaluate field Size in type text"},
      {"printing a record", "before {{.}}", "can't print a value of type Shelf"},
      {"printing a list", "before {{.Books}}", "can't print a value of type list"},
      {"range over a text", "before {{range .Title}}x{{end}}", "range can't iterate over text"},
  };
  Shelf shelf;
  for (const Case& c : cases) {
    // The source is a temporary that ends with this statement; the set stays usable because the
    // tree stores names and text as std::string.
    const Set set = MustParse("{{define \"x\"}}" + std::string(c.body) + "{{end}}");
    StringWriter out;
    try {
      set.Execute("x", Value::Of(shelf), out);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RenderError& e) {
      EXPECT_NE(std::string_view(e.what()).find(c.message), std::string_view::npos)
          << c.name << ": " << e.what();
    }
    // Holds Execute to its rule that bytes written before a failure stay written, and shows that
    // the failing action adds none: the range over a text never writes its x.
    EXPECT_EQ(out.text, "before ") << c.name;
  }
}

TEST(SetExecute, EndlessRecursionIsARenderError) {
  // The call to itself has to parse, since a cycle is no parse error; the failure comes only when
  // running, before the call stack is used up.
  const Set set = MustParse("{{define \"r\"}}x{{template \"r\"}}{{end}}");
  EXPECT_THROW(Render(set, "r", Value()), RenderError);
}

TEST(SetExecute, TrimMarkersAndComments) {
  const RenderCase cases[] = {
      {"trim both sides", "a  \n {{- .Title -}} \n\t b", "aTb"},
      {"trim left only", "a {{- .Title }} b", "aT b"},
      {"trim right only", "a {{ .Title -}} b", "a Tb"},
      {"dash without space is no trim marker", "a {{.Title}} -b", "a T -b"},
      {"comment", "a{{/* not shown {{.Title}} */}}b", "ab"},
      {"comment over lines", "a{{/* one\ntwo */}}b", "ab"},
      {"trimmed comment", "a \n{{- /* x */ -}}\n b", "ab"},
      {"range with trims", "<ul>\n{{- range .Books}}\n  <li>{{.Name}}</li>\n{{- end}}\n</ul>",
       "<ul>\n  <li>B</li>\n</ul>"},
  };
  Shelf shelf;
  shelf.Title = "T";
  shelf.books.push_back(Book{"B", 0, 0, false});
  for (const RenderCase& c : cases) {
    EXPECT_EQ(RenderBody(c.body, Value::Of(shelf)), c.expected) << c.name;
  }
}

TEST(SetExecute, QuotedNamesMayHoldBraces) {
  // The name a}}b contains the closing marker inside quotes; taking the first }} as the end would
  // cut both the define and the call short.
  const Set set = MustParse("{{define \"a}}b\"}}ok{{end}}{{define \"x\"}}{{template \"a}}b\"}}{{end}}");
  EXPECT_EQ(Render(set, "x", Value()), "ok");
}

TEST(SetExecute, ParsedSetIsSharedByThreads) {
  const Set set = MustParse("{{define \"x\"}}{{range .Books}}<i>{{.Name}}</i>{{end}}{{end}}");
  Shelf shelf;
  for (int i = 0; i < 50; ++i) shelf.books.push_back(Book{"n&" + std::to_string(i), i, 0, false});
  // Rendered before the threads start, so a RenderError shows up here as a test failure; escaping
  // from a thread it would end the process.
  const std::string expected = Render(set, "x", Value::Of(shelf));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, so `set`, `shelf` and `expected` must stay unchanged until the joins.
    // Four threads with 50 renders each make 200 renders, and each calls Books, which copies the
    // list.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (Render(set, "x", Value::Of(shelf)) != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tallywise::htmltemplate
