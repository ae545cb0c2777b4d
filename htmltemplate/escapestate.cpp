/*
 * Tracks where in an HTML document some fixed text ends, and picks the escaper for a value written
 * there. Advance feeds the text byte by byte to a state machine: Step handles tags and attributes,
 * and passes the bytes of raw-text elements to RawByte and those of quoted URL attributes to
 * URLByte. Everything remembered between bytes lives in the EscapeState value, so text may be fed
 * in pieces. EscaperFor then reads that value, and a place it does not accept yields an error
 * worded by Describe.
 */
#include "htmltemplate/escapestate.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace tallywise::htmltemplate::detail {
namespace {

using State = EscapeState::State;
using Attr = EscapeState::Attr;
using URLPart = EscapeState::URLPart;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }


// Attributes whose value is a URL.
constexpr std::array<std::string_view, 17> kURLAttributes = {
    "action", "archive", "background", "cite",     "classid",  "codebase", "data", "formaction",
    "href",   "icon",    "longdesc",   "manifest", "poster",   "profile",  "src",  "usemap",
    "xmlns"};

// Expects a lower-case name, as Step stores it. The data- prefix goes before any other test, so
// data-onclick is judged as onclick and counts as a script. The handler test comes ahead of the
// URL tests, so a name that begins with "on" is a script even if it also contains "url".
Attr AttrKind(std::string_view name) {
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    // A namespace declaration names a URL; otherwise the local name decides, so that
    // xlink:href is a URL attribute and foo:onload an event handler.
    if (name.substr(0, colon) == "xmlns") return Attr::kURL;
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("on")) return Attr::kScript;
  if (name == "style") return Attr::kStyle;
  if (std::find(kURLAttributes.begin(), kURLAttributes.end(), name) != kURLAttributes.end()) {
    return Attr::kURL;
  }
  // Names such as "srcset" or "data-url" carry URLs too; srcset is a list of them and is
  // refused below with the other URL starts.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return Attr::kURL;
  }
  return Attr::kNormal;
}

// Resets every field and not just the state, so that two contexts in plain text compare equal
// whatever tags came before.
void ToText(EscapeState& c) {
  c = EscapeState{};
}

// The end of a start or end tag: what follows depends on the element.
void EndOfTag(EscapeState& c) {
  if (!c.endTag && (c.element == "script" || c.element == "style")) {
    // Moved out first, because ToText clears c.element and RawByte needs the name to recognise the
    // matching end tag.
    std::string element = std::move(c.element);
    ToText(c);
    c.state = State::kRawText;
    c.element = std::move(element);
  } else if (!c.endTag && (c.element == "title" || c.element == "textarea")) {
    std::string element = std::move(c.element);
    ToText(c);
    c.state = State::kRCData;
    c.element = std::move(element);
  } else {
    ToText(c);
  }
}

void StartValue(EscapeState& c, char quote) {
  c.attr = AttrKind(c.attrName);
  c.url = URLPart::kStart;
  c.scheme.clear();
  c.quote = quote;
  c.state = quote != 0 ? State::kAttrValue : State::kUnquotedValue;
}

// Settles the scheme at the first delimiter. For "https:" the letters are collected until the
// colon, found acceptable, and the part becomes kPath; for "javascript:" it becomes kBadScheme. A
// slash, "?" or "#" ahead of any colon means a relative reference, so in "budgets/a:b" the colon
// is not examined.
void URLByte(EscapeState& c, char b) {
  switch (c.url) {
    case URLPart::kStart:
    case URLPart::kScheme:
      if (b == ':') {
        const std::string scheme = AsciiLowered(c.scheme);
        c.url = (scheme == "http" || scheme == "https" || scheme == "mailto") ? URLPart::kPath
                                                                              : URLPart::kBadScheme;
        c.scheme.clear();
      } else if (b == '&') {
        // A character reference could spell the ":" of a scheme; refuse to guess.
        c.url = URLPart::kBadScheme;
        c.scheme.clear();
      } else if (b == '/') {
        c.url = URLPart::kPath;
        c.scheme.clear();
      } else if (b == '?' || b == '#') {
        c.url = URLPart::kQuery;
        c.scheme.clear();
      } else {
        c.url = URLPart::kScheme;
        c.scheme.push_back(b);
      }
      break;
    case URLPart::kPath:
      if (b == '?' || b == '#') c.url = URLPart::kQuery;
      break;
    // Neither part is left before the value ends: a "/" after a refused scheme must not turn it
    // into a path.
    case URLPart::kBadScheme:
    case URLPart::kQuery:
      break;
  }
}

