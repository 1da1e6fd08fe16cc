/*
 * Checks how errors travel up through nested calls: small functions fail at the bottom, and the
 * QRV_ macros or with_context pass the failure on, with or without added text. The tests then look
 * at the printed chain, the kind and the number of calls made, which shows where a function
 * stopped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/error.hpp"
#include "support/result_matchers.hpp"

namespace qrv {
namespace {

// No kind is given, so the error is of kind Failed.
Result<int> inner(bool ok) {
    if (!ok) return fail("inner");
    return 7;
}

Result<int> middle(bool ok) {
    // Declares v in this scope when there is a value; otherwise returns at once with "middle" put
    // before the error.
    QRV_TRY_CTX(int v, inner(ok), "middle");
    return v + 1;
}

// Works on a whole result without returning early: an error gets the context, a value goes
// through, so outer(true) is 7 + 1 = 8.
Result<int> outer(bool ok) { return with_context(middle(ok), "outer {}", 1); }

TEST(Error, ChainPrintsOuterFirst) {
    auto r = outer(false);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "outer 1: middle: inner"));
    // The # form prints the whole chain, the plain form only the outermost text.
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

Result<int> missing(std::string_view name) { return fail(ErrorKind::NotFound, "{} does not exist", name); }
Result<int> opened(std::string_view name) {
    QRV_TRY_CTX(const int v, missing(name), "open {}", name);
    return v;
}

TEST(Error, KindTravelsThroughContexts) {
    // NotFound is set once, at the bottom, and must survive the two contexts put on above it.
    EXPECT_THAT(with_context(opened("a.dcm"), "load {}", "folder"),
                testing::FailsWith(ErrorKind::NotFound, "load folder: open a.dcm: a.dcm does not exist"));
    EXPECT_EQ(Error("plain").kind(), ErrorKind::Failed);
    EXPECT_EQ(Error::make(ErrorKind::Cancelled, "stopped at {}", 3).kind(), ErrorKind::Cancelled);
    EXPECT_STREQ(kind_name(ErrorKind::InvalidArgument), "invalid_argument");
    // Errors of different kinds are different errors.
    EXPECT_NE(Error("x", ErrorKind::Io), Error("x", ErrorKind::NotFound));
}

// Each propagating form evaluates its expression once, passes a value (move-only ones too) on
// and returns an error unchanged or wrapped.
Result<std::unique_ptr<int>> boxed(bool ok, int& calls) {
    ++calls;
    if (!ok) return fail(ErrorKind::Io, "box");
    return std::make_unique<int>(5);
}
Status checked(bool ok, int& calls) {
    ++calls;
    if (!ok) return fail(ErrorKind::Io, "check");
    return {};
}
// Makes four counted calls in the order box, check, check, box. One flag serves both calls of a
// kind, so a failure always shows at the first, plain form; the one with context is tested by
// check_with_context.
Result<int> all_forms(bool box_ok, bool check_ok, int& calls) {
    QRV_TRY(std::unique_ptr<int> p, boxed(box_ok, calls));
    int sum = 0;
    // Assigns to a variable that exists already, where the line above declares one. inner is not
    // counted and adds 7.
    QRV_TRY(sum, inner(true));
    QRV_CHECK(checked(check_ok, calls));
    QRV_CHECK_CTX(checked(check_ok, calls), "check {}", 2);
    QRV_TRY_CTX(auto q, boxed(box_ok, calls), "box {}", 2);
    return *p + sum + *q;
}

Result<int> check_with_context(bool ok) {
    int calls = 0;
    QRV_CHECK_CTX(checked(ok, calls), "check {}", 2);
    return calls;
}

TEST(Error, PropagatingFormsPassValuesAndErrors) {
    // One call exactly: a macro that evaluated its expression twice would give 2.
    EXPECT_EQ(check_with_context(true).value_or(0), 1);
    EXPECT_THAT(check_with_context(false), testing::FailsWith(ErrorKind::Io, "check 2: check"));
    // With a failing check the box is called once and the check once, which gives 2 calls.
    const struct {
        bool box_ok, check_ok;
        int calls;
        const char* error;  // nullptr: the value 5 + 7 + 5
    } cases[] = {
        {true, true, 4, nullptr},
        {false, true, 1, "box"},
        {true, false, 2, "check"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const auto r = all_forms(c.box_ok, c.check_ok, calls);
        EXPECT_EQ(calls, c.calls);
        if (!c.error) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, 17);
        } else {
            EXPECT_THAT(r, testing::FailsWith(ErrorKind::Io, c.error));
        }
    }
}

// Every kind has the name the server reports, and the kind survives the contexts added on the way out.
TEST(Error, EveryKindKeepsItsNameThroughItsContexts) {
    const struct {
        ErrorKind kind;
        const char* name;
    } cases[] = {
        {ErrorKind::Failed, "failed"},           {ErrorKind::InvalidArgument, "invalid_argument"},
        {ErrorKind::NotFound, "not_found"},      {ErrorKind::Io, "io"},
        {ErrorKind::Unsupported, "unsupported"}, {ErrorKind::Cancelled, "cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(kind_name(c.kind), c.name);
        // Two contexts, so the kind has to be carried over more than one step.
        const Error wrapped = std::move(Error("x", c.kind).context("inner {}", 1)).context("outer");
        EXPECT_EQ(wrapped.kind(), c.kind) << c.name;
        // Must hold for a wrapped error too, and for no other kind.
        EXPECT_EQ(is_cancelled(wrapped), c.kind == ErrorKind::Cancelled) << c.name;
    }
}

}  // namespace
}  // namespace qrv
