// mediatype.hpp: the media types of Content-Type and Content-Disposition headers, parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tallywise::server {

// One parameter of a media type.
struct MediaParam {
  std::string key;  // lower case
  std::string value;
};

// A parsed media type; `type` views the parsed text.
struct MediaType {
  std::string_view type;  // trimmed; compare with EqualFold
  std::vector<MediaParam> params;
  bool tooLarge = false;  // more parameters than kMaxMediaTypeParams

  const std::string* Param(std::string_view key) const {
    for (const MediaParam& p : params) {
      if (p.key == key) return &p.value;
    }
    return nullptr;
  }
};


// Parses "type/subtype; key=value; ..." the way the framework always has. On a malformed
// parameter the type is kept (and the error returned); on a malformed type, a duplicate
// parameter with another value, or more than kMaxMediaTypeParams parameters the type is
// emptied too. Costs time in proportion to the text (times the log of the parameter count).
[[nodiscard]] Status ParseMediaType(std::string_view v, MediaType& mt);

}  // namespace tallywise::server
