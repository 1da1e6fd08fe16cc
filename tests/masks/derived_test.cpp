/*
 * Pins down the one-line text in which a derived structure's recipe is stored, and the readable
 * line shown for it. One group of tests fixes the exact bytes that encode and json_number produce,
 * another feeds Derived::decode hand-made texts to show what makes it refuse and what it replaces
 * by a default. Random recipes then go through encode and decode and must come back equal. The
 * final test covers Derived::line, which is for reading and is not parsed back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "masks/derived.hpp"

namespace qrv::derived {
namespace {

using structops::BoolOp;
using structops::Cleanup;
using structops::Margin;

constexpr std::string_view kExample =
    R"(QRV-DERIVED:{"c":{"close":0.0,"fill":true,"largest":false,"min":0.0},"deps":[{"m":[5.0,5.0,5.0,5.0,5.0,5.0],"n":"CTV"},{"m":[0.0,0.0,0.0,0.0,0.0,0.0],"n":"spinal_cord"}],"h":"0000000000000000","m":[0.0,0.0,0.0,0.0,0.0,0.0],"op":"subtract","ow":false,"v":1})";

// Builds the recipe that kExample spells out. Whatever is not set here keeps its default, and the
// text shows those defaults too: a zero result margin, fingerprint 0, not overridden.
Derived example() {
    Derived d;
    d.op = BoolOp::Subtract;
    d.deps = {{"CTV", Margin::uniform(5)}, {"spinal_cord", Margin{}}};
    d.cleanup.fill = true;
    return d;
}

// The comparison is by byte, so it also fixes the key order (alphabetical at each level), the
// absence of spaces and the \".0\" on whole numbers. A change in any of these alters the stored
// text even if decode still reads it.
TEST(DerivedText, EncodesTheExampleToTheByte) {
    EXPECT_EQ(example().encode(), kExample);
    const auto back = Derived::decode(kExample);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, example());
}

TEST(DerivedText, NumberForms) {
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {-3.0, "-3.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {12.34, "12.34"},
        {0.00001, "0.00001"},
        {-0.00001, "-0.00001"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-2e300, "-2e+300"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {9.99e-6, "9.99e-6"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    // Magnitudes from 1e-5 up to but not including 1e16 are written plainly, with \".0\" added to
    // whole numbers; outside that range an exponent with an explicit sign is used. Zero stays
    // plain and keeps its sign, and non-finite values become null because JSON has no text for
    // them.
    for (const auto& [v, text] : cases) EXPECT_EQ(json_number(v), text) << v;

    // Every finite value reads back to the same bits, in the form its size calls for.
    std::mt19937_64 rng(5);
    // Random bit patterns reach every exponent, subnormals included. About one in 2048 is an
    // infinity or NaN and is skipped, since null cannot be read back to it.
    for (int i = 0; i < 20000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        const std::string t = json_number(v);
        double back = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), back);
        // from_chars stops at the first character it cannot use, so a pointer at the end proves
        // that the whole text is one number.
        ASSERT_EQ(res.ptr, t.data() + t.size()) << t;
        // Bits are compared rather than values, because 0.0 == -0.0 would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << t;
        const double a = std::abs(v);
        const bool plain = a >= 1e-5 && a < 1e16;
        ASSERT_EQ(t.find('e') == std::string::npos, plain || v == 0.0) << t;
        if (!plain) {
            ASSERT_TRUE(t.find("e+") != std::string::npos || t.find("e-") != std::string::npos) << t;
        }
        // The exponent has no leading zero: 1e-6 is right, while the 1e-06 that printf would give
        // is not.
        ASSERT_EQ(t.find("e+0"), std::string::npos) << t;
        ASSERT_EQ(t.find("e-0"), std::string::npos) << t;
    }
}

// Non-finite values do not survive the trip: they are written as null and read back as 0. The
// fingerprint is written as 16 hex digits padded with zeros, so 255 becomes 00000000000000ff.
TEST(DerivedText, NonFiniteValuesAndFingerprints) {
    Derived d;
    d.deps = {{"a", Margin{{std::nan(""), 1, 2, 3, 4, std::numeric_limits<double>::infinity()}}}};
    d.cleanup.close = -std::numeric_limits<double>::infinity();
    d.fingerprint = 255;
    const std::string text = d.encode();
    EXPECT_NE(text.find(R"("m":[null,1.0,2.0,3.0,4.0,null])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("close":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("h":"00000000000000ff")"), std::string::npos) << text;
    const auto back = Derived::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->deps[0].margin, (Margin{{0, 1, 2, 3, 4, 0}}));
    EXPECT_EQ(back->cleanup.close, 0.0);
    EXPECT_EQ(back->fingerprint, 255u);
}

// The recipe around a member, for the decoding cases below.
std::string with(std::string_view members) {
    // deps and op are what decode insists on, so with them in place the text decodes whatever the
    // extra member holds. The comma is added only when a member follows, since a dangling one
    // makes the text invalid.
    return std::string("QRV-DERIVED:{\"deps\":[],\"op\":\"union\"") + (members.empty() ? "" : ",") +
           std::string(members) + "}";
}

TEST(DerivedText, DecodeCases) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The prefix \"QRV-DERIVED:\" has 12 characters, so good.substr(12) below is the bare JSON
    // object.
    const std::string good = std::string(kExample);
    const Case validity[] = {
        {good, true},
        {" " + good, false},
        {"qrv-derived:" + good.substr(12), false},
        {"QRV-DERIVED", false},
        {"", false},
        {"CTV minus cord", false},
        {good + "  \n\t", true},
        {"QRV-DERIVED: \n" + good.substr(12), true},
        {good + "\u2003", true},  // Unicode white space
        {good + "{}", false},
        {"QRV-DERIVED:\xEF\xBB\xBF" + good.substr(12), false},
        {"QRV-DERIVED:{\"deps\":[],\"op\":\"union\"}/**/", false},
        {good + " 1", false},
        {"QRV-DERIVED:{\"deps\":[],\"op\":\"union\"", false},
        {"QRV-DERIVED:[]", false},
        {"QRV-DERIVED:\"union\"", false},
        {R"(QRV-DERIVED:{"deps":[],"op":"Union"})", false},
        {R"(QRV-DERIVED:{"deps":[],"op":"UNION"})", false},
        {R"(QRV-DERIVED:{"deps":[],"op":2})", false},
        {R"(QRV-DERIVED:{"deps":[]})", false},
        {R"(QRV-DERIVED:{"op":"xor"})", false},
        {R"(QRV-DERIVED:{"deps":{},"op":"xor"})", false},
        {R"(QRV-DERIVED:{"deps":[],"op":"xor"})", true},
        {R"(QRV-DERIVED:{"deps":[{"m":[1,2]}],"op":"xor"})", false},
        {R"(QRV-DERIVED:{"deps":[{"n":7}],"op":"xor"})", false},
        {R"(QRV-DERIVED:{"deps":[{"n":"a"},"b"],"op":"xor"})", false},
        {R"(QRV-DERIVED:{"deps":[{"n":"a"}],"op":"xor","x":[1,{}]})", true},
        {R"(QRV-DERIVED:{"deps":[],"op":"xor",})", false},
    };
    // The prefix must match exactly from the first character, deps must be an array of objects
    // with a text name, and op must be one of the lower-case words. White space around the JSON
    // and unknown members do no harm; a comment, a byte order mark, a trailing comma or further
    // content does.
    for (const Case& c : validity) EXPECT_EQ(Derived::decode(c.text).has_value(), c.ok) << c.text;

    // A text that does not decode is reported here and replaced by a default Derived, so the
    // remaining cases in the loops still run.
    auto decode = [](const std::string& text) {
        auto d = Derived::decode(text);
        EXPECT_TRUE(d) << text;
        return d.value_or(Derived{});
    };
    // Fingerprints.
    const std::pair<std::string, std::uint64_t> hashes[] = {
        {R"("h":"00000000000000FF")", 255},
        {R"("h":"ff")", 255},
        {R"("h":"+ff")", 255},
        {R"("h":"ffffffffffffffff")", std::numeric_limits<std::uint64_t>::max()},
        {R"("h":"0x00ff")", 0},
        {R"("h":"10000000000000000")", 0},
        {R"("h":"+")", 0},
        {R"("h":"")", 0},
        {R"("h":"-1")", 0},
        {R"("h":" ff")", 0},
        {R"("h":255)", 0},
        {R"("h":null)", 0},
    };
    // An unreadable fingerprint gives 0 and does not fail the decode. Hex digits in either case
    // and a leading plus are read; a 0x prefix, a minus, a blank or a JSON number is not.
    // Seventeen digits, as in 10000000000000000, exceed 64 bits and also give 0.
    for (const auto& [member, value] : hashes) EXPECT_EQ(decode(with(member)).fingerprint, value) << member;

    // Margins.
    const std::pair<std::string, Margin> margins[] = {
        {R"("m":[1,2])", Margin{{1, 2, 0, 0, 0, 0}}},
        {R"("m":"5")", Margin{}},
        {R"("m":[1,2,3,4,5,6,7])", Margin{{1, 2, 3, 4, 5, 6}}},
        {R"("m":[-1,18446744073709551615,0.25,true,"2",null])", Margin{{-1, 18446744073709551615.0, 0.25, 0, 0, 0}}},
        {R"("m":{})", Margin{}},
        {"", Margin{}},
    };
    // Entries are taken one by one: missing ones and ones that are not numbers become 0, and those
    // after the sixth are dropped. So [1,2] gives 1, 2, 0, 0, 0, 0.
    for (const auto& [member, m] : margins) EXPECT_EQ(decode(with(member)).margin, m) << member;
    EXPECT_EQ(decode(R"(QRV-DERIVED:{"deps":[{"n":"a","m":[0,3]},{"n":"b"}],"op":"intersect"})").deps,
              (std::vector<Dep>{{"a", Margin{{0, 3, 0, 0, 0, 0}}}, {"b", Margin{}}}));

    // Clean-up, flags and the version.
    const std::pair<std::string, Cleanup> cleanups[] = {
        {"", Cleanup{}},
        {R"("c":[1])", Cleanup{}},
        {R"("c":{"close":2,"fill":true,"largest":true,"min":0.5})", Cleanup{2, 0.5, true, true}},
        {R"("c":{"close":"2","fill":1,"largest":"true","min":null})", Cleanup{}},
    };
    // Each clean-up member falls back to its default when its type is wrong: the number 1 or the
    // text \"true\" does not switch a flag on.
    for (const auto& [member, c] : cleanups) EXPECT_EQ(decode(with(member)).cleanup, c) << member;
    EXPECT_TRUE(decode(with(R"("ow":true)")).overridden);
    EXPECT_FALSE(decode(with(R"("ow":1)")).overridden);
    EXPECT_FALSE(decode(with(R"("ow":"true")")).overridden);
    // The version is not checked: 2, a text or no version at all decode to the same recipe as 1.
    EXPECT_EQ(decode(with(R"("v":2)")), decode(with(R"("v":1)")));
    EXPECT_EQ(decode(with("")), decode(with(R"("v":"x")")));
    EXPECT_EQ(decode(with("")).op, BoolOp::Union);
}

