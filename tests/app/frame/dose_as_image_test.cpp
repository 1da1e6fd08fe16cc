// A plan export without its CT (structure set, dose and plan of the phantom): the viewer shows the
// dose grid as the study's image, reads its values in Gy (against pydicom's pixels × Dose Grid
// Scaling), and the DVH window opened from the menu draws curves on the dose grid's lattice,
// equal to the library driver's on the same folder.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/dvh.hpp"
#include "app/model/shown.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/dvh/window.hpp"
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

}  // namespace
}  // namespace qrv::app::testing
