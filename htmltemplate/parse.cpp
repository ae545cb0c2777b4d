/*
 * Turns template source into trees of nodes and adds them to a Tree. Run cuts the source at the
 * delimiters, sends plain text to AddText and the inside of an action to Action, which has Lex
 * split it into tokens and then appends a node or opens or closes a frame. The stack of frames
 * says where new nodes go: into the innermost open range or define, or else the file's own
 * template. Finished templates wait in pending_ until the whole file has parsed, so a syntax error
 * leaves the Tree unchanged.
 */
#include "htmltemplate/parse.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "htmltemplate/limits.hpp"

namespace tallywise::htmltemplate::detail {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsAsciiDigit(c); }

int CountLines(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One word of an action.
struct Token {
  enum class Kind { kWord, kPipeline, kString };
  Kind kind;
  std::string text;           // kWord: the word; kString: the unquoted value
  Pipeline pipeline;          // kPipeline
};

class Parser {
 public:
  Parser(std::string_view file, std::string_view source, Tree& tree)
      : file_(file), source_(source), tree_(tree) {}

  Status Run() {
    auto root = std::make_unique<Template>();
    root->name = std::string(file_);
    root->file = std::string(file_);
    // The file's own template is named after the file, so parsing the same name twice into one
    // tree fails here.
    if (tree_.templates.contains(root->name)) {
      return Error(1, fmt::format("template \"{}\" defined twice", root->name));
    }
    // The frame points into the Template on the heap, so moving the unique_ptr into pending_
    // leaves the pointer valid.
    frames_.push_back(Frame{&root->body, Frame::Kind::kRoot, 1, nullptr});
    pending_.push_back(std::move(root));

    std::size_t pos = 0;
    bool trimNext = false;
    while (pos < source_.size()) {
      const std::size_t open = source_.find(kOpen, pos);
      std::string_view text = source_.substr(pos, open == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : open - pos);
      // Lines are counted before trimming, so line breaks that a trim marker removes still count,
      // and a text node keeps the line where its text began.
      const int textLine = line_;
      line_ += CountLines(text);
      if (trimNext) text = base::TrimLeft(text, base::kBlanksAndLineEnds);
      if (open == std::string_view::npos) {
        AddText(text, textLine);
        break;
      }
      std::size_t inner = open + kOpen.size();
      // A "-" trims only with a space after it. In "a {{- .X -}} b" the text before loses its
      // blank here; the marker at the end sets trimAfter, which is carried over as trimNext and
      // strips the blank before "b".
      const bool trimBefore =
          inner + 1 < source_.size() && source_[inner] == '-' && IsSpace(source_[inner + 1]);
      if (trimBefore) {
        text = base::TrimRight(text, base::kBlanksAndLineEnds);
        ++inner;
      }
      AddText(text, textLine);

      const int actionLine = line_;
      std::size_t close = 0;
      bool trimAfter = false;
      std::string_view content;
      // Comments are looked for before FindClose runs, because they may hold a "}}" or an unpaired
      // quote. Spaces may stand before the comment only after a trim marker; otherwise the text
      // goes on to Lex, which rejects the slash.
      if (auto start = SkipSpaceIf(inner, trimBefore); source_.substr(start).starts_with("/*")) {
        const std::size_t end = source_.find("*/", start + 2);
        if (end == std::string_view::npos) return Error(actionLine, "unclosed comment");
        std::size_t after = end + 2;
        if (source_.substr(after).starts_with(kClose)) {
          close = after;
        } else if (after + 1 < source_.size() && IsSpace(source_[after]) &&
                   source_.substr(after + 1).starts_with("-}}")) {
          // The space is at after and the "-" at after + 1, so close lands on the "}}", as in the
          // branch above.
          close = after + 2;
          trimAfter = true;
        } else {
          return Error(actionLine, "comment ends before closing delimiter");
        }
        line_ += CountLines(source_.substr(inner, close - inner));
      } else {
        auto found = FindClose(inner);
        if (!found) return Error(actionLine, "unclosed action");
        close = *found;
        content = source_.substr(inner, close - inner);
        if (content.size() >= 2 && content.back() == '-' && IsSpace(content[content.size() - 2])) {
          // The marker is cut off because Lex would reject the "-" as an unexpected character.
          content.remove_suffix(1);
          trimAfter = true;
        }
        line_ += CountLines(content);
        if (Status s = Action(content, actionLine); !s) return s;
      }
      pos = close + kClose.size();
      trimNext = trimAfter;
    }
    // The root frame is not popped, so anything above it is a block without its end; the innermost
    // one is reported.
    if (frames_.size() > 1) {
      const Frame& open = frames_.back();
      return Error(open.line, open.kind == Frame::Kind::kDefine
                                  ? "unexpected EOF: {{define}} without {{end}}"
                                  : "unexpected EOF: {{range}} without {{end}}");
    }
    for (auto& t : pending_) {
      // Copied first, because t is moved from in the call that uses the name. Duplicates were
      // refused when each template was opened, so emplace finds the name free.
      std::string name = t->name;
      tree_.order.push_back(t.get());
      tree_.templates.emplace(std::move(name), std::move(t));
    }
    return {};
  }

 private:
  struct Frame {
    enum class Kind { kRoot, kDefine, kRange };
    // Where new nodes of this block go. For a range this points into a node held by the outer
    // vector, and stays valid because nodes are appended only to the innermost frame: the outer
    // vector does not grow until the range has ended.
    std::vector<Node>* nodes;
    Kind kind;
    int line;
    Template* define;  // kDefine
  };

  // Returns a bare unexpected value, which converts to Status as well as to the Result of Lex. The
  // type is qualified because this method hides the name Error.
  std::unexpected<tallywise::Error> Error(int line, std::string_view message) const {
    return Fail(fmt::format("template: {}:{}: {}", file_, line, message));
  }


  std::size_t SkipSpaceIf(std::size_t pos, bool skip) const {
    while (skip && pos < source_.size() && IsSpace(source_[pos])) ++pos;
    return pos;
  }

  // The position of the "}}" that closes the action starting at `pos`, skipping quoted text.
  std::optional<std::size_t> FindClose(std::size_t pos) const {
    while (pos < source_.size()) {
      const char c = source_[pos];
      // Quoted text is skipped so that a "}}" inside a template name does not end the action. A
      // backslash hides the next character in double quotes only. A line break there makes the
      // action count as unclosed, while a backquoted string may span lines.
      if (c == '"' || c == '`') {
        ++pos;
        while (pos < source_.size() && source_[pos] != c) {
          if (c == '"' && source_[pos] == '\\') ++pos;
          if (c == '"' && pos < source_.size() && source_[pos] == '\n') return std::nullopt;
          ++pos;
        }
        if (pos >= source_.size()) return std::nullopt;
        ++pos;
      } else if (source_.substr(pos).starts_with(kClose)) {
        return pos;
      } else {
        ++pos;
      }
    }
    return std::nullopt;
  }

  void AddText(std::string_view text, int line) {
    if (text.empty()) return;
    std::vector<Node>& nodes = *frames_.back().nodes;
    // Text on both sides of a comment or a define block joins into one node, which keeps the line
    // of its first part.
    if (!nodes.empty() && nodes.back().kind == Node::Kind::kText) {
      nodes.back().text.append(text);
      return;
    }
    Node node;
    node.kind = Node::Kind::kText;
    node.line = line;
    node.text = std::string(text);
    nodes.push_back(std::move(node));
  }

  Result<std::vector<Token>> Lex(std::string_view content, int line) const {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < content.size()) {
      const char c = content[i];
      if (IsSpace(c)) {
        ++i;
      } else if (c == '.') {
        Token token{Token::Kind::kPipeline, {}, {}};
        const std::size_t start = i;
        // With no field after it the dot yields an empty field list, and evaluating that returns
        // the current data itself.
        if (i + 1 >= content.size() || !IsIdentStart(content[i + 1])) {
          ++i;  // "." alone
        }
        while (i < content.size() && content[i] == '.' && i + 1 < content.size() &&
               IsIdentStart(content[i + 1])) {
          const std::size_t nameStart = ++i;
          while (i < content.size() && IsIdentChar(content[i])) ++i;
          token.pipeline.fields.emplace_back(content.substr(nameStart, i - nameStart));
        }
        // An operand must end at a space or at the end of the action, so ".A." and ".A|f" are
        // errors.
        if (i < content.size() && !IsSpace(content[i])) {
          return Error(line, fmt::format("unexpected \"{}\" in operand", content[i]));
        }
        token.pipeline.source = std::string(content.substr(start, i - start));
        tokens.push_back(std::move(token));
      } else if (IsIdentStart(c)) {
        const std::size_t start = i;
        while (i < content.size() && IsIdentChar(content[i])) ++i;
        tokens.push_back(Token{Token::Kind::kWord, std::string(content.substr(start, i - start)), {}});
      } else if (c == '"' || c == '`') {
        std::string value;
        ++i;
        while (i < content.size() && content[i] != c) {
          // Backquoted strings take a backslash literally. FindClose follows the same rule, and
          // the two must agree on where a string ends.
          if (c == '"' && content[i] == '\\') {
            if (++i >= content.size()) break;
            switch (content[i]) {
              case '\\': value.push_back('\\'); break;
              case '"': value.push_back('"'); break;
              case 'n': value.push_back('\n'); break;
              case 't': value.push_back('\t'); break;
              default:
                return Error(line, fmt::format("unknown escape \\{} in string", content[i]));
            }
          } else {
            value.push_back(content[i]);
          }
          ++i;
        }
        if (i >= content.size()) return Error(line, "unterminated quoted string");
        ++i;
        tokens.push_back(Token{Token::Kind::kString, std::move(value), {}});
      } else if (c == '$') {
        return Error(line, "variables are not supported");
      } else {
        return Error(line, fmt::format("unexpected \"{}\" in action", c));
      }
    }
    return tokens;
  }

  Status Action(std::string_view content, int line) {
    auto lexed = Lex(content, line);
    if (!lexed) return Fail(lexed.error());
    std::vector<Token>& tokens = *lexed;
    if (tokens.empty()) return Error(line, "missing value for command");

    Token& first = tokens.front();
    if (first.kind == Token::Kind::kPipeline) {
      if (tokens.size() > 1) return Error(line, "unexpected operand after pipeline");
      Node node;
      node.kind = Node::Kind::kAction;
      node.line = line;
      node.pipeline = std::move(first.pipeline);
      frames_.back().nodes->push_back(std::move(node));
      return {};
    }
    if (first.kind == Token::Kind::kString) {
      return Error(line, "printing a literal is not supported");
    }

    const std::string& word = first.text;
    if (word == "end") {
      if (tokens.size() > 1) return Error(line, "unexpected operand after {{end}}");
      // Popping the root frame would leave frames_ empty, and the next use of frames_.back() would
      // be undefined.
      if (frames_.size() == 1) return Error(line, "unexpected {{end}}");
      frames_.pop_back();
      return {};
    }
    if (word == "define") {
      if (tokens.size() != 2 || tokens[1].kind != Token::Kind::kString) {
        return Error(line, "{{define}} needs one quoted name");
      }
      if (frames_.size() != 1) return Error(line, "{{define}} inside another template");
      const std::string& name = tokens[1].text;
      // This file's templates are not in the tree yet, so pending_ must be searched too. It also
      // holds the root, so a define cannot take the file's own name.
      const bool known = tree_.templates.contains(name) ||
                         std::any_of(pending_.begin(), pending_.end(),
                                     [&](const auto& t) { return t->name == name; });
      if (known) return Error(line, fmt::format("template \"{}\" defined twice", name));
      auto defined = std::make_unique<Template>();
      defined->name = name;
      defined->file = std::string(file_);
      defined->line = line;
      frames_.push_back(Frame{&defined->body, Frame::Kind::kDefine, line, defined.get()});
      pending_.push_back(std::move(defined));
      return {};
    }
    if (word == "range") {
      if (tokens.size() != 2 || tokens[1].kind != Token::Kind::kPipeline) {
        return Error(line, "{{range}} needs one field pipeline");
      }
      // The root frame counts as one. With ranges nested directly in the file's own template, the
      // 32nd sees 32 frames and passes, while the 33rd sees 33 and fails.
      if (frames_.size() > kMaxRangeNesting) return Error(line, "{{range}} nested too deeply");
      Node node;
      node.kind = Node::Kind::kRange;
      node.line = line;
      node.pipeline = std::move(tokens[1].pipeline);
      std::vector<Node>& nodes = *frames_.back().nodes;
      // The node must be in its final place before the address of its body is taken, since the
      // local one is moved from and goes away.
      nodes.push_back(std::move(node));
      frames_.push_back(Frame{&nodes.back().body, Frame::Kind::kRange, line, nullptr});
      return {};
    }
    if (word == "template") {
      if (tokens.size() < 2 || tokens[1].kind != Token::Kind::kString) {
        return Error(line, "{{template}} needs a quoted name");
      }
      if (tokens.size() > 3 || (tokens.size() == 3 && tokens[2].kind != Token::Kind::kPipeline)) {
        return Error(line, "{{template}} takes a name and at most one field pipeline");
      }
      Node node;
      node.kind = Node::Kind::kTemplate;
      node.line = line;
      // The name is stored without a lookup, so a call may stand before the define it names.
      node.text = std::move(tokens[1].text);
      if (tokens.size() == 3) {
        node.hasPipeline = true;
        node.pipeline = std::move(tokens[2].pipeline);
      }
      frames_.back().nodes->push_back(std::move(node));
      return {};
    }
    static constexpr std::string_view kUnsupported[] = {"if", "else", "with", "block",
                                                        "break", "continue", "nil"};
    if (std::find(std::begin(kUnsupported), std::end(kUnsupported), word) !=
        std::end(kUnsupported)) {
      // In the format string a doubled brace prints as one, so the word "if" gives "{{if}} is not
      // supported".
      return Error(line, fmt::format("{{{{{}}}}} is not supported", word));
    }
    return Error(line, fmt::format("function \"{}\" not defined", word));
  }

  std::string_view file_;
  std::string_view source_;
  Tree& tree_;
  int line_ = 1;
  std::vector<Frame> frames_;
  // Templates of this file, moved into the tree once the whole file has parsed.
  std::vector<std::unique_ptr<Template>> pending_;
};

}  // namespace

Status ParseFile(std::string_view file, std::string_view source, Tree& tree) {
  return Parser(file, source, tree).Run();
}

}  // namespace tallywise::htmltemplate::detail
