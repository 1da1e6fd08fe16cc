// Each RT reader refuses a file of another kind, by its SOP class or else its Modality.
#include "rt/object_kind.hpp"

#include <chrono>
#include <fstream>
#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include "rt/extras.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"
#include "support/rt_fixture.hpp"
#include "support/time_budget.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::phantom;
using testing::TempDir;

using Reader = std::function<std::string(const fs::path&)>;  // the error text, "<ok>" on success

template <class F>
Reader reader(F f) {
    return [f](const fs::path& p) { return error_text(f(p)); };
}

TEST(ObjectKind, ReadersRefuseOtherKinds) {
    struct Case {
        const char* what;
        Reader read;
        const char* file;
        const char* expected;  // after "{path} "
    };
    const std::vector<Case> cases = {
        {"dose", reader(rtdose::load), "CT_000.dcm", "is not an RT Dose (it is CT)"},
        {"structure set", reader([](const fs::path& p) { return rtstruct::load(p); }), "RD_synth.dcm",
         "is not an RT Structure Set (it is RTDOSE)"},
        {"plan", reader(rtplan::load), "RS_synth.dcm", "is not an RT Plan (it is RTSTRUCT)"},
        {"registration", reader(extras::load_reg), "RP_synth.dcm", "is not a spatial registration (it is RTPLAN)"},
        {"record", reader(extras::load_record), "REG_synth.dcm", "is not an RT treatment record (it is REG)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(phantom() / c.file), fmt::format("{} {}", (phantom() / c.file).string(), c.expected))
            << c.what;
}

// A file of another kind is refused from its first bytes, whatever it holds after them: here a
// structure set carrying 900,000 private items, which the toolkit would take seconds to build.
TEST(ObjectKind, WrongKindIsRefusedFromTheHeader) {
    TempDir dir;
    std::ifstream in(phantom() / "RS_synth.dcm", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    auto put16 = [&](std::uint16_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
    auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v)), put16(static_cast<std::uint16_t>(v >> 16));
    };
    const std::uint32_t items = 900'000;
    put16(0x7FDF), put16(0x0010), b += "LO", put16(8), b += "HOSTILE ";
    put16(0x7FDF), put16(0x1001), b += "SQ", put16(0), put32(items * 20);
    for (std::uint32_t i = 0; i < items; ++i) {
        put16(0xFFFE), put16(0xE000), put32(12);
        put16(0x7FDF), put16(0x1002), b += "UL", put16(4), put32(i);
    }
    const fs::path big = dir / "big_rs.dcm";
    std::ofstream(big, std::ios::binary) << b;
    // The same file cut inside its private items: the structure set reader, which reads it whole,
    // fails on it, while a refusal made from the header is the same as for the whole file.
    const fs::path cut = dir / "cut_rs.dcm";
    std::ofstream(cut, std::ios::binary) << b.substr(0, b.size() / 2);
    ASSERT_FALSE(rtstruct::load(cut));
    struct Case {
        const char* what;
        Reader read;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"dose", reader(rtdose::load), "is not an RT Dose (it is RTSTRUCT)"},
        {"plan", reader(rtplan::load), "is not an RT Plan (it is RTSTRUCT)"},
        {"registration", reader(extras::load_reg), "is not a spatial registration (it is RTSTRUCT)"},
        {"record", reader(extras::load_record), "is not an RT treatment record (it is RTSTRUCT)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(big), fmt::format("{} {}", big.string(), c.expected)) << c.what;
        EXPECT_EQ(c.read(cut), fmt::format("{} {}", cut.string(), c.expected)) << c.what << ", cut";
    }
}

// Without a SOP class the Modality decides; a Modality that claims the kind its SOP class denies
// is named by the class; with neither, the reader goes on.
TEST(ObjectKind, ClassFirstThenModality) {
    TempDir dir;
    auto variant = [&](const char* name, std::optional<const char*> sop_class, std::optional<const char*> modality) {
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile((phantom() / "RD_synth.dcm").c_str()).good());
        DcmDataset& ds = *ff.getDataset();
        if (sop_class)
            ds.putAndInsertString(DCM_SOPClassUID, *sop_class);
        else
            delete ds.remove(DCM_SOPClassUID);
        if (modality)
            ds.putAndInsertString(DCM_Modality, *modality);
        else
            delete ds.remove(DCM_Modality);
        const fs::path p = dir / name;
        EXPECT_TRUE(ff.saveFile(p.c_str(), EXS_LittleEndianExplicit).good());
        return p;
    };
    const fs::path no_class = variant("a.dcm", std::nullopt, "RTDOSE");
    EXPECT_EQ(error_text(rtdose::load(no_class)), "<ok>");
    const fs::path no_class_ct = variant("b.dcm", std::nullopt, "CT");
    EXPECT_EQ(error_text(rtdose::load(no_class_ct)), no_class_ct.string() + " is not an RT Dose (it is CT)");
    const fs::path ct_class = variant("c.dcm", "1.2.840.10008.5.1.4.1.1.2", "RTDOSE");
    EXPECT_EQ(error_text(rtdose::load(ct_class)),
              ct_class.string() + " is not an RT Dose (it is SOP class 1.2.840.10008.5.1.4.1.1.2)");
    const fs::path neither = variant("d.dcm", std::nullopt, std::nullopt);
    EXPECT_EQ(error_text(rtdose::load(neither)), "<ok>");
    // The right kind is read as before.
    EXPECT_EQ(error_text(rtdose::load(phantom() / "RD_synth.dcm")), "<ok>");
}

}  // namespace
}  // namespace qrv
