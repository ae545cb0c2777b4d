/*
 * Runs one table of encoded texts through the decoder, each appended to a string that already
 * holds "prefix:", so that a refusal must restore the old content rather than clear the output.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>

namespace tallywise::base {
namespace {

using namespace std::string_view_literals;

TEST(PercentDecoding, Table) {
  struct Case {
    const char* name;
    std::string_view encoded;
    PlusSign plus;
    bool ok;
    std::string_view decoded;  // what follows "prefix:" in out; "prefix:" alone when refused
    std::size_t badEscape;     // where refused
  };
  // In "%41%zz%" the first escape decodes to 'A' before the one at offset 3 fails, so this case
  // also checks that bytes already appended are taken back.
  const Case cases[] = {
      {"plain", "abc", PlusSign::kItself, true, "abc", 0},
      {"both cases", "%2f%2F%e9", PlusSign::kItself, true, "//\xe9", 0},
      {"NUL byte", "a%00b", PlusSign::kItself, true, "a\0b"sv, 0},
      {"plus kept", "a+b", PlusSign::kItself, true, "a+b", 0},
      {"plus as blank", "a+b%2B", PlusSign::kBlank, true, "a b+", 0},
      {"decoded percent is not read again", "%2541", PlusSign::kItself, true, "%41", 0},
      {"empty", "", PlusSign::kBlank, true, "", 0},
      {"not hex", "ab%g1", PlusSign::kItself, false, "", 2},
      {"second digit not hex", "%1x", PlusSign::kItself, false, "", 0},
      {"one digit at the end", "ok%4", PlusSign::kBlank, false, "", 2},
      {"lone percent at the end", "ok%", PlusSign::kBlank, false, "", 2},
      {"first bad one named", "%41%zz%", PlusSign::kItself, false, "", 3},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    // No case expects 99, so an offset the decoder failed to store shows up as a mismatch.
    std::size_t bad = 99;
    EXPECT_EQ(AppendPercentDecoded(c.encoded, c.plus, out, &bad), c.ok) << c.name;
    EXPECT_EQ(out, "prefix:" + std::string(c.decoded)) << c.name;
    if (!c.ok) {
      EXPECT_EQ(bad, c.badEscape) << c.name;
    }
  }
}

}  // namespace
}  // namespace tallywise::base
