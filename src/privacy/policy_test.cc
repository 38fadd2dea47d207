#include <gtest/gtest.h>

#include "privacy/policy.h"

namespace vtl::privacy {
namespace {

TEST(ContainsCredentials, Words) {
  EXPECT_TRUE(ContainsCredentials("Bearer abc"));
  EXPECT_FALSE(ContainsCredentials("GET"));
}

}  // namespace
}  // namespace vtl::privacy
