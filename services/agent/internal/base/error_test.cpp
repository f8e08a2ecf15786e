/*
 * Tests how error trees render and how they are searched, by payload type and by identity. The
 * trees are built with wrap, join and wrapBoth, then read back through message, findApiError, is
 * and isError.
 */
#include "internal/base/error.h"

#include "internal/base/context.h"

#include <gtest/gtest.h>

namespace halvestra {
namespace {

TEST(Error, WrapAndJoinRender) {
  Error base("disk full");
  Error wrapped = wrap(wrap(base, "write manifest"), "backup");
  EXPECT_EQ(wrapped.message(), "backup: write manifest: disk full");
  EXPECT_EQ(wrapped.text(), "backup");

  Error joined = join(Error("first"), wrap(Error("b"), "a"));
  // Each cause renders its own chain first, so the second line is the whole "a: b".
  EXPECT_EQ(joined.message(), "first\na: b");
  // Joining one error is that error.
  EXPECT_EQ(join(std::vector<Error>{Error("only")}).message(), "only");
}

TEST(Error, FindsFirstApiErrorDepthFirst) {
  Error deep = Error::fromApi({409, "conflict", "deep"});
  Error shallow = Error::fromApi({404, "not_found", "shallow"});
  // Depth first: the first cause's subtree is searched before the second cause.
  Error tree = join(wrap(wrap(deep, "inner"), "outer"), shallow);
  // The 409 lies three steps down (outer, inner, deep) and still wins over the 404, which is a
  // direct cause of the join.
  const apiError* found = findApiError(tree);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "conflict");
  EXPECT_EQ(found->Status, 409);
  // A node's own payload comes before its causes.
  Error self = wrap(shallow, "x");
  EXPECT_EQ(findApiError(wrap(Error::fromApi({400, "invalid_input", "m"}), "y"))->Status, 400);
  EXPECT_EQ(findApiError(self)->Code, "not_found");
  EXPECT_EQ(findApiError(Error("plain")), nullptr);
}

TEST(Error, PayloadTextIsMessageAlone) {
  Error e = Error::fromStartup({"data_root_locked", "数据目录正在使用"});
  EXPECT_EQ(e.message(), "数据目录正在使用");
  EXPECT_TRUE(is<StartupError>(wrap(e, "step 4")));
  EXPECT_FALSE(is<apiError>(e));
  // The apiError overload of fail goes through fromApi, so the payload is still there in the
  // Result.
  Result<int> r = fail(apiError{400, "invalid_input", "bad"});
  ASSERT_FALSE(r);
  EXPECT_EQ(findApiError(r.error())->Message, "bad");
}

}  // namespace
}  // namespace halvestra

namespace halvestra {
namespace {

TEST(Error, FixedValuesAreRecognisedByIdentityThroughWrapsAndPairs) {
  static const Error fixed("upstream proxy connection failed");
  const Error sameText("upstream proxy connection failed");
  const Error cause = Error::withPayload(ContextErrorKind::DeadlineExceeded, "context deadline exceeded");
  Error paired = wrapBoth(fixed, cause);
  EXPECT_EQ(paired.message(), "upstream proxy connection failed: context deadline exceeded");
  EXPECT_TRUE(isError(paired, fixed));
  EXPECT_TRUE(isError(paired, cause));
  // The first cause has no payload, so the search moves on to the second.
  EXPECT_TRUE(is<ContextErrorKind>(paired));
  EXPECT_TRUE(isError(wrap(paired, "dial"), fixed));
  // Equal text is not enough: the two were built separately and have different nodes.
  EXPECT_FALSE(isError(sameText, fixed));
  EXPECT_FALSE(isError(cause, fixed));
}

}  // namespace
}  // namespace halvestra
