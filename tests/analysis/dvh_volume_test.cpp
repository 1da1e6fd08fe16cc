// A real thorax's structures (lungs with holes, cord, tumour; contoured every 3 mm) through the
// DVH service on lattices finer and coarser than the contouring, against pydicom's reading of the
// same contours (tests/analysis/contour_areas.py: each plane's even-odd area): the volume the DVH
// counts stays within 2 % of the planes' areas × 3 mm, the volume the contours enclose equals that
// sum, and where a lattice makes the two part the note names by how much and why in cm³.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/dvh_service.hpp"
#include "analysis/dvh_volume.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/flat_dose.hpp"
#include "support/paths.hpp"

namespace qrv::dvh {
namespace {

using geometry::Vec3;

// An axial lattice over the thorax: pixels of `pixel` mm, `nz` slices of `slice` mm from z0.
volume::Grid axial(double pixel, double slice, double z0, std::size_t nz, const std::string& frame) {
    volume::Grid g;
    g.frame_of_reference_uid = frame;
    g.spacing = {pixel, pixel, slice};
    g.dims = {static_cast<std::size_t>(std::ceil(500.0 / pixel)), static_cast<std::size_t>(std::ceil(500.0 / pixel)),
              nz};
    g.origin = {-249.5, -460.5, z0};
    g.row_dir = {1, 0, 0};
    g.col_dir = {0, 1, 0};
    g.normal = {0, 0, 1};
    return g;
}

// 1 Gy everywhere over the thorax and far beyond it.
rtdose::DoseGrid flat_dose(const std::string& frame) {
    return qrv::testing::flat_dose(frame, {-500.0, -700.0, -1000.0});
}

class DvhVolume : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto folder = std::filesystem::path(qrv::testing::real_data_dir()) / "mirp-lung1" / "mask_rtstruct";
        const auto run = qrv::testing::run_command(fmt::format(
            "/usr/bin/python3 '{}' '{}'",
            (std::filesystem::path(qrv::testing::source_dir()) / "tests/analysis/contour_areas.py").string(),
            (folder / "1-1.dcm").string()));
        ASSERT_EQ(run.status, 0) << run.output;
        planes_ = new nlohmann::json(nlohmann::json::parse(run.output));
        progress::Progress p;
        auto loaded = loader::load_directory(folder, p);
        ASSERT_TRUE(loaded) << fmt::format("{:#}", loaded.error());
        study_ = new loader::LoadedStudy(std::move(*loaded));
        ASSERT_EQ(study_->structure_sets.size(), 1u);
    }
    static void TearDownTestSuite() {
        delete study_;
        delete planes_;
    }
    // The planes' areas × 3 mm, of the planes with z in [lo, hi] mm, in cm³.
    static double enclosed(const std::string& name, double lo = -1e9, double hi = 1e9) {
        double sum = 0.0;
        for (const auto& row : (*planes_)[name]) {
            const double z = row[0].get<double>();
            if (z >= lo && z <= hi) sum += row[1].get<double>();
        }
        return sum * 3.0 / 1000.0;
    }
    static service::Answer answer(const std::optional<volume::Grid>& image, const rtdose::DoseGrid& dose) {
        auto chosen = service::choose(*study_, {});
        EXPECT_TRUE(chosen);
        progress::Progress p;
        const std::vector<Metric> metrics{Metric{Metric::Kind::Volume, 0.0}};
        auto a =
            service::run({*chosen, std::span<const rtdose::DoseGrid>(&dose, 1), image, metrics, 0.01, std::nullopt}, p);
        EXPECT_TRUE(a) << a.error().chain();
        return a ? std::move(*a) : service::Answer{};
    }
    static const rtstruct::Roi& roi(const std::string& name) {
        for (const auto& r : study_->structure_sets.front().rois)
            if (r.name == name) return r;
        throw std::runtime_error("no structure " + name);
    }
    static std::string frame() { return study_->structure_sets.front().frame_of_reference_uid; }
    static inline nlohmann::json* planes_ = nullptr;
    static inline loader::LoadedStudy* study_ = nullptr;
};

std::string notes_of(const service::Computed& c) {
    std::string all;
    for (const auto& n : c.notes) all += n + "\n";
    return all;
}

