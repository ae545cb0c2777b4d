/*
 * Checks how Statement puts values into the numbered places of an SQL text as quoted literals, and
 * that a place without a value becomes NULL.
 */
#include "sharingdb/store.hpp"

#include <gtest/gtest.h>

namespace tallywise::sharingdb {
namespace {

TEST(Statement, ValuesGoIntoTheirPlacesQuoted) {
  const std::string_view values[] = {"b1", "O'Brien", ""};
  EXPECT_EQ(Statement("SELECT $2 WHERE id = $1 AND x = $3 AND y = $4", values),
            "SELECT 'O''Brien' WHERE id = 'b1' AND x = '' AND y = NULL");
  // A '$' without a digit after it is ordinary text.
  EXPECT_EQ(Statement("SELECT '$' || $1", values), "SELECT '$' || 'b1'");
}

}  // namespace
}  // namespace tallywise::sharingdb
