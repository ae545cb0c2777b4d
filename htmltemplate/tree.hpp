// tree.hpp: the parsed form of a template set (internal to the engine).
//
// Parsing (parse.cpp) builds the nodes; the escaping pass (autoescape.cpp) gives every action
// its escaper and resolves every {{template}} call; execution (execute.cpp) only reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallywise::htmltemplate::detail {

// How an action's output is made safe where it stands.
enum class Escaper : std::uint8_t {
  kUnset,     // not yet decided (before the escaping pass)
  kHTML,      // HTML text and quoted attribute values
  kURLPath,   // URL attribute before any "?" or "#": normalised, then HTML-escaped
  kURLQuery,  // URL attribute in query or fragment: fully percent-escaped, then HTML-escaped
};

// A pipeline: "." followed by zero or more field or operation names (".Token.GetName").
struct Pipeline {
  std::vector<std::string> fields;
  std::string source;  // as written, for error messages: ".Token.GetName"
};

struct Template;

struct Node {
  enum class Kind : std::uint8_t { kText, kAction, kRange, kTemplate };

  Kind kind = Kind::kText;
  int line = 0;                     // where the node starts in its file (1-based)
  std::string text;                 // kText: the bytes; kTemplate: the callee's name
  Pipeline pipeline;                // kAction, kRange, kTemplate (when hasPipeline)
  bool hasPipeline = false;         // kTemplate: {{template "x" .}} rather than {{template "x"}}
  Escaper escaper = Escaper::kUnset;  // kAction
  std::vector<Node> body;           // kRange
  const Template* callee = nullptr;   // kTemplate, resolved by the escaping pass
};

// One named template: a file's top level or one {{define}}.
struct Template {
  std::string name;
  std::string file;  // the file it was parsed from
  int line = 1;      // where its body begins
  std::vector<Node> body;
};

// The whole set. Templates are held by pointer so that resolved callees stay valid.
struct Tree {
  std::map<std::string, std::unique_ptr<Template>, std::less<>> templates;
  std::vector<Template*> order;  // in the order parsed, for reporting the first error
};

}  // namespace tallywise::htmltemplate::detail