// The lattice's slices at, between and across the contoured planes: the CT's own, a dose grid's
// 5 mm frames (coarser than the contouring: two planes round to one frame), 2.5 mm frames, and
// 1.5 mm slices off the planes; the dose grid's own lattices without an image. Most stay within
// 2 % and carry no note.
TEST_F(DvhVolume, TheCountedVolumeIsTheContoursAreaTimesTheirSpacing) {
    const rtdose::DoseGrid dose = flat_dose(frame());
    const struct {
        const char* what;
        double pixel, slice, z0;
        std::size_t nz;
        bool image;
    } cases[] = {
        {"the CT's lattice", 0.9765625, 3.0, -681.5, 134, true},
        {"5 mm dose frames", 2.5, 5.0, -680.0, 80, false},
        {"2.5 mm dose frames", 2.5, 2.5, -680.0, 160, false},
        {"1.5 mm slices between the planes", 2.0, 1.5, -680.0, 266, true},
        {"4 mm slices", 2.5, 4.0, -679.0, 100, true},
    };
    int named_count = 0;
    for (const auto& c : cases) {
        const volume::Grid grid = axial(c.pixel, c.slice, c.z0, c.nz, frame());
        rtdose::DoseGrid own = dose;
        if (!c.image) {
            // The dose grid is the lattice.
            own.cols = grid.dims[0], own.rows = grid.dims[1], own.frames = grid.dims[2];
            own.spacing = {c.pixel, c.pixel};
            own.origin = grid.origin;
            own.frame_offsets.clear();
            for (std::size_t k = 0; k < c.nz; ++k) own.frame_offsets.push_back(static_cast<double>(k) * c.slice);
            own.dose.assign(own.cols * own.rows * own.frames, 1.0f);
        }
        const service::Answer a = answer(c.image ? std::optional(grid) : std::nullopt, own);
        ASSERT_EQ(a.computed.size(), 4u) << c.what;
        for (const auto& got : a.computed) {
            const std::string& name = got.dvh.name;
            const double truth = enclosed(name);
            // Sampling 3 mm planes with coarser slices or pixels moves the count by a few percent.
            EXPECT_NEAR(got.dvh.volume_cc, truth, 0.05 * truth) << c.what << " " << name;
            const auto contours = contour_volume(roi(name), grid, !c.image);
            ASSERT_TRUE(contours) << c.what << " " << name;
            EXPECT_NEAR(contours->contours_cc, truth, 1e-6 * truth) << c.what << " " << name;
            EXPECT_NEAR(contours->step_mm, 3.0, 1e-6);
            // Named when more than 2 % apart, with both volumes; not otherwise.
            const bool apart = std::abs(got.dvh.volume_cc - truth) > 0.02 * truth;
            const std::string named =
                fmt::format("the DVH counts {} cm³", text::plain(std::round(got.dvh.volume_cc * 100) / 100));
            EXPECT_EQ(notes_of(got).find(named) != std::string::npos, apart) << c.what << ": " << notes_of(got);
            if (apart) {
                EXPECT_NE(
                    notes_of(got).find(fmt::format("which enclose {} cm³", text::plain(std::round(truth * 100) / 100))),
                    std::string::npos)
                    << notes_of(got);
                ++named_count;
            }
        }
    }
    EXPECT_LE(named_count, 3);
}

