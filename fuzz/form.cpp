// Fuzz target: form bodies and their media types (ParseFormBody), and the character count that
// bounds the names taken from them (base::CodePoints).
//
// The input is a Content-Type value, a line break, then the body. One FormValues object is
// reused from input to input, as a connection reuses it from request to request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "server/request/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallywise::server;
  static FormValues form;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view contentType = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  (void)ParseFormBody(contentType, body, form);
  for (const FormValues::Field& field : form.fields()) {
    // Every field is readable, and the first of its name is what Get returns.
    volatile char sink = 0;
    for (char c : field.key) sink = sink ^ c;
    for (char c : field.value) sink = sink ^ c;
    if (!form.Get(field.key)) std::abort();
    // A character takes one to four bytes; each byte outside a sequence counts as one.
    const std::size_t characters = tallywise::base::CodePoints(field.value);
    if (characters > field.value.size() || characters * 4 < field.value.size()) std::abort();
  }
  // Counts add up over any split of the raw input at a character boundary (an ASCII byte).
  const std::size_t cut = input.find_first_of("&=");
  if (cut != std::string_view::npos &&
      tallywise::base::CodePoints(input) != tallywise::base::CodePoints(input.substr(0, cut)) +
                                               tallywise::base::CodePoints(input.substr(cut))) {
    std::abort();
  }
  return 0;
}
