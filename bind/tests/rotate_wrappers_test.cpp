// The rotation wrappers where only a front end other than Python can reach
// them: records that carry a result-type name.

#include <gtest/gtest.h>

#include <string>

#include "vexlor/bind/call.hpp"

namespace vexlor::bind {
namespace {

TEST(RotateWrapper, RecordOfAnotherResultTypeIsRefused) {
  Record args;
  args.with("model_or_W", Value(Record::typed("PLS3Result")));
  const auto out = call("rotate", std::move(args));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, "invalid_argument");
  EXPECT_EQ(out.error().message, "rotate() first arg must be a PLS1Result, got a PLS3Result");
}

TEST(RotateWrapper, TypedPls1RecordIsReadLikeAnUntypedOne) {
  // A typed record is taken as a model: without its fields it fails on the
  // first field read.
  Record args;
  args.with("model_or_W", Value(Record::typed("PLS1Result")));
  const auto out = call("rotate", std::move(args));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "model is missing field 'T'");
}

}  // namespace
}  // namespace vexlor::bind
