// The real unsigned 32-bit dose with six voxels at 2³¹ − 1 (a signed writer's saturation, rebuilt
// by tests/support/dose_values.hpp) in the viewer: its reference dose, the tree's maximum and
// reference fields and the dose's label are the real dose's own maximum, the six voxels named;
// nothing drawn shows the saturated value.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "app/model/shown.hpp"
#include "app/support/tree_objects_fixture.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "rt/rtdose.hpp"
#include "support/dose_values.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace values = qrv::testing::dose_values;

class RealSaturatedDose : public ViewerTest {};

TEST_F(RealSaturatedDose, TheViewerShowsTheRealMaximumAndNamesTheVoxels) {
    const fs::path real = fs::path(qrv::testing::real_data_dir()) / "pydicom-rt/rtdose.dcm";
    const auto plain = rtdose::load(real);
    ASSERT_TRUE(plain) << plain.error().chain();
    const fs::path dir = tmp / "saturated";
    fs::create_directories(dir);
    ASSERT_TRUE(values::write_signed_saturation(real, dir / "RD_saturated.dcm", values::kSixVoxels));

    h.start(dir);
    ASSERT_TRUE(h.settle());
    for (int i = 0; i < 3; ++i) h.frame();
    const StudySlot& slot = h.app().model.slots[0];
    ASSERT_TRUE(slot.study);
    ASSERT_EQ(slot.study->doses.size(), 1u);
    const rtdose::DoseGrid& dose = slot.study->doses[0];
    EXPECT_EQ(dose.saturated_voxels, 6u);
    EXPECT_GT(dose.max_dose, 1000.0f * plain->max_dose);
    EXPECT_FLOAT_EQ(slot.ref_dose, plain->max_dose);
    const std::string max = fmt::format("max {:.2f}", plain->max_dose);
    EXPECT_NE(dose.label.find(max), std::string::npos) << dose.label;

    // What the tree draws, its dose node open: the dose's maximum with the voxels left out, and
    // the reference, which its "max" button sets to that maximum again.
    std::string node;
    for (const auto& [name, r] : h.app().frame.item_rects)
        if (std::regex_match(name, std::regex("tree A dose [0-9]+ [0-9]+"))) node = name;
    ASSERT_FALSE(node.empty()) << "no dose node in the tree";
    click(h, node);
    h.app().model.slots[0].ref_dose = 5.0f;
    click(h, "tree A dose max button" + node.substr(std::string("tree A dose").size()));
    h.frame();
    EXPECT_FLOAT_EQ(slot.ref_dose, plain->max_dose);
    std::size_t maxima = 0, references = 0;
    for (const auto& [name, d] : tree::object_texts()) {
        if (!name.starts_with("tree A ")) continue;
        EXPECT_EQ(d.text.find("2147"), std::string::npos) << name << ": " << d.text;
        if (std::regex_match(name, std::regex("tree A dose max [0-9]+ [0-9]+"))) {
            ++maxima;
            EXPECT_NE(d.text.find(max), std::string::npos) << d.text;
            EXPECT_TRUE(d.text.ends_with("(6 saturated voxels left out)")) << d.text;
        }
        if (std::regex_match(name, std::regex("tree A dose ref [0-9]+ [0-9]+"))) {
            ++references;
            EXPECT_EQ(d.text, fmt::format("{:.2f}", plain->max_dose));
        }
    }
    EXPECT_EQ(maxima, 1u);
    EXPECT_EQ(references, 1u);
}

}  // namespace
}  // namespace qrv::app::testing
