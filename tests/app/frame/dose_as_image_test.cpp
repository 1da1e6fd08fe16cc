// A plan export without its CT (structure set, dose and plan of the phantom): the viewer shows the
// dose grid as the study's image, reads its values in Gy (against pydicom's pixels × Dose Grid
// Scaling), and the DVH window opened from the menu draws curves on the dose grid's lattice,
// equal to the library driver's on the same folder.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/dvh.hpp"
#include "app/dvh/window.hpp"
#include "app/model/shown.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/tree/dose_section.hpp"
#include "app/viewer/viewer_app.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

class DoseAsImage : public ViewerTest {
protected:
    fs::path objects_only() {
        const fs::path dir = tmp / "plan_export";
        fs::create_directories(dir);
        for (const char* f : {"RS_synth.dcm", "RD_synth.dcm", "RP_synth.dcm"})
            fs::copy_file(phantom_dir() / f, dir / f);
        return dir;
    }
    bool dvh_finished() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (h.app().model.jobs[dvh_win::kDvhJob]) {
            if (std::chrono::steady_clock::now() > end) return false;
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        h.frame();
        return true;
    }
};

TEST_F(DoseAsImage, PlanExportWithoutCtShowsItsDoseAndItsDvh) {
    const fs::path dir = objects_only();
    h.start(dir);
    ASSERT_TRUE(h.settle());
    for (int i = 0; i < 3; ++i) h.frame();
    ViewerApp& a = h.app();
    StudySlot& slot = a.model.slots[0];
    ASSERT_TRUE(slot.study);
    const loader::LoadedStudy& st = *slot.study;
    ASSERT_TRUE(st.series.empty());
    ASSERT_EQ(st.doses.size(), 1u);
    const rtdose::DoseGrid& dose = st.doses[0];

    // The dose grid is the image: its lattice, its values in Gy, a window from 0 to its maximum.
    ASSERT_TRUE(slot.has_volume());
    EXPECT_EQ(image_dose(st), std::optional<std::size_t>(0));
    EXPECT_EQ(st.volume->dims, (std::array<std::size_t, 3>{dose.cols, dose.rows, dose.frames}));
    EXPECT_EQ(st.volume->frame_of_reference_uid, dose.frame_of_reference_uid);
    EXPECT_EQ(value_unit(st), "Gy");
    EXPECT_NE(std::find_if(st.warnings.begin(), st.warnings.end(),
                           [](const std::string& w) { return w.find("is shown as its image") != std::string::npos; }),
              st.warnings.end());
    double largest = 0.0, worst = 0.0;
    for (std::size_t k = 0; k < dose.dose.size(); ++k) {
        const double shown = st.volume->real_value(st.volume->voxels[k]);
        worst = std::max(worst, std::abs(shown - static_cast<double>(dose.dose[k])));
        largest = std::max(largest, shown);
    }
    EXPECT_LE(worst, st.volume->value_scale / 2.0 + 1e-9) << "every voxel within half a stored step";
    EXPECT_FLOAT_EQ(a.display.window.first * st.volume->value_scale * 2.0, largest);
    // pydicom: the largest pixel × Dose Grid Scaling.
    const auto py = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 -c \"import pydicom,sys; d=pydicom.dcmread(sys.argv[1]); "
                    "print(repr(float(d.pixel_array.max())*float(d.DoseGridScaling)))\" {}",
                    qrv::testing::quoted(dir / "RD_synth.dcm")));
    ASSERT_EQ(py.status, 0) << py.output;
    EXPECT_NEAR(largest, std::stod(py.output), st.volume->value_scale / 2.0);
    EXPECT_EQ(value_text(st, st.volume->max_value), fmt::format("{:5.3f} Gy", largest));
    // The slice views drew it.
    for (const auto& v : slot.views) EXPECT_TRUE(v.image_texture) << "plane " << v.plane;

    // The DVH window, as the menu opens it: the set's structures, curves on the dose lattice.
    dvh_win::open_dvh_dialog(a, 0, {});
    ASSERT_TRUE(dvh_finished());
    ASSERT_TRUE(a.features.dvh_dialog);
    const auto& d = *a.features.dvh_dialog;
    ASSERT_EQ(d.structures.size(), st.structure_sets[0].rois.size());
    ASSERT_FALSE(d.curves.empty());
    EXPECT_NE(std::find(d.notes.begin(), d.notes.end(), std::string(dvh::kDoseLatticeNote)), d.notes.end());
    for (const auto& c : d.curves) EXPECT_GT(c.volume_cc, 0.0) << c.name;
    const auto r = qrv::testing::run_command(fmt::format("{} dvh {} --metrics {}", qrv::testing::dev_exe(),
                                                         qrv::testing::quoted(dir), "Volume,Dmin,Dmean,Dmax,D95%,D2%"));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output.substr(r.output.find('{')));
    std::vector<dvh::Metric> metrics;
    for (const char* m : {"Volume", "Dmin", "Dmean", "Dmax", "D95%", "D2%"}) metrics.push_back(*dvh::Metric::read(m));
    EXPECT_EQ(dvh::metrics_csv(d.curves, metrics), j["metrics_csv"].get<std::string>());
}

