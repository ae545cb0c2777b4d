#include "htmltemplate/template.hpp"

namespace tallywise::htmltemplate {
namespace detail {
struct Tree {};
}  // namespace detail

Result<Set> Set::Parse(std::span<const SourceFile>) {
  return Set(std::make_shared<const detail::Tree>());
}

void Set::Execute(std::string_view name, const Value&, Writer&) const {
  throw RenderError("html/template: no template \"" + std::string(name) + "\"");
}

}  // namespace tallywise::htmltemplate
