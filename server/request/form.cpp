// form.cpp: FormValues, and the choice of decoder by the body's media type.
//
// Both decoders work on the whole body in memory. Field keys and values view the body where
// decoding leaves the bytes as they are, and FormValues::storage_ otherwise. storage_ is
// reserved to the body's size before parsing, and decoded text is never longer than its
// source, so appending never moves earlier views.
#include "server/request/form.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "server/request/internal/formparser.hpp"
#include "server/request/internal/mediatype.hpp"
#include "server/request/limits.hpp"

namespace tallywise::server {

void FormValues::Clear() {
  fields_.clear();
  storage_.clear();
}

bool FormValues::ReleaseLarge() {
  Clear();
  bool released = false;
  if (fields_.capacity() > kKeptFormFields) {
    std::vector<Field>().swap(fields_);
    released = true;
  }
  if (storage_.capacity() > kKeptFormStorage) {
    std::string().swap(storage_);
    released = true;
  }
  return released;
}

std::optional<std::string_view> FormValues::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Status ParseFormBody(std::string_view contentType, std::string_view body, FormValues& out) {
  out.Clear();
  if (contentType.empty()) return {};
  MediaType mt;
  Status parsed = ParseMediaType(contentType, mt);
  if (mt.tooLarge) return parsed;  // a malformed body: no fields, and the error reported
  FormParser parser(out);
  if (EqualFold(mt.type, "application/x-www-form-urlencoded")) {
    // A malformed media-type parameter does not stop the body from being read; its error is
    // reported unless the body has one of its own.
    if (body.size() <= kMaxURLEncodedBody) parser.Reserve(body.size());
    Status s = parser.URLEncoded(body);
    if (!parsed) return parsed;
    return s;
  }
  if (!parsed || !EqualFold(mt.type, "multipart/form-data")) return {};
  const std::string* boundary = mt.Param("boundary");
  if (boundary == nullptr) return Fail("no multipart boundary param in Content-Type");
  parser.Reserve(body.size());
  Status s = parser.Multipart(body, *boundary);
  if (!s) out.Clear();
  return s;
}

}  // namespace tallywise::server