// Joins up to twelve pieces chosen to upset the escaping: quotes, control characters, the prefix
// itself, and a literal backslash-u sequence that must not turn into a letter. Broken UTF-8 pieces
// can also meet and form a valid character, such as \xC3 followed by \x80. Zero pieces give an
// empty name.
std::string random_name(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"a", "Z", "7", " ", "_", "\"", "\\", "\n", "\r", "\t", "\b", "\f",
                                                    "\x01", "\x1f", "\x7f", "/", "é", "中", "😀", "−", "{", "}",
                                                    "QRV-DERIVED:", "\\u0041",
                                                    // Bytes outside UTF-8, as in names of files in a
                                                    // single-byte character set.
                                                    "\xE9", "\xC3", "\xFF", "\x80", "\xED\xA0\x80", "\xF0\x9F"};
    std::uniform_int_distribution<std::size_t> count(0, 12), pick(0, pieces.size() - 1);
    std::string s;
    for (std::size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

// Returns finite values only, because a non-finite one would come back as 0 and break the round
// trip. The kinds are whole numbers from -20 to 20, hundredths up to ±100, small values scaled by
// a power of ten, and any finite bit pattern.
double random_value(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return static_cast<double>(static_cast<int>(rng() % 41) - 20);
        case 1: return (static_cast<double>(rng() % 20001) - 10000.0) / 100.0;
        case 2: {
            std::uniform_real_distribution<double> u(-1e-3, 1e-3);
            return u(rng) * std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 40) - 20));
        }
        default: {
            while (true) {
                const std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
                const double v = std::bit_cast<double>(bits);
                if (std::isfinite(v)) return v;
            }
        }
    }
}

