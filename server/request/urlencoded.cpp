// urlencoded.cpp: application/x-www-form-urlencoded bodies, '&'-separated key=value pairs.
#include "base/percent.hpp"
#include "server/request/internal/formparser.hpp"
#include "server/request/limits.hpp"

namespace tallywise::server {

std::optional<std::string_view> FormParser::Unescape(std::string_view in,
                                                     std::string_view& bad) {
  std::size_t special = 0;
  while (special < in.size() && in[special] != '%' && in[special] != '+') ++special;
  if (special == in.size()) return in;
  // Decoded bytes are appended after what earlier fields left in storage_, and the result is a
  // view of that new tail. Text without '%' or '+' has already been returned as `in` itself, so
  // that result points into the caller's body.
  const std::size_t at = storage_.size();
  std::size_t badEscape = 0;
  if (!base::AppendPercentDecoded(in, base::PlusSign::kBlank, storage_, &badEscape)) {
    // At most three characters are quoted, the '%' and two after it; a text that ends in "%4"
    // gives just those two.
    bad = in.substr(badEscape, 3);
    return std::nullopt;
  }
  return std::string_view(storage_).substr(at);
}

Status FormParser::URLEncoded(std::string_view body) {
  if (body.size() > kMaxURLEncodedBody) return Fail("http: POST too large");
  std::optional<Error> first;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // A bad pair is skipped and the first error is kept for the end, so good pairs after it
      // still reach fields_.
      if (!first) first = Error{"invalid semicolon separator in query"};
      continue;
    }
    if (pair.empty()) continue;
    // "a=b=c" gives key "a" and value "b=c"; "a" alone gives an empty value.
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string_view bad;
    std::size_t mark = storage_.size();
    auto key = Unescape(rawKey, bad);
    std::optional<std::string_view> value;
    if (key) value = Unescape(rawValue, bad);
    if (!key || !value) {
      // Takes back a key that was decoded before its value failed.
      storage_.resize(mark);
      if (!first) first = Error{"invalid URL escape " + QuoteForError(bad)};
      continue;
    }
    // Checked before adding, so exactly kMaxURLEncodedFields pairs fit; one more good pair empties
    // the whole form.
    if (fields_.size() == kMaxURLEncodedFields) {
      fields_.clear();
      storage_.clear();
      return Fail("http: too many form fields");
    }
    fields_.push_back({*key, *value});
  }
  if (first) return Fail(std::move(*first));
  return {};
}

}  // namespace tallywise::server
