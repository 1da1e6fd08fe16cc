// `qrv-dev propagate` run as a shell runs it: the phantom's structures through a rigid shift and
// through a Deformable Registration file written with the writing toolkit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rt/rt_writers.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

using J = nlohmann::json;

double num(const J& v) { return std::stod(v.get<std::string>()); }

const J* find(const J& list, const std::string& name) {
    for (const auto& s : list)
        if (s["name"] == name) return &s;
    return nullptr;
}

// The phantom's target lands shifted by exactly the shift, keeping its volume (the cord runs
// through every slice, so a shift along z pushes part of it off the lattice).
void expect_shifted(const J& j, geometry::Vec3 shift) {
    for (const char* name : {"TARGET"}) {
        const J* s = find(j["structures"], name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ((*s)["volume_after_cm3"], (*s)["volume_before_cm3"]) << name;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(num((*s)["centroid_after"][a]) - num((*s)["centroid_before"][a]), shift[a], 1e-9) << name << a;
    }
}

TEST(PropagateDev, ShiftAndDeformableRegistration) {
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    const std::string ph = testing::quoted(testing::phantom());
    auto r = testing::run_command(exe + " propagate " + ph + " --shift 4,-6,2 --land structure_set 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    J j = J::parse(r.output);
    expect_shifted(j, {4, -6, 2});
    const auto& progress = j["progress"];
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), "done @ 1.000");
    EXPECT_TRUE(progress[0].get<std::string>().starts_with("Propagating "));
    EXPECT_TRUE(progress[0].get<std::string>().ends_with(fmt::format("(1/{}) @ 0.000", progress.size() - 1)));
    EXPECT_EQ(j["landing"]["names"].size(), j["structures"].size());
    EXPECT_EQ(j["landing"]["note"], "");

    // A field of constant displacement (−4, 2, 4) mm over the whole phantom: carried to the moving
    // image the structures move by it; from the moving side by its opposite.
    testing::TempDir dir;
    registration::dvf::VectorField f;
    f.dims = {21, 21, 11};
    f.spacing = {10, 10, 10};
    f.origin = {-100, -100, -50};
    f.displacements.assign(21 * 21 * 11, geometry::Vec3{-4, 2, 4});
    f.max_length = 6;
    dicom_export::RegMeta meta;
    meta.source_for_uid = "1.2.3.4";
    meta.for_uid = "1.2.3.5";
    meta.study_uid = "1.2.3.6";
    meta.label = "SHIFT";
    meta.description = "constant field";
    const auto reg = dir / "reg.dcm";
    ASSERT_TRUE(dicom_export::write_deformable_registration(reg, f, meta));
    r = testing::run_command(exe + " propagate " + ph + " --reg " + testing::quoted(reg) +
                             " --structures TARGET,CORD 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    j = J::parse(r.output);
    EXPECT_EQ(j["structures"].size(), 2u);
    expect_shifted(j, {-4, 2, 4});
    r = testing::run_command(exe + " propagate " + ph + " --reg " + testing::quoted(reg) +
                             " --structures TARGET,CORD --from-moving --keep-shape 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    j = J::parse(r.output);
    expect_shifted(j, {4, -2, -4});
    for (const auto& s : j["structures"]) EXPECT_LT(num(s["deformation_left_out_mm"]), 0.01);

    // Usage errors exit with 2, a missing structure with 1.
    for (const std::string& bad :
         {" propagate " + ph, " propagate " + ph + " --shift 1,2", " propagate " + ph + " --shift 1,2,3 --reg x.dcm",
          " propagate " + ph + " --shift 1,2,3 --land maybe"})
        EXPECT_EQ(testing::run_command(exe + bad).status, 2) << bad;
    r = testing::run_command(exe + " propagate " + ph + " --shift 0,0,2 --structures NOPE");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no structure named 'NOPE'"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qrv