// One byte in a raw-text or RCDATA element: looks for "</element" followed by a delimiter.
void RawByte(EscapeState& c, char b) {
  // The "<" and "/" plus the name, so 8 bytes for script. Once all have matched, the next byte
  // decides: a delimiter ends the element, while the last "s" of "</scripts" starts the search
  // again.
  const std::size_t full = 2 + c.element.size();
  if (c.match == full) {
    if (IsSpace(b) || b == '/' || b == '>') {
      c.element.clear();
      c.match = 0;
      c.endTag = true;
      c.state = State::kTag;
      if (b == '>') EndOfTag(c);
      return;
    }
    c.match = 0;
  }
  // The byte wanted next, by the count matched so far: for script with match at 2 it is
  // element[0], the "s".
  const char expected = c.match == 0 ? '<' : c.match == 1 ? '/' : c.element[c.match - 2];
  if (AsciiLower(b) == expected) {
    ++c.match;
  } else {
    // A "<" that breaks a partial match may itself begin the end tag, as the second one does in
    // "<</script>".
    c.match = (b == '<') ? 1 : 0;
  }
}

void Step(EscapeState& c, char b) {
  switch (c.state) {
    case State::kText:
      if (b == '<') {
        c.state = State::kTagOpen;
        c.endTag = false;
      }
      return;
    case State::kRCData:
    case State::kRawText:
      RawByte(c, b);
      return;
    case State::kTagOpen:
      if (b == '/' && !c.endTag) {
        c.endTag = true;
      } else if (b == '!' && !c.endTag) {
        c.state = State::kMarkup;
        c.dashes = 0;
      } else if (IsAsciiLetter(b)) {
        c.state = State::kTagName;
        c.element.assign(1, AsciiLower(b));
      } else {
        // Not a tag after all: the "<" was text.
        ToText(c);
        // The byte is read again as text, since it may be a "<" that opens a real tag. ToText has
        // set kText, which does not call Step, so this goes one level deep.
        Step(c, b);
      }
      return;
    case State::kMarkup:
      if (b == '-' && c.dashes < 2) {
        if (++c.dashes == 2) {
          c.state = State::kComment;
          c.dashes = 0;
        }
      } else {
        c.state = State::kBogus;
        if (b == '>') ToText(c);
      }
      return;
    case State::kComment:
      if (b == '>' && c.dashes >= 2) {
        ToText(c);
      } else {
        // Counts the unbroken run of dashes up to this byte, so two or more right before ">" end
        // the comment, while dashes split by a space do not.
        c.dashes = (b == '-') ? c.dashes + 1 : 0;
      }
      return;
    case State::kBogus:
      if (b == '>') ToText(c);
      return;
    case State::kTagName:
      if (IsSpace(b) || b == '/') {
        c.state = State::kTag;
      } else if (b == '>') {
        EndOfTag(c);
      } else {
        c.element.push_back(AsciiLower(b));
      }
      return;
    case State::kTag:
      if (b == '>') {
        EndOfTag(c);
      } else if (!IsSpace(b) && b != '/') {
        c.state = State::kAttrName;
        c.attrName.assign(1, AsciiLower(b));
      }
      return;
    case State::kAttrName:
      if (IsSpace(b)) {
        c.state = State::kAfterName;
      } else if (b == '=') {
        c.state = State::kBeforeValue;
      } else if (b == '>') {
        EndOfTag(c);
      } else if (b == '/') {
        c.state = State::kTag;
      } else {
        c.attrName.push_back(AsciiLower(b));
      }
      return;
    case State::kAfterName:
      if (b == '=') {
        c.state = State::kBeforeValue;
      } else if (b == '>') {
        EndOfTag(c);
      } else if (b == '/') {
        c.state = State::kTag;
      } else if (!IsSpace(b)) {
        c.state = State::kAttrName;
        c.attrName.assign(1, AsciiLower(b));
      }
      return;
    case State::kBeforeValue:
      if (b == '"' || b == '\'') {
        StartValue(c, b);
      } else if (b == '>') {
        EndOfTag(c);
      } else if (!IsSpace(b)) {
        // The byte just read is already part of the value, so it is fed again in the new state; a
        // quote of 0 marks the value as unquoted.
        StartValue(c, 0);
        Step(c, b);
      }
      return;
    case State::kAttrValue:
      if (b == c.quote) {
        c.state = State::kTag;
        c.attrName.clear();
        c.scheme.clear();
        c.attr = Attr::kNormal;
        c.url = URLPart::kStart;
        c.quote = 0;
      } else if (c.attr == Attr::kURL) {
        URLByte(c, b);
      }
      return;
    case State::kUnquotedValue:
      // The URL part is not tracked here, because EscaperFor refuses every unquoted value. A "/"
      // stays in the value, although it would end an attribute name.
      if (IsSpace(b)) {
        c.state = State::kTag;
        c.attrName.clear();
        c.attr = Attr::kNormal;
      } else if (b == '>') {
        EndOfTag(c);
      }
      return;
  }
}

}  // namespace

