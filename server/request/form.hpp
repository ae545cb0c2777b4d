// form.hpp: the form fields of a request body.
//
// Example:
//   FormValues form;                      // reused from request to request
//   Status s = ParseFormBody(contentType, body, form);
//   if (!s) DebugPrint("error on parse multipart form array: " + s.error().message);
//   std::string_view user = form.Get("username").value_or("");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/request/limits.hpp"

namespace tallywise::server {

// The decoded fields of one body, in body order, duplicates kept. Values view either the
// parsed body (where decoding changed nothing) or storage of this object, so they stay valid
// until the next Clear or ParseFormBody and while the body lives. Reusing one object keeps its
// storage: parsing a body no larger than an earlier one allocates nothing but, rarely, the
// field list's growth. Not thread-safe; one object per connection.
class FormValues {
 public:
  struct Field {
    std::string_view key, value;
  };

  void Clear();
  // Clear, and also give back memory beyond what an ordinary form needs (kKeptFormFields fields,
  // kKeptFormStorage decoded bytes), so that one large body does not pin its storage for the rest
  // of the connection. True when memory was given back.
  [[nodiscard]] bool ReleaseLarge();
  // The first value of field `key`; nullopt when the field does not occur (an empty value is
  // present).
  [[nodiscard]] std::optional<std::string_view> Get(std::string_view key) const;
  [[nodiscard]] int size() const { return static_cast<int>(fields_.size()); }
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  friend class FormParser;
  std::vector<Field> fields_;
  std::string storage_;  // decoded bytes; reserved to the body's size so views stay put
};

// Replaces `out`'s fields by those of `body`, chosen by `contentType` (the Content-Type header):
//  - "application/x-www-form-urlencoded" (any media-type parameters): '&'-separated key=value
//    pairs, unescaped as query components; pairs holding ';' or a malformed escape are skipped
//    and reported. A body over kMaxURLEncodedBody gives no fields and "http: POST too large";
//    one of more than kMaxURLEncodedFields fields none and "http: too many form fields".
//  - "multipart/form-data" with a boundary parameter: each part with a Content-Disposition of
//    form-data and a name is a field unless it has a non-empty filename (file parts are not
//    fields). Missing boundary: "no multipart boundary param in Content-Type". Any framing
//    error gives no fields and the error; text fields over kMaxMultipartMemory in all (with a
//    per-part overhead), more than kMaxMultipartParts parts, a part-header line over
//    kMaxPartHeaderLine bytes or a part with more than kMaxPartHeaderLines header lines give
//    none and "multipart: message too large".
//  - anything else (including no type): no fields, success.
// A Content-Type or Content-Disposition with more than kMaxMediaTypeParams parameters makes the
// body malformed: no fields and "mime: too many media parameters". The cost is linear in the
// body and the header. The first value of a field wins (see FormValues::Get). Never throws.
[[nodiscard]] Status ParseFormBody(std::string_view contentType, std::string_view body,
                                   FormValues& out);

}  // namespace tallywise::server
