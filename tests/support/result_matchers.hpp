// Matchers for `Result` values: a check of an error's kind and its whole text in one line, and a
// failure message that prints what the result really held.
//
//     EXPECT_THAT(r, FailsWith(ErrorKind::Cancelled, "cancelled"));
//     EXPECT_THAT(r, FailsWith(ErrorKind::InvalidArgument, HasSubstr("spacing")));
//     EXPECT_THAT(r, Succeeds());
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/error.hpp"

namespace qrv {

// How gtest prints a result in a failed check: its error's kind and chain, or "a value".
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
    if (r)
        *os << "a value";
    else
        *os << "an error of kind " << kind_name(r.error().kind()) << ": \"" << r.error().chain() << "\"";
}

}  // namespace qrv

namespace qrv::testing {

template <class TextMatcher>
class FailsWithMatcher {
public:
    FailsWithMatcher(ErrorKind kind, TextMatcher text) : kind_(kind), text_(std::move(text)) {}

    template <class R>
    bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
        if (r.has_value()) {
            *listener << "which succeeded";
            return false;
        }
        const Error& e = r.error();
        const std::string chain = e.chain();
        const bool kind_ok = e.kind() == kind_;
        const ::testing::Matcher<const std::string&> text = ::testing::SafeMatcherCast<const std::string&>(text_);
        const bool text_ok = text.Matches(chain);
        if (!kind_ok || !text_ok)
            *listener << "which failed with kind " << kind_name(e.kind()) << ": \"" << chain << "\"";
        return kind_ok && text_ok;
    }
    void DescribeTo(std::ostream* os) const {
        *os << "fails with kind " << kind_name(kind_) << " and a text that ";
        ::testing::SafeMatcherCast<const std::string&>(text_).DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const {
        *os << "does not fail with kind " << kind_name(kind_) << " and a text that ";
        ::testing::SafeMatcherCast<const std::string&>(text_).DescribeTo(os);
    }

private:
    ErrorKind kind_;
    TextMatcher text_;
};

// The result failed with this kind, and its whole chain (outer context first) matches `text`: a
// string compares whole, a matcher (HasSubstr, MatchesRegex, …) as it says.
template <class TextMatcher>
::testing::PolymorphicMatcher<FailsWithMatcher<TextMatcher>> FailsWith(ErrorKind kind, TextMatcher text) {
    return ::testing::MakePolymorphicMatcher(FailsWithMatcher<TextMatcher>(kind, std::move(text)));
}
inline ::testing::PolymorphicMatcher<FailsWithMatcher<std::string>> FailsWith(ErrorKind kind, const char* text) {
    return FailsWith(kind, std::string(text));
}

class SucceedsMatcher {
public:
    template <class R>
    bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
        if (r.has_value()) return true;
        *listener << "which failed with kind " << kind_name(r.error().kind()) << ": \"" << r.error().chain() << "\"";
        return false;
    }
    void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
    void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

inline ::testing::PolymorphicMatcher<SucceedsMatcher> Succeeds() {
    return ::testing::MakePolymorphicMatcher(SucceedsMatcher());
}

}  // namespace qrv::testing
