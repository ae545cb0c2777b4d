// formparser.hpp: the decoders that fill FormValues, one per body kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/request/form.hpp"

namespace tallywise::server {

// Fills FormValues; a friend so it can use the object's storage directly.
class FormParser {
 public:
  explicit FormParser(FormValues& out) : fields_(out.fields_), storage_(out.storage_) {}

  // Makes room for everything decoding `size` body bytes can store, so views stay put.
  void Reserve(std::size_t size) { storage_.reserve(size); }
  // URLEncoded appends the fields of an application/x-www-form-urlencoded body (urlencoded.cpp).
  [[nodiscard]] Status URLEncoded(std::string_view body);
  // Multipart appends the fields of a multipart/form-data body (multipart.cpp).
  [[nodiscard]] Status Multipart(std::string_view body, std::string_view boundary);

 private:
  // Unescapes a query component; a view into the body when nothing changes. nullopt (and the
  // offending escape in `bad`) on a malformed escape.
  std::optional<std::string_view> Unescape(std::string_view in, std::string_view& bad);
  std::string_view Store(std::string_view bytes) {
    std::size_t at = storage_.size();
    storage_.append(bytes);
    return std::string_view(storage_).substr(at);
  }

  std::vector<FormValues::Field>& fields_;
  std::string& storage_;
};

// QuoteForError is `s` in double quotes for an error text, with \" \\ and \xNN for bytes that
// would not print.
[[nodiscard]] std::string QuoteForError(std::string_view s);

}  // namespace tallywise::server
