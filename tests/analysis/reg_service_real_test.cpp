// The registration request on real images nobody here made, with the front ends' defaults: a
// thorax CT of one patient and a thigh CT of another are held with the two patients named (both
// ways round); CT, PET and MR of one patient on one frame of reference are sound near the
// scanner's alignment, or fail with that alignment offered, which is their truth. Each case's
// account is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "analysis/reg_service.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using reg_service::Verdict;

reg_service::Image image_of(const fs::path& folder) {
    progress::Progress quiet;
    auto study = loader::load_directory(folder, quiet);
    if (!study || study->series.empty()) return {};
    const auto& s = study->series[study->active_series];
    return {study->volume, s.modality, reg_service::patient_of(s)};
}

// The mean distance (mm) a mapping moves the fixed image's corners and centre.
double moved_mm(const registration::Transform3& t, const volume::Volume& v) {
    const auto g = v.grid();
    double sum = 0.0;
    int n = 0;
    for (double fi : {0.0, 1.0})
        for (double fj : {0.0, 1.0})
            for (double fk : {0.0, 1.0}) {
                const auto p =
                    g.position(fi * double(v.dims[0] - 1), fj * double(v.dims[1] - 1), fk * double(v.dims[2] - 1));
                sum += (t.map(p) - p).length();
                ++n;
            }
    return sum / n;
}

TEST(RegServiceRealSlow, TwoPatientsAreHeldAndOneFrameKeepsTheScannersAlignment) {
    const fs::path real = testing::real_data_dir();
    const auto lung = image_of(real / "mirp-lung1" / "image");
    const auto ct = image_of(real / "mirp-sts003" / "CT" / "image");
    const auto pet = image_of(real / "mirp-sts003" / "PET" / "image");
    const auto mr = image_of(real / "mirp-sts003" / "MR_T1" / "image");
    for (const auto* i : {&lung, &ct, &pet, &mr}) ASSERT_TRUE(i->volume && i->volume->dims[0] > 0);
    struct Case {
        const char* name;
        const reg_service::Image *fixed, *moving;
        bool two_patients;
    };
    const Case cases[] = {
        {"thorax <- thigh", &lung, &ct, true}, {"thigh <- thorax", &ct, &lung, true}, {"CT <- PET", &ct, &pet, false},
        {"CT <- MR", &ct, &mr, false},         {"MR <- PET", &mr, &pet, false},       {"PET <- MR", &pet, &mr, false},
    };
    progress::Progress progress;
    for (const Case& c : cases) {
        reg_service::Request r;
        r.fixed = *c.fixed;
        r.moving = *c.moving;
        const auto a = reg_service::answer(r, progress);
        ASSERT_TRUE(a) << c.name << ": " << a.error().root();
        std::string account = fmt::format("{}: {} {}, moved {:.1f} mm", c.name, reg_service::verdict_word(a->verdict),
                                          a->result.metric_line(), moved_mm(*a->result.transform, *c.fixed->volume));
        for (const auto& w : a->warnings) account += "\n  warning: " + w;
        std::printf("%s\n", account.c_str());
        const bool named = std::any_of(a->warnings.begin(), a->warnings.end(), [](const std::string& w) {
            return w.starts_with("the images are of two patients");
        });
        EXPECT_EQ(named, c.two_patients) << account;
        EXPECT_TRUE(a->held() || !c.two_patients) << account;
        if (c.two_patients) continue;
        // One frame of two kinds: sound near the scanner's alignment (2 mm and 1° at most, a few mm at
        // the corners), or failed with it
        // offered, and the offer is the alignment itself.
        if (a->verdict == Verdict::Sound) {
            EXPECT_LT(moved_mm(*a->result.transform, *c.fixed->volume), 4.0) << account;
        } else {
            ASSERT_TRUE(a->alternative) << account;
            EXPECT_EQ(moved_mm(*a->alternative, *c.fixed->volume), 0.0) << account;
        }
    }
}

}  // namespace
}  // namespace qrv
