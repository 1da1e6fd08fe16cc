#include <gtest/gtest.h>

#include "base/error.hpp"

namespace qrv {
namespace {

Result<int> inner(bool ok) {
    if (!ok) return fail("inner");
    return 7;
}

Result<int> middle(bool ok) {
    int v = QRV_TRY_CTX(inner(ok), "middle");
    return v + 1;
}

Result<int> outer(bool ok) { return with_context(middle(ok), "outer {}", 1); }

TEST(Error, ChainPrintsOuterFirst) {
    auto r = outer(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "outer 1: middle: inner");
    EXPECT_EQ(fmt::format("{:#}", r.error()), "outer 1: middle: inner");
    EXPECT_EQ(fmt::format("{}", r.error()), "outer 1");
    EXPECT_EQ(r.error().root(), "inner");
    EXPECT_EQ(Error("plain").chain(), "plain");
}

TEST(Error, TryPassesValuesThrough) {
    auto r = outer(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 8);
}

}  // namespace
}  // namespace qrv
