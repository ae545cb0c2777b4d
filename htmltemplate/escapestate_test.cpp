/*
 * Checks the context tracking from outside: fixed text goes in through Advance, and EscaperFor
 * tells what an action right after it would get. One test runs a table of short texts, each ending
 * at the spot in question, and expects either an escaper or a refusal. The other cuts one longer
 * document at each position and checks that the two pieces lead to the same context as the whole.
 */
#include "htmltemplate/escapestate.hpp"

#include <gtest/gtest.h>

namespace tallywise::htmltemplate::detail {
namespace {

// What an action after the given fixed text gets: an escaper, or a refusal (kUnset).
struct Case {
  const char* name;
  std::string_view before;
  // kUnset is only the table's mark for a refusal; EscaperFor reports a refusal as an error.
  Escaper expected;
};

TEST(EscapeState, ActionAfterFixedText) {
  // Neighbouring rows often differ by a few bytes to mark a border. In the row with a character
  // reference, the "&" makes the URL part kBadScheme and the "/" at the end does not lift that, so
  // the action is refused. In the row with the similar end tag, the extra "s" follows a full match
  // but is no delimiter, so the text is still script.
  const Case cases[] = {
      {"start of a document", "", Escaper::kHTML},
      {"text in an element", "<div class=\"x\">", Escaper::kHTML},
      {"after a closed tag", "<br/>", Escaper::kHTML},
      {"a lone < followed by space is text", "a < b ", Escaper::kHTML},
      {"right after <", "<", Escaper::kUnset},
      {"right after </", "</", Escaper::kUnset},
      {"inside a tag name", "<di", Escaper::kUnset},
      {"attribute name position", "<div ", Escaper::kUnset},
      {"after an attribute name", "<div class", Escaper::kUnset},
      {"unquoted value", "<div class=", Escaper::kUnset},
      {"unquoted value begun", "<div class=a", Escaper::kUnset},
      {"double-quoted value", "<div class=\"", Escaper::kHTML},
      {"single-quoted value", "<div title='x ", Escaper::kHTML},
      {"> inside a quoted value stays in it", "<div title=\"a>b ", Escaper::kHTML},
      {"after a quoted value", "<div class=\"a\" ", Escaper::kUnset},
      {"script element", "<script>var x = ", Escaper::kUnset},
      {"script with attributes", "<script type=\"text/javascript\">", Escaper::kUnset},
      {"style element", "<style>p { color: ", Escaper::kUnset},
      {"after the script ends", "<script>a</script>", Escaper::kHTML},
      {"end tag in upper case with space", "<script>a</SCRIPT >", Escaper::kHTML},
      {"a similar end tag does not end it", "<script>a</scripts>", Escaper::kUnset},
      {"markup inside script is script", "<script>'<div>'", Escaper::kUnset},
      {"title text", "<title>", Escaper::kHTML},
      {"textarea text", "<textarea name=\"n\">", Escaper::kHTML},
      {"inside a comment", "<!-- ", Escaper::kUnset},
      {"> alone does not end a comment", "<!-- a > b ", Escaper::kUnset},
      {"after a comment", "<!-- a -->", Escaper::kHTML},
      {"after the doctype", "<!DOCTYPE html>\n<html>", Escaper::kHTML},
      {"event handler attribute", "<a onclick=\"f(", Escaper::kUnset},
      {"data- prefixed handler name", "<a data-onclick=\"", Escaper::kUnset},
      {"style attribute", "<p style=\"color: ", Escaper::kUnset},
      {"start of href", "<a href=\"", Escaper::kUnset},
      {"scheme position of href", "<a href=\"java", Escaper::kUnset},
      {"javascript scheme", "<a href=\"javascript:", Escaper::kUnset},
      {"character reference before the scheme", "<a href=\"&#106;avascript:/", Escaper::kUnset},
      {"relative path", "<a href=\"budgets/", Escaper::kURLPath},
      {"absolute path", "<a href=\"/budgets/", Escaper::kURLPath},
      {"http scheme", "<a href=\"https://example.org/", Escaper::kURLPath},
      {"upper-case scheme", "<a href=\"HTTP://example.org/", Escaper::kURLPath},
      {"mailto", "<a href='mailto:", Escaper::kURLPath},
      {"query part", "<a href=\"/search?q=", Escaper::kURLQuery},
      {"fragment", "<a href=\"/page#", Escaper::kURLQuery},
      {"src", "<img src=\"/img/", Escaper::kURLPath},
      {"form action", "<form action=\"/api/", Escaper::kURLPath},
      {"upper-case attribute name", "<A HREF=\"/x/", Escaper::kURLPath},
      {"attribute named like a URL", "<div data-url=\"", Escaper::kUnset},
      {"srcset start", "<img srcset=\"", Escaper::kUnset},
      {"namespaced href start", "<svg><a xlink:href=\"", Escaper::kUnset},
      {"namespaced href path", "<svg><a xlink:href=\"/x/", Escaper::kURLPath},
      {"namespaced event handler", "<svg foo:onload=\"", Escaper::kUnset},
      {"namespace declaration", "<svg xmlns:x=\"", Escaper::kUnset},
      {"namespaced ordinary attribute", "<svg xml:lang=\"", Escaper::kHTML},
      {"ordinary attribute after a URL one", "<a href=\"/x\" title=\"", Escaper::kHTML},
  };
  for (const Case& c : cases) {
    const EscapeState context = Advance(EscapeState{}, c.before);
    const auto escaper = EscaperFor(context);
    if (c.expected == Escaper::kUnset) {
      EXPECT_FALSE(escaper.has_value()) << c.name << ": accepted in " << Describe(context);
    } else {
      // An ASSERT, because the next line dereferences the result. Its failure ends the whole test,
      // so later rows do not run, whereas a failed EXPECT goes on to the next row.
      ASSERT_TRUE(escaper.has_value()) << c.name << ": " << escaper.error().message;
      EXPECT_EQ(*escaper, c.expected) << c.name;
    }
  }
}

// The comparison covers all fields of EscapeState, so a leftover name, count or scheme fails just
// as a wrong state does. The text holds a doctype, a script with a false end tag, a URL with a
// query, both kinds of quotes and a comment, so that cuts also fall inside partial matches.
TEST(EscapeState, SplitTextEndsWhereWholeTextEnds) {
  // Actions split the fixed text anywhere; feeding it in pieces must change nothing.
  const std::string_view text =
      "<!DOCTYPE html><title>T</title><script>if (a</b) {}</script>"
      "<a href=\"/x?y=1\" onclick='z'>k</a><!-- c --><div class=\"a\">";
  const EscapeState whole = Advance(EscapeState{}, text);
  // The bound includes text.size(), so an empty second piece is tried as well as an empty first
  // one.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const EscapeState split =
        Advance(Advance(EscapeState{}, text.substr(0, cut)), text.substr(cut));
    EXPECT_EQ(split, whole) << "cut at " << cut;
  }
  // The last ">" closes the div, so the walk must end in text; without this line, a walk stuck in
  // the same wrong state both times would pass.
  EXPECT_EQ(whole.state, EscapeState::State::kText);
}

}  // namespace
}  // namespace tallywise::htmltemplate::detail
