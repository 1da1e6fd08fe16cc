// Doses holding values no plan gives, rebuilt from a real RT Dose (tests/support/dose_values.hpp):
// voxels at each limit of 16- and 32-bit signed and unsigned pixels and a few far beyond the rest
// are named and left out of the maximum shown, and a good dose is never named; the real unsigned
// 32-bit dose with six voxels at a signed writer's saturation is named by `qrv-dev load` and
// `object` and its label shows the real maximum; a scaling that is not positive is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "rt/rtdose.hpp"
#include "support/dicom_testing.hpp"
#include "support/dose_values.hpp"
#include "support/paths.hpp"

namespace qrv::rtdose {
namespace {

namespace values = qrv::testing::dose_values;
using qrv::testing::TempDir;

std::filesystem::path real_dose_file() {
    return std::filesystem::path(qrv::testing::real_data_dir()) / "pydicom-rt/rtdose.dcm";
}

struct Tally {
    std::size_t cases = 0, misses = 0, false_alarms = 0;
};

void run_families(std::size_t per_family, std::uint64_t seed, bool print) {
    std::mt19937_64 rng(seed);
    TempDir dir;
    std::map<values::Family, Tally> table;
    for (const values::Family f : values::kFamilies) {
        for (std::size_t n = 0; n < per_family; ++n) {
            const auto path = dir.path() / fmt::format("d_{}_{}.dcm", static_cast<int>(f), n);
            const values::Case c = values::make(f, rng, real_dose_file(), path);
            ASSERT_FALSE(c.what.empty()) << "the real dose does not read or the copy does not write";
            Tally& t = table[f];
            ++t.cases;
            auto g = load(path);
            ASSERT_TRUE(g) << c.what << ": " << g.error().chain();
            const bool high = f == values::Family::AtTheLargest || f == values::Family::AtTheSignedLargest ||
                              f == values::Family::FarBeyond;
            const std::size_t left_out = high ? c.planted : 0;
            const std::size_t isolated = f == values::Family::FarBeyond ? c.planted : 0;
            const bool named = !g->warnings.empty();
            const bool right =
                g->saturated_voxels == left_out && g->isolated_voxels == isolated &&
                std::abs(static_cast<double>(g->display_max) - c.rest_max) <= 1e-5 * c.rest_max &&
                g->label.find(fmt::format("max {:.2f}", g->display_max)) != std::string::npos &&
                g->warnings.size() == (c.planted > 0 ? 1u : 0u) &&
                (c.planted == 0 || g->warnings.front().starts_with(fmt::format("{} voxel(s) hold", c.planted)));
            if (c.planted == 0 && named) ++t.false_alarms;
            if (c.planted > 0 && !right) ++t.misses;
            EXPECT_TRUE(right) << c.what << ": " << g->saturated_voxels << " left out (" << g->isolated_voxels
                               << " isolated), shown max " << g->display_max << " (truth " << c.rest_max << "), "
                               << (named ? g->warnings.front() : std::string("no warning"));
        }
    }
    if (print) {
        std::printf("%-24s %6s %7s %13s\n", "family", "cases", "misses", "false alarms");
        for (const auto& [f, t] : table)
            std::printf("%-24s %6zu %7zu %13zu\n", std::string(values::family_name(f)).c_str(), t.cases, t.misses,
                        t.false_alarms);
    }
}

TEST(RtDoseValues, AFewOfEachFamilyNamedOrNot) { run_families(3, 20270102, false); }

TEST(RtDoseValuesSlow, ManyOfEachFamilyNamedOrNot) { run_families(40, 5, true); }

// The real dose (unsigned 32-bit) with six voxels at 2³¹ − 1, a signed writer's saturation: the
// loader, `qrv-dev object` and `qrv-dev load` name them, and the label and shown maximum are the
// real dose's own.
TEST(RtDoseValues, TheRealUnsignedDoseAtTheSignedLimitIsNamed) {
    TempDir dir;
    const auto real = load(real_dose_file());
    ASSERT_TRUE(real) << real.error().chain();
    std::filesystem::create_directories(dir.path() / "study");
    const auto path = dir.path() / "study" / "RD_saturated.dcm";
    ASSERT_TRUE(values::write_signed_saturation(real_dose_file(), path, values::kSixVoxels))
        << "the real dose is not unsigned 32-bit, or does not read or write";

    const auto g = load(path);
    ASSERT_TRUE(g) << g.error().chain();
    EXPECT_EQ(g->saturated_voxels, 6u);
    EXPECT_EQ(g->isolated_voxels, 0u);
    EXPECT_FLOAT_EQ(g->display_max, real->max_dose);
    EXPECT_GT(g->max_dose, 1000.0f * real->max_dose);
    ASSERT_EQ(g->warnings.size(), 1u);
    EXPECT_TRUE(
        g->warnings.front().starts_with("6 voxel(s) hold 2147483647, the largest value 32-bit signed pixels can store"))
        << g->warnings.front();
    EXPECT_NE(g->label.find(fmt::format("max {:.2f}", real->max_dose)), std::string::npos) << g->label;

    const auto object =
        qrv::testing::run_command(fmt::format("'{}' object rtdose '{}'", qrv::testing::dev_exe(), path.string()));
    ASSERT_EQ(object.status, 0) << object.output;
    const auto o = nlohmann::json::parse(object.output);
    EXPECT_EQ(o["saturated_voxels"], 6) << object.output.substr(0, 600);
    EXPECT_EQ(o["display_max"], text::plain(real->max_dose));
    EXPECT_EQ(o["warnings"][0], g->warnings.front());

    const auto loaded = qrv::testing::run_command(
        fmt::format("'{}' load '{}'", qrv::testing::dev_exe(), (dir.path() / "study").string()));
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    const auto l = nlohmann::json::parse(loaded.output);
    EXPECT_EQ(l["doses"][0]["saturated_voxels"], 6);
    EXPECT_EQ(l["doses"][0]["display_max"], text::plain(real->max_dose));
    bool warned = false;
    for (const auto& s : l["warnings"])
        warned = warned || s.get<std::string>().find(g->warnings.front()) != std::string::npos;
    EXPECT_TRUE(warned) << l["warnings"].dump();
}

// A DoseGridScaling that is zero, negative or not a number gives no dose: refused by name.
TEST(RtDoseValues, AScalingThatIsNotPositiveIsRefused) {
    TempDir dir;
    for (const char* scaling : {"0", "-0.001", "-5e33"}) {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(real_dose_file().c_str()).good());
        ASSERT_TRUE(file.getDataset()->putAndInsertString(DCM_DoseGridScaling, scaling).good());
        const auto path = dir.path() / fmt::format("s{}.dcm", scaling);
        ASSERT_TRUE(file.saveFile(path.c_str(), file.getDataset()->getOriginalXfer()).good());
        const auto g = load(path);
        ASSERT_FALSE(g) << scaling;
        EXPECT_NE(g.error().chain().find(fmt::format(
                      "RTDOSE DoseGridScaling {} is not a positive number, so its stored values give no dose",
                      text::plain(std::stod(scaling)))),
                  std::string::npos)
            << g.error().chain();
    }
}

}  // namespace
}  // namespace qrv::rtdose
