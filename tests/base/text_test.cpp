#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/text_fold.hpp"

namespace qrv::text {
namespace {

TEST(Text, PlainNumbers) {
    struct Case {
        double v;
        const char* want;
    };
    const Case cases[] = {
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {3.0, "3"},
        {2.5, "2.5"},
        {-0.0, "0"},  // a negative zero is no number a reader should see
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(c.v), c.want) << c.want;
    // Floats print their own shortest form, not the double's.
    EXPECT_EQ(plain(0.1f), "0.1");
    EXPECT_EQ(plain(412.5f), "412.5");
    // Round trip for awkward values.
    for (double v : {1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308}) {
        EXPECT_EQ(std::strtod(plain(v).c_str(), nullptr), v);
        EXPECT_EQ(plain(v).find('e'), std::string::npos);
    }
}

TEST(Text, UnicodeCaseTrimAndClasses) {
    EXPECT_EQ(lower("ÄÖÜ Straße ΣΑΣ"), "äöü straße σας");  // final sigma is context-sensitive
    EXPECT_EQ(upper("straße"), "STRASSE");
    EXPECT_EQ(trim("\u00a0\u2003 PTV 1\t\n\u3000"), "PTV 1");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(all_alnum("Ωmega12"));
    EXPECT_FALSE(all_alnum("a-b"));
    EXPECT_FALSE(all_alnum(""));
    EXPECT_TRUE(is_alnum(U'٣'));  // Arabic-Indic digit three
    EXPECT_TRUE(is_space(U'\u2028'));
}

// One key for the spellings of a name part, and whole-word hits in text written in any of them.
TEST(Text, FoldedNamesAreFoundAsWholeWordsInAnySpelling) {
    const std::string nfd_mueller = "Mu\u0308ller";  // "Müller" decomposed
    EXPECT_EQ(fold("MÜLLER"), "müller");
    EXPECT_EQ(fold(nfd_mueller), "müller");
    EXPECT_EQ(fold("Straße"), "strasse");
    EXPECT_EQ(fold("МЮЛЛЕР"), "мюллер");
    EXPECT_EQ(nfc(nfd_mueller), "Müller");
    EXPECT_EQ(spellings("MÜLLER"), (std::vector<std::string>{"müller", "mueller", "muller"}));
    EXPECT_EQ(spellings("Smith"), (std::vector<std::string>{"smith"}));

    struct Case {
        std::string text;
        std::vector<std::string> hits;  // the text of each hit
    };
    const auto keys = spellings("Müller");
    const Case cases[] = {
        {"CT Müller thorax", {"Müller"}},
        {"CT MÜLLER", {"MÜLLER"}},
        {"mueller_ct", {"mueller"}},
        {"Muller, J", {"Muller"}},
        {"GTV_Müller", {"Müller"}},
        {"Müllerstraße", {}},    // part of a longer word
        {"Schmüller", {}},       // the same
        {"Müller2", {}},         // a digit glued on
        {"MüllerMüller", {}},
        {"Müller Mueller", {"Müller", "Mueller"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& [b, e] : find_words(c.text, keys)) got.push_back(c.text.substr(b, e - b));
        EXPECT_EQ(got, c.hits) << c.text;
    }
    // Cyrillic and a key whose folding grows (ß → ss) keep whole code points.
    const std::string cyr = "План Мюллер";
    const auto h = find_words(cyr, spellings("МЮЛЛЕР"));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(cyr.substr(h[0].first, h[0].second - h[0].first), "Мюллер");
    const std::string gross = "Dr GROSS, Dr Groß";
    std::vector<std::string> got;
    for (const auto& [b, e] : find_words(gross, spellings("Groß"))) got.push_back(gross.substr(b, e - b));
    EXPECT_EQ(got, (std::vector<std::string>{"GROSS", "Groß"}));
}

// A Cyrillic name part is known in each Latin spelling it is written in: scholarly (accents on and
// off), English (BGN/PCGN and the plain spelling of names) and the passports'.
TEST(Text, CyrillicNamesInEachLatinSpelling) {
    struct Case {
        const char* name;
        std::vector<std::string> spelled;  // each must be among the spellings
    };
    const Case cases[] = {
        {"Юрий", {"юрий", "ûrij", "urij", "yuriy", "yuri", "iurii"}},
        {"Игнатьев", {"ignatyev", "ignatiev", "ignatev"}},
        {"Жуков", {"zhukov", "zukov"}},
        {"Щукина", {"shchukina"}},
        {"Хрущёв", {"khrushchev", "khrushchyov"}},
        {"Дмитрий", {"dmitriy", "dmitri", "dmitrii"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> got = spellings(c.name);
        for (const auto& want : c.spelled)
            EXPECT_TRUE(std::find(got.begin(), got.end(), want) != got.end())
                << c.name << " as " << want << "; spelled " << testing::PrintToString(got);
    }
}

TEST(Text, LossyUtf8) {
    EXPECT_EQ(lossy_utf8(std::string_view("ok\xff\xfe.dcm")), "ok\uFFFD\uFFFD.dcm");
    EXPECT_EQ(lossy_utf8(std::string_view("caf\xc3\xa9")), "café");
    EXPECT_EQ(file_name(std::filesystem::path("/a/b/\xe9t\xe9.dcm")), "\uFFFDt\uFFFD.dcm");
    // Invalid input to the case mapping does not fail either.
    EXPECT_EQ(lower(std::string_view("A\xff")), "a\uFFFD");
}

}  // namespace
}  // namespace qrv::text
