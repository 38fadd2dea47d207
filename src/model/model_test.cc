#include <gtest/gtest.h>

#include "model/record.h"
#include "model/schema.h"

namespace vtl::model {
namespace {

TEST(Schema, DefaultHasCommonFields) {
  Schema s = DefaultSchema();
  ASSERT_NE(LookupField(s, "http.transaction", "source.port"), nullptr);
  EXPECT_TRUE(LookupField(s, "http.transaction", "http.path")->sensitive);
}

}  // namespace
}  // namespace vtl::model
