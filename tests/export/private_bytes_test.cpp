// The identifying-data rule over private elements of an unknown kind whose bytes hold items, built
// here as a writer without our dictionary would leave them, well formed or not: what they hold is
// found, or the element is named as one that could not be read; never passed over in silence.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <gtest/gtest.h>

#include "export/anonymize.hpp"

namespace qrv {
namespace {

void le16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    le16(out, static_cast<std::uint16_t>(v >> 16));
}
// One element in implicit VR little endian, its length as given (the value's own by default).
std::string element(std::uint16_t g, std::uint16_t e, const std::string& value, std::int64_t length = -1) {
    std::string out;
    le16(out, g);
    le16(out, e);
    le32(out, length < 0 ? static_cast<std::uint32_t>(value.size()) : static_cast<std::uint32_t>(length));
    return out + value;
}
std::string item(const std::string& body, std::int64_t length = -1) { return element(0xFFFE, 0xE000, body, length); }
// The creator and the element (0011,1010) holding the text.
std::string holding(const std::string& text, std::int64_t length = -1) {
    return element(0x0011, 0x0010, "QA SITE ") + element(0x0011, 0x1010, text, length);
}

std::vector<std::string> keywords_of(const std::string& bytes) {
    DcmDataset ds;
    EXPECT_TRUE(ds.putAndInsertString(DCM_PatientName, "anon_1a2b3c").good());
    EXPECT_TRUE(ds.putAndInsertString(DcmTag(0x0013, 0x0010, EVR_LO), "QA SITE SEQ").good());
    auto* un = new DcmOtherByteOtherWord(DcmTag(0x0013, 0x1001, EVR_UN));
    EXPECT_TRUE(un->putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), bytes.size()).good());
    EXPECT_TRUE(ds.insert(un, true).good());
    std::vector<std::string> out;
    for (const auto& f : anonymize::identifying_in(ds)) out.push_back(f.keyword);
    return out;
}

TEST(AnonymizeRules, PrivateBytesHoldingItemsAreReadOrNamed) {
    const std::string text = "MUELLER JUERGEN MRN7731902";
    const std::string inside = "private element (0011,1010) of \"QA SITE\"";
    const std::string outer = "private element (0013,1001) of \"QA SITE SEQ\"";
    std::string deep = holding(text);
    for (int k = 0; k < 40; ++k) deep = element(0x0013, 0x0010, "QA SITE SEQ ") + element(0x0013, 0x1001, item(deep));
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases{
        {"one item", item(holding(text)), {inside}},
        {"padded to an even length", item(holding(text + "1")) + std::string(1, '\0'), {inside}},
        {"an item of undefined length", item(holding(text) + element(0xFFFE, 0xE00D, ""), 0xFFFFFFFF), {inside}},
        {"two items, the second holding it", item(element(0x0011, 0x0010, "QA SITE ")) + item(holding(text)), {inside}},
        {"cut inside the text", item(holding(text)).substr(0, 30), {outer + " (a sequence that could not be read)"}},
        {"an element longer than its item",
         item(holding(text, 0xFFFFFFF0)),
         {outer + " (a sequence that could not be read)"}},
        // (the toolkit takes the item to the end of the bytes and reads it whole)
        {"an item longer than the bytes", item(holding(text), 0xFFFFFFF0), {inside}},
        {"nested beyond the limit",
         item(deep),
         {"private element (0013,1001) of \"QA SITE SEQ\" (nested deeper than 32 levels)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = keywords_of(c.bytes);
        for (const auto& f : c.found) EXPECT_NE(std::find(got.begin(), got.end(), f), got.end()) << f;
        // Whatever was read, the marker of a damaged sequence only where it is damaged.
        const bool damaged =
            std::find(got.begin(), got.end(), outer + " (a sequence that could not be read)") != got.end();
        EXPECT_EQ(damaged, c.found[0].ends_with("could not be read)"));
    }
}

}  // namespace
}  // namespace qrv