// Voxels at the stored type's largest value (saturated or corrupted, far above the 60 Gy peak)
// neither set the reference dose nor stretch the window: both follow the largest of the other
// voxels, and the tree's maximum says how many were left out. The untouched grid in the other
// workspace keeps its plain maximum.
TEST_F(DoseAsImage, SaturatedVoxelsSetNeitherTheReferenceNorTheWindow) {
    struct Case {
        const char* what;
        int spikes;
        const char* max_text;
    };
    const Case cases[] = {
        {"untouched", 0, "PLAN  max 60.00 Gy"},
        {"three saturated voxels", 3, "PLAN  max 60.00 Gy (3 saturated voxels left out)"},
    };
    std::vector<fs::path> dirs;
    for (const auto& c : cases) {
        const fs::path dir = tmp / fmt::format("dose_{}", c.spikes);
        fs::create_directories(dir);
        fs::copy_file(phantom_dir() / "RD_synth.dcm", dir / "RD_synth.dcm");
        if (c.spikes > 0) {
            const auto r = qrv::testing::run_command(fmt::format(
                "/usr/bin/python3 -c \"import pydicom,sys; d=pydicom.dcmread(sys.argv[1]); a=d.pixel_array.copy(); "
                "a.flat[:{}]=(1<<d.BitsAllocated)-1; d.PixelData=a.tobytes(); d.save_as(sys.argv[1])\" {}",
                c.spikes, qrv::testing::quoted(dir / "RD_synth.dcm")));
            ASSERT_EQ(r.status, 0) << r.output;
        }
        dirs.push_back(dir);
    }
    h.start(dirs[0], dirs[1]);
    ASSERT_TRUE(h.settle());
    for (int i = 0; i < 3; ++i) h.frame();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const StudySlot& slot = h.app().model.slots[i];
        ASSERT_TRUE(slot.study && slot.has_volume());
        const auto& st = *slot.study;
        ASSERT_EQ(st.doses.size(), 1u);
        const auto& dose = st.doses[0];
        EXPECT_EQ(dose.saturated_voxels, static_cast<std::size_t>(c.spikes));
        EXPECT_EQ(dose.max_dose > 1000.0f, c.spikes > 0) << dose.max_dose;
        EXPECT_FLOAT_EQ(dose_display_max(dose), 60.0f);
        EXPECT_FLOAT_EQ(slot.ref_dose, 60.0f);
        EXPECT_NEAR(st.window.second * st.volume->value_scale, 60.0, st.volume->value_scale);
        EXPECT_NEAR(st.window.first * st.volume->value_scale, 30.0, st.volume->value_scale);
        EXPECT_EQ(tree::dose_max_text(dose), c.max_text);
    }
}

}  // namespace
}  // namespace qrv::app::testing