EscapeState Advance(EscapeState c, std::string_view text) {
  for (const char b : text) Step(c, b);
  return c;
}

// A break from either switch leads to the refusal at the end, so a place is refused unless a
// return names it. A URL still at kStart or kScheme ends there too.
Result<Escaper> EscaperFor(const EscapeState& c) {
  switch (c.state) {
    case State::kText:
    case State::kRCData:
      return Escaper::kHTML;
    case State::kAttrValue:
      switch (c.attr) {
        case Attr::kNormal:
          return Escaper::kHTML;
        case Attr::kURL:
          if (c.url == URLPart::kPath) return Escaper::kURLPath;
          if (c.url == URLPart::kQuery) return Escaper::kURLQuery;
          break;
        case Attr::kScript:
        case Attr::kStyle:
          break;
      }
      break;
    default:
      break;
  }
  return Fail(fmt::format("an action cannot be made safe in {}", Describe(c)));
}

std::string Describe(const EscapeState& c) {
  switch (c.state) {
    case State::kText:
      return "HTML text";
    case State::kRCData:
    case State::kRawText:
      return fmt::format("a <{}> element", c.element);
    case State::kMarkup:
    case State::kComment:
    case State::kBogus:
      return "an HTML comment or declaration";
    case State::kTagOpen:
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName:
      return fmt::format("the attributes of <{}>", c.element);
    case State::kBeforeValue:
    case State::kUnquotedValue:
      return fmt::format("the unquoted value of attribute {}", c.attrName);
    case State::kAttrValue:
      switch (c.attr) {
        case Attr::kScript:
          return fmt::format("the event handler attribute {}", c.attrName);
        case Attr::kStyle:
          return "a style attribute";
        case Attr::kURL:
          // EscaperFor has already returned for kPath and kQuery when it asks for this text, so
          // its refusals with the second wording are at kStart or kScheme.
          return c.url == URLPart::kBadScheme
                     ? fmt::format("URL attribute {} after an unsafe scheme", c.attrName)
                     : fmt::format("the scheme position of URL attribute {}", c.attrName);
        case Attr::kNormal:
          break;
      }
      return fmt::format("attribute {}", c.attrName);
  }
  return "an unknown context";
}

}  // namespace tallywise::htmltemplate::detail
