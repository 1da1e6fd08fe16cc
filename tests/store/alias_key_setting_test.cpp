/*
 * Checks that the alias key survives the way from settings text to the Settings struct and back,
 * that it changes the patient alias, and that a malformed key leaves the default in place.
 */
#include <gtest/gtest.h>

#include "store/settings.hpp"

namespace qrv {
namespace {

TEST(SettingsAliasKey, DefaultIsZeroAndAKeyRoundTrips) {
    const settings::Settings defaults;
    EXPECT_EQ(defaults.anonymizer_alias_key, anonymize::AliasKey{});
    EXPECT_EQ(settings::render(defaults).find("anonymizer_alias_key"), std::string::npos);

    auto s = settings::parse_into(defaults, "anonymizer_alias_key = 000102030405060708090A0B0C0D0E0F\n");
    // The first 16 hex digits become the first 64-bit word, the last 16 the second.
    EXPECT_EQ(s.anonymizer_alias_key, (anonymize::AliasKey{0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL}));
    EXPECT_EQ(settings::parse_into(defaults, settings::render(s)), s);
    EXPECT_NE(anonymize::patient_alias({"abc"}, s.anonymizer_alias_key), anonymize::patient_alias({"abc"}));
    // A malformed key is skipped like any value not understood.
    EXPECT_EQ(settings::parse_into(defaults, "anonymizer_alias_key = xyz\n").anonymizer_alias_key,
              anonymize::AliasKey{});
}

}  // namespace
}  // namespace qrv