Margin random_margin(std::mt19937& rng) {
    Margin m;
    if (rng() % 3 == 0) return m;
    for (double& v : m.mm) v = random_value(rng);
    return m;
}

TEST(DerivedText, RandomRecipesRoundTrip) {
    std::mt19937 rng(12);
    for (int i = 0; i < 10000; ++i) {
        Derived d;
        // Relies on the four operations having the values 0 to 3.
        d.op = static_cast<BoolOp>(rng() % 4);
        for (std::size_t n = rng() % 5; n > 0; --n) d.deps.push_back({random_name(rng), random_margin(rng)});
        d.margin = random_margin(rng);
        d.cleanup = Cleanup{random_value(rng), random_value(rng), rng() % 2 == 0, rng() % 2 == 0};
        switch (rng() % 3) {
            case 0: d.fingerprint = 0; break;
            case 1: d.fingerprint = std::numeric_limits<std::uint64_t>::max(); break;
            default: d.fingerprint = (static_cast<std::uint64_t>(rng()) << 32) | rng();
        }
        d.overridden = rng() % 2 == 0;
        const std::string text = d.encode();
        // The text must stay on one line, so a line break inside a name has to be escaped.
        ASSERT_EQ(text.find('\n'), std::string::npos);
        const auto back = Derived::decode(text);
        ASSERT_TRUE(back) << text;
        // This equality takes 0.0 and -0.0 as the same, which is why the texts are compared as
        // well.
        ASSERT_EQ(*back, d) << text;
        // Bit for bit, negative zeros included.
        ASSERT_EQ(back->encode(), text);
    }
}

