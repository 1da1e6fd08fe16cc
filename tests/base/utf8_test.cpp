// UTF-8 code points one at a time: valid sequences round-trip, invalid bytes become U+FFFD one
// byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace qrv::text {
namespace {

std::vector<char32_t> codes(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_utf8(s, i));
    return out;
}

TEST(Utf8, CodePointsOneAtATime) {
    const struct {
        std::string in;
        std::vector<char32_t> out;
    } cases[] = {
        {"aÅ€💾", {U'a', 0xC5, 0x20AC, 0x1F4BE}},
        {"\xc0\xaf", {0xFFFD, 0xFFFD}},          // overlong
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // a surrogate
        {"\xf0\x9f\x92", {0xFFFD, 0xFFFD, 0xFFFD}},  // cut short
        {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(codes(c.in), c.out) << c.in;
    for (char32_t c : {U'\0', U'a', char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, c);
        EXPECT_EQ(codes(s), std::vector<char32_t>{c});
    }
}

}  // namespace
}  // namespace qrv::text
