// autoescape.hpp: the pass that decides, at parse time, how each action is escaped (internal).
#pragma once

#include "htmltemplate/tree.hpp"
#include "tallywise.hpp"

namespace tallywise::htmltemplate::detail {

// Escape walks every template of `tree` from HTML text and gives each action its escaper
// (see escapestate.hpp). It also resolves each {{template}} call. Fails with
// "template: FILE:LINE: ..." when an action stands where it cannot be made safe, a {{template}}
// call stands outside HTML text or names no template, a {{range}} body ends in another context
// than it starts, or a template ends outside HTML text.
[[nodiscard]] Status Escape(Tree& tree);

}  // namespace tallywise::htmltemplate::detail