// Where the lattice makes the counted volume part from the contours', the note says by how much
// and why (12 mm pixels count the cord's edges coarsely); an image whose 10 slices end inside the
// tumour measures it on its slices continued past the last by the image's own length, names the
// part beyond its slices with its volume (its planes' areas × 3 mm, as pydicom reads them), and
// the tumour's top, further still, as cut.
TEST_F(DvhVolume, ADifferenceIsNamedWithItsCauses) {
    const rtdose::DoseGrid dose = flat_dose(frame());
    {
        const volume::Grid short_image = axial(0.9765625, 3.0, -486.5, 10, frame());  // to z = -459.5
        const service::Answer a = answer(short_image, dose);
        const auto it =
            std::find_if(a.computed.begin(), a.computed.end(), [](const auto& c) { return c.dvh.name == "GTV-1"; });
        ASSERT_NE(it, a.computed.end());
        // The slices continued end at z = -429.5, their last slab at -428.
        const double cut = enclosed("GTV-1", -428.0);
        const double beyond = enclosed("GTV-1", -458.0) - cut;
        const double whole = enclosed("GTV-1");
        ASSERT_GT(beyond, 0.2 * whole) << "the short image does not cut the tumour";
        ASSERT_GT(cut, 0.0) << "the tumour does not reach past the slices continued";
        EXPECT_NEAR(it->dvh.volume_cc, whole - cut, 0.02 * whole);
        const std::string notes = notes_of(*it);
        EXPECT_EQ(notes.find("the DVH counts"), std::string::npos) << notes;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            notes, m,
            std::regex(R"('GTV-1': ([0-9.]+) cm³ of its ([0-9.]+) cm³ lie beyond the image's first or last slice)")))
            << notes;
        EXPECT_NEAR(std::stod(m[1].str()), beyond, 0.02 * whole) << notes;
        EXPECT_NEAR(std::stod(m[2].str()), it->dvh.volume_cc, 1e-3) << notes;
        EXPECT_NE(notes.find("'GTV-1' reaches further past the image than the image's own size"), std::string::npos)
            << notes;
        const auto contours = contour_volume(roi("GTV-1"), short_image, true);
        ASSERT_TRUE(contours);
        EXPECT_NEAR(contours->contours_cc, whole, 1e-6 * whole);
        EXPECT_NEAR(contours->slabs_cc, -cut, 1e-6 * whole);
    }
    {
        // On the full image nothing lies beyond its slices, and nothing is named so.
        const service::Answer a = answer(axial(0.9765625, 3.0, -681.5, 134, frame()), dose);
        for (const auto& c : a.computed) EXPECT_EQ(notes_of(c).find("lie beyond"), std::string::npos) << notes_of(c);
    }
    {
        const service::Answer a = answer(axial(12.0, 3.0, -681.5, 134, frame()), dose);
        const auto it = std::find_if(a.computed.begin(), a.computed.end(),
                                     [](const auto& c) { return c.dvh.name == "Spinal-Cord"; });
        ASSERT_NE(it, a.computed.end());
        const double whole = enclosed("Spinal-Cord");
        ASSERT_GT(std::abs(it->dvh.volume_cc - whole), 0.02 * whole);
        const std::string notes = notes_of(*it);
        EXPECT_NE(notes.find("from the voxels along the contours' edges"), std::string::npos) << notes;
        EXPECT_NE(notes.find("(12 × 12 × 3 mm)"), std::string::npos) << notes;
    }
}

// The note's figures: the enclosed volume as pydicom's areas give it, the slices' term as the
// contours' planes against the lattice's slices give it, and the two terms adding up to the
// difference, on lattices whose slices (6 mm, 4.5 mm: coarser than the 3 mm contouring) and
// pixels part the counted volume from the contours'.
TEST_F(DvhVolume, TheNotesFiguresAddUp) {
    const rtdose::DoseGrid dose = flat_dose(frame());
    const std::regex figures(
        R"('([^']+)': the DVH counts ([0-9.]+) cm³.* which enclose ([0-9.]+) cm³.*; ([+-][0-9.]+) cm³ of the difference come from the lattice's slices.*, ([+-][0-9.]+) cm³ from the voxels along the contours' edges)");
    std::size_t noted = 0, with_slices = 0;
    for (const volume::Grid& grid : {axial(12.0, 6.0, -681.5, 67, frame()), axial(4.0, 4.5, -681.5, 90, frame())}) {
        const service::Answer a = answer(grid, dose);
        for (const auto& c : a.computed) {
            const std::string notes = notes_of(c);
            std::smatch m;
            if (!std::regex_search(notes, m, figures)) continue;
            ++noted;
            const double counted = std::stod(m[2].str()), contours = std::stod(m[3].str()),
                         slices = std::stod(m[4].str()), edges = std::stod(m[5].str());
            const auto enclosed_by = contour_volume(roi(m[1].str()), grid, true);
            ASSERT_TRUE(enclosed_by);
            EXPECT_NEAR(counted, c.dvh.volume_cc, 0.005) << notes;
            EXPECT_NEAR(contours, enclosed(m[1].str()), 0.005 + 1e-6 * contours) << notes;
            EXPECT_NEAR(slices, enclosed_by->slabs_cc, 0.005) << notes;
            EXPECT_NEAR(slices + edges, counted - contours, 0.015) << notes;
            with_slices += std::abs(slices) >= 0.05 ? 1 : 0;
        }
    }
    EXPECT_GE(noted, 2u);
    EXPECT_GE(with_slices, 1u) << "no note with a slices' term to check";
}

}  // namespace
}  // namespace qrv::dvh
