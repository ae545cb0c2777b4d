// parse.hpp: the "{{ }}" syntax (internal to the engine).
//
// Supported: text; {{/* comments */}}; trim markers "{{- " and " -}}"; {{.}} and field chains
// {{.A.B}}; {{range PIPELINE}}...{{end}}; {{template "name"}} and {{template "name" PIPELINE}};
// {{define "name"}}...{{end}} at the top level of a file. Anything else is a syntax error:
// functions, variables, pipes, literals to print, if/else/with/block.
#pragma once

#include <string_view>

#include "htmltemplate/tree.hpp"
#include "tallywise.hpp"

namespace tallywise::htmltemplate::detail {

// ParseFile adds the templates of one file to `tree`: the file's top level under the name
// `file`, and one template per {{define}}. Fails with "template: FILE:LINE: ..." on the first
// syntax error or on a name that the tree already holds; `tree` may then hold a part of the
// file. Escapers are left unset.
[[nodiscard]] Status ParseFile(std::string_view file, std::string_view source, Tree& tree);

}  // namespace tallywise::htmltemplate::detail
