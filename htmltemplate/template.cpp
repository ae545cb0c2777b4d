/*
 * Turns source files into a finished Set and renders templates from it by name. Parsing fills one
 * tree from all files before the escaping pass runs over it, so a template can call one that a
 * later file defines.
 */
#include "htmltemplate/template.hpp"

#include <fmt/format.h>

#include "htmltemplate/autoescape.hpp"
#include "htmltemplate/execute.hpp"
#include "htmltemplate/parse.hpp"
#include "htmltemplate/tree.hpp"

namespace tallywise::htmltemplate {

Result<Set> Set::Parse(std::span<const SourceFile> files) {
  auto tree = std::make_shared<detail::Tree>();
  for (const SourceFile& file : files) {
    if (Status s = detail::ParseFile(file.name, file.content, *tree); !s) return Fail(s.error());
  }
  if (Status s = detail::Escape(*tree); !s) return Fail(s.error());
  return Set(std::move(tree));
}

void Set::Execute(std::string_view name, const Value& data, Writer& out) const {
  if (!tree_) throw RenderError("html/template: the set holds no templates");
  // The map's std::less<> comparator lets it search by string_view without building a std::string.
  const auto found = tree_->templates.find(name);
  if (found == tree_->templates.end()) {
    // The root of the set has the empty name and no content of its own.
    if (name.empty()) throw RenderError("html/template: \"\" is an incomplete or empty template");
    throw RenderError(fmt::format("html/template: no such template \"{}\"", name));
  }
  detail::Run(*found->second, data, out);
}

}  // namespace tallywise::htmltemplate
