/*
 * Gathers the embedded templates' names and bytes into one list and parses them together, passing
 * on any failure unchanged.
 */
#include "http/templates.hpp"

#include <vector>

#include "web/embedded.hpp"

namespace tallywise::http {

Result<htmltemplate::Set> ParseTemplates() {
  std::vector<htmltemplate::SourceFile> files;
  for (const web::EmbeddedFile& file : web::Templates()) files.push_back({file.name, file.bytes});
  return htmltemplate::Set::Parse(files);
}

}  // namespace tallywise::http