TEST(DerivedText, NamesThatAreNotUtf8ComeBackByteForByte) {
    Derived d;
    d.deps = {{"Lunge_li\xEF", Margin::uniform(1)}, {"\xC4sophagus \xFF\xFE", {}}, {"Herz \u00e4", {}}};
    const std::string text = d.encode();
    // The stray byte goes into the text raw, not as an escape or a replacement character. The text
    // is then not valid UTF-8, and decode has to accept it all the same.
    EXPECT_NE(text.find("\"n\":\"Lunge_li\xEF\""), std::string::npos);
    const auto back = Derived::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    // Valid UTF-8 is read as it stands.
    const auto plain = Derived::decode(R"(QRV-DERIVED:{"deps":[{"n":"\u00c4 \ud83d\ude00 􏿿"}],"op":"xor"})");
    // The escaped surrogate pair must join into the single character U+1F600, and the raw U+10FFFF
    // is the highest code point there is.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->deps[0].name, "\u00c4 \U0001F600 \U0010FFFF");
}

// A uniform margin is shown as one figure, any other as six sides in the order R, L, A, P, S, I.
// An operand is bracketed when it has a margin of its own, and the whole expression only when a
// result margin follows it.
TEST(DerivedText, ReadableLine) {
    Derived ring;
    ring.op = BoolOp::Subtract;
    ring.deps = {{"PTV", Margin::uniform(10)}, {"PTV", Margin{}}};
    EXPECT_EQ(ring.line("Ring"), "Ring = (PTV +10.0 mm) \u2212 PTV");
    ring.margin = Margin::uniform(2);
    ring.cleanup.largest = true;
    EXPECT_EQ(ring.line("Ring"), "Ring = ((PTV +10.0 mm) \u2212 PTV) +2.0 mm + tidy");

    Derived lungs;
    lungs.deps = {{"Lung_L", {}}, {"Lung_R", {}}};
    EXPECT_EQ(lungs.line("Lungs"), "Lungs = Lung_L \u222A Lung_R");
    lungs.op = BoolOp::Xor;
    lungs.deps[1].margin = Margin{{0, 0, 0, 0, 3, 3}};
    EXPECT_EQ(lungs.line("L"), "L = Lung_L \u2295 (Lung_R R+0 L+0 A+0 P+0 S+3 I+3)");
    lungs.op = BoolOp::Intersect;
    lungs.deps[1].margin = Margin{{std::nan(""), 0, 0, 0, 0, 0}};  // not zero, so described
    EXPECT_EQ(lungs.line("L"), "L = Lung_L \u2229 (Lung_R RNaN L+0 A+0 P+0 S+0 I+0)");

    Derived none;
    EXPECT_EQ(none.line("X"), "X = ");
    none.margin = Margin::uniform(-2);
    EXPECT_EQ(none.line("X"), "X = () -2.0 mm");
    none.margin = Margin{};
    // A negative close does not count as tidying, while a positive min does.
    none.cleanup.close = -1;
    EXPECT_EQ(none.line("X"), "X = ");
    none.cleanup.min = 0.1;
    EXPECT_EQ(none.line("X"), "X =  + tidy");
}

}  // namespace
}  // namespace qrv::derived
