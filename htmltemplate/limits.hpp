// limits.hpp: the caps of the template engine, in one place. Both keep the recursion of
// parsing and execution small, since connection threads run on small stacks.
#pragma once

#include <cstddef>

namespace tallywise::htmltemplate {

// Nesting of {{range}} inside one template. Deeper nesting fails the parse with
// "{{range}} nested too deeply".
inline constexpr std::size_t kMaxRangeNesting = 32;

// Nesting of {{template}} calls while executing. Deeper calls fail the execution (an error,
// not a stack overflow).
inline constexpr int kMaxTemplateDepth = 64;

}  // namespace tallywise::htmltemplate
