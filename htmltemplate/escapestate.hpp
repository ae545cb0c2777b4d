// escapestate.hpp: where in an HTML document a template's output stands (internal to the engine).
//
// The escaping pass feeds a template's fixed text through Advance, byte by byte, and asks
// EscaperFor at every action. Only the places this code base needs are accepted: HTML text,
// the text of <title> and <textarea>, quoted attribute values, and URL attributes once their
// scheme is settled. Everything else (script and style, event handler and style attributes,
// tag and attribute names, unquoted values, HTML comments, the start of a URL) is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/tree.hpp"
#include "tallywise.hpp"

namespace tallywise::htmltemplate::detail {

struct EscapeState {
  enum class State : std::uint8_t {
    kText,            // HTML text
    kRCData,          // text of <title> or <textarea>, up to its end tag
    kRawText,         // text of <script> or <style>, up to its end tag
    kMarkup,          // after "<!": a comment opening, a doctype, or a bogus comment
    kComment,         // inside <!-- -->
    kBogus,           // inside <!DOCTYPE ...> or another "<!" declaration, up to ">"
    kTagOpen,         // after "<" or "</": a tag name may follow
    kTagName,         // inside a tag name
    kTag,             // inside a tag, between attributes
    kAttrName,        // inside an attribute name
    kAfterName,       // after an attribute name; "=" may follow
    kBeforeValue,     // after "="
    kAttrValue,       // inside a quoted attribute value
    kUnquotedValue,   // inside an unquoted attribute value
  };
  enum class Attr : std::uint8_t { kNormal, kURL, kScript, kStyle };
  enum class URLPart : std::uint8_t {
    kStart,      // nothing of the URL yet
    kScheme,     // some text, but no ":", "/", "?" or "#": the scheme is not yet settled
    kBadScheme,  // a scheme other than http, https or mailto, or a character reference in it
    kPath,       // scheme settled (or a relative reference), before "?" or "#"
    kQuery,      // after "?" or "#"
  };

  State state = State::kText;
  Attr attr = Attr::kNormal;
  URLPart url = URLPart::kStart;
  char quote = 0;         // kAttrValue: '"' or '\''
  bool endTag = false;    // the tag being read is an end tag
  int dashes = 0;         // kMarkup, kComment: trailing "-" seen
  std::size_t match = 0;  // kRCData, kRawText: bytes of "</element" matched so far
  std::string element;    // lower-case name of the tag being read, or of the raw-text element
  std::string attrName;   // lower-case name of the attribute being read
  std::string scheme;     // kAttrValue of a URL while kScheme: the text so far

  friend bool operator==(const EscapeState&, const EscapeState&) = default;
};

// Advance returns the context after `text` has been written in context `c`.
[[nodiscard]] EscapeState Advance(EscapeState c, std::string_view text);

// EscaperFor returns the escaper for an action in context `c`, or an error text saying why an
// action cannot stand there.
[[nodiscard]] Result<Escaper> EscaperFor(const EscapeState& c);

// Describe names the context for error messages ("HTML text", "<script> element", ...).
[[nodiscard]] std::string Describe(const EscapeState& c);

}  // namespace tallywise::htmltemplate::detail
