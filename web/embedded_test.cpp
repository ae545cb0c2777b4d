#include "web/embedded.hpp"

#include <gtest/gtest.h>

namespace {
TEST(Embedded, Placeholder) { EXPECT_FALSE(tallywise::web::Static().empty()); }
}  // namespace
