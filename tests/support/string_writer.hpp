// string_writer.hpp: a template Writer that keeps what it is given, for tests and benchmarks
// that compare rendered text.
//
// Example:
//   StringWriter out;
//   pages.Execute("login", htmltemplate::Value(), out);
//   EXPECT_EQ(out.text, golden);
#pragma once

#include <string>
#include <string_view>

#include "htmltemplate/template.hpp"

namespace tallywise::testing {

class StringWriter final : public htmltemplate::Writer {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  // Every byte written so far.
  std::string text;
};

}  // namespace tallywise::testing
