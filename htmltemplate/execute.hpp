// execute.hpp: running a parsed and escaped template (internal to the engine).
#pragma once

#include "htmltemplate/template.hpp"
#include "htmltemplate/tree.hpp"

namespace tallywise::htmltemplate::detail {

// Run renders `t` with `data` as "." into `out`. Throws RenderError when a field is missing,
// a value cannot be printed or ranged over, or calls nest too deeply; exceptions of `out`
// pass through. Results that operations return by value live until their use has ended.
void Run(const Template& t, const Value& data, Writer& out);

}  // namespace tallywise::htmltemplate::detail
