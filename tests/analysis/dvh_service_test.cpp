// The DVH service on the phantom: its answer equals each structure's histogram computed on its
// own, in the request's order; the metrics come from the catalogue; refusals of the whole request
// and skipped structures; a cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "analysis/dvh_service.hpp"
#include "base/progress.hpp"
#include "masks/segmentation.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::dvh::service {
namespace {

class DvhService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qrv::testing::TempDir;
        gen_test_data::GenParams gp;
        gp.extras = false;
        ASSERT_TRUE(gen_test_data::generate(*dir_ / "study", gp, [](std::string_view) {}));
        progress::Progress p;
        auto loaded = loader::load_directory(*dir_ / "study", p);
        ASSERT_TRUE(loaded) << fmt::format("{:#}", loaded.error());
        study_ = new loader::LoadedStudy(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        delete study_;
        delete dir_;
    }
    static inline qrv::testing::TempDir* dir_ = nullptr;
    static inline loader::LoadedStudy* study_ = nullptr;
};

TEST_F(DvhService, AnswerEqualsEachStructureComputedAlone) {
    const loader::LoadedStudy& st = *study_;
    const std::vector<std::string> names{"CORD", "BODY", "TARGET"};
    const auto chosen = choose(st, names);
    ASSERT_TRUE(chosen) << fmt::format("{:#}", chosen.error());
    const auto metrics = read_metrics(std::vector<std::string>{"D95%", "V20", "Dmean"});
    ASSERT_TRUE(metrics);
    const auto image = image_lattice(st);
    ASSERT_TRUE(image);
    // The default bins, and bins so many (about 200,000) that the counts go straight into each
    // structure's own rather than through a task's.
    const double top = static_cast<double>(st.doses[0].max_dose);
    for (const std::optional<double> width : {std::optional<double>(), std::optional<double>(top / 200000.0)}) {
        progress::Progress p;
        const auto a = run({*chosen, st.doses, image, *metrics, width, std::nullopt}, p);
        ASSERT_TRUE(a) << fmt::format("{:#}", a.error());
        EXPECT_TRUE(a->skipped.empty());
        EXPECT_TRUE(a->notes.empty());
        ASSERT_EQ(a->computed.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Computed& c = a->computed[i];
            EXPECT_EQ(c.structure, i);
            EXPECT_EQ(c.dose, 0u);
            EXPECT_EQ(c.dvh.name, names[i]);
            // The same structure filled and histogrammed by hand, on its own.
            const auto& roi = std::get<rtstruct::Roi>((*chosen)[i].geometry);
            const auto mask = segmentation::rasterize_roi(*image, roi);
            ASSERT_TRUE(mask);
            const auto alone = compute(roi.name, roi.color, *mask, width, *image, st.doses[0]);
            ASSERT_TRUE(alone);
            EXPECT_EQ(c.dvh.bins, alone->bins) << names[i];
            EXPECT_EQ(c.dvh.volume_cc, alone->volume_cc);
            EXPECT_EQ(c.dvh.mean, alone->mean) << names[i];
            ASSERT_EQ(c.values.size(), 3u);
            for (std::size_t m = 0; m < 3; ++m) EXPECT_EQ(c.values[m], (*metrics)[m].evaluate(*alone)) << names[i];
        }
        EXPECT_EQ(p.get(), "Done");
    }
}

TEST_F(DvhService, MetricsStructuresRefusalsSkipsAndCancel) {
    const loader::LoadedStudy& st = *study_;
    const auto defaults = read_metrics({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, std::vector<Metric>(kDefaultMetrics.begin(), kDefaultMetrics.end()));
    const auto bad = read_metrics(std::vector<std::string>{"Dmax", "D150%"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              "metric 'D150%' is out of range: x of Dx% (dose received by at least x % of the volume) runs from 0 "
              "to 100");
    const auto all = choose(st, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), workflow::select::list(st).size());
    const auto missing = choose(st, std::vector<std::string>{"TARGET", "TARGTE"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().chain(), "no structure named 'TARGTE'");

    const auto image = image_lattice(st);
    const struct {
        std::optional<double> width;
        bool no_dose;
        std::string error;
    } refusals[] = {
        {std::nullopt, true, "there is no dose grid to evaluate"},
        {0.0, false, "the bin width must be a positive number of dose units"},
        {-1.0, false, "the bin width must be a positive number of dose units"},
        {1e-9, false, "bin width 0.000000001 asks for 60000000001 bins; the most is 1000000 (0.0000601 or wider fits)"},
    };
    for (const auto& r : refusals) {
        progress::Progress p;
        const std::span<const rtdose::DoseGrid> doses = r.no_dose ? std::span<const rtdose::DoseGrid>() : st.doses;
        const auto a = run({*all, doses, image, *defaults, r.width, std::nullopt}, p);
        ASSERT_FALSE(a) << r.error;
        EXPECT_EQ(a.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(a.error().chain(), r.error);
    }

    // A structure of another frame of reference is skipped with why; the others are computed.
    std::vector<workflow::select::Structure> mixed = *all;
    mixed[0].frame_of_reference_uid = "1.2.3";
    progress::Progress p;
    const auto a = run({mixed, st.doses, image, *defaults, std::nullopt, std::nullopt}, p);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->skipped.size(), 1u);
    EXPECT_EQ(a->skipped[0].structure, 0u);
    EXPECT_EQ(a->skipped[0].name, mixed[0].name);
    EXPECT_EQ(a->skipped[0].reason,
              fmt::format("the structure set's frame of reference 1.2.3 is not the dose's ({}), so its contours do "
                          "not lie in the dose's space",
                          st.doses[0].frame_of_reference_uid));
    EXPECT_EQ(a->computed.size(), mixed.size() - 1);
    EXPECT_EQ(a->computed.front().structure, 1u);

    progress::Progress cancelled;
    cancelled.cancel();
    const auto stopped = run({*all, st.doses, image, *defaults, std::nullopt, std::nullopt}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is_cancelled(stopped.error()));
}

// The whole request: a study's named structures and the caller's own, on their lattices, answered
// in the request's order with the same numbers as the pieces give; each refusal of the whole
// request in words with its kind, before anything is computed; every structure skipped is a
// refusal that keeps the skipped items.
TEST_F(DvhService, TheWholeRequestAnsweredOrRefusedInWords) {
    const loader::LoadedStudy& st = *study_;
    const auto image = image_lattice(st);
    ASSERT_TRUE(image);
    const auto chosen = choose(st, std::vector<std::string>{"TARGET", "CORD"});
    ASSERT_TRUE(chosen);
    const auto metrics = read_metrics(std::vector<std::string>{"D95%", "Dmax"});
    ASSERT_TRUE(metrics);
    progress::Progress p0;
    const auto pieces = run({*chosen, st.doses, image, *metrics, std::nullopt, prescription(st)}, p0);
    ASSERT_TRUE(pieces);

    // The study's TARGET and CORD, then BODY held by the caller on the dose grid's own lattice.
    const auto body = choose(st, std::vector<std::string>{"BODY"});
    ASSERT_TRUE(body);
    Query q{.study = &st,
            .names = {"TARGET", "CORD"},
            .structures = {{body->front(), std::nullopt}},
            .doses = st.doses,
            .metric_texts = {"D95%", "Dmax"}};
    progress::Progress p1;
    const Reply r = answer(q, p1);
    ASSERT_FALSE(r.refused) << r.refused->reason;
    EXPECT_EQ(r.metrics, *metrics);
    EXPECT_EQ(r.prescription, prescription(st));
    ASSERT_EQ(r.computed.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.computed[i].structure, i);
        EXPECT_EQ(r.computed[i].dvh.bins, pieces->computed[i].dvh.bins);
        EXPECT_EQ(r.computed[i].values, pieces->computed[i].values);
    }
    EXPECT_EQ(r.computed[2].structure, 2u);
    EXPECT_EQ(r.computed[2].dvh.name, "BODY");
    EXPECT_EQ(r.notes, std::vector<std::string>{std::string(kDoseLatticeNote)});

    const struct {
        std::function<void(Query&)> change;
        ErrorKind kind;
        std::string reason;
    } refusals[] = {
        {[](Query& x) { x.metric_texts = {"Dmax", "nope"}; }, ErrorKind::InvalidArgument,
         "metric 'nope' is not understood"},
        {[](Query& x) { x.doses = {}; }, ErrorKind::InvalidArgument, "there is no dose grid to evaluate"},
        {[](Query& x) { x.bin_width = 0.0; }, ErrorKind::InvalidArgument,
         "the bin width must be a positive number of dose units"},
        {[](Query& x) { x.names = {"TARGTE"}; }, ErrorKind::NotFound, "no structure named 'TARGTE'"},
        {[](Query& x) {
             x.study = nullptr;
             x.structures.clear();
         },
         ErrorKind::NotFound, "no structure could be evaluated: there is none to evaluate"},
        {[](Query& x) {
             x.study = nullptr;
             x.structures.front().structure.frame_of_reference_uid = "1.2.3";
         },
         ErrorKind::Failed,
         fmt::format("no structure could be evaluated: 'BODY': the structure set's frame of reference 1.2.3 is "
                     "not the dose's ({}), so its contours do not lie in the dose's space",
                     st.doses[0].frame_of_reference_uid)},
    };
    for (const auto& c : refusals) {
        Query x = q;
        c.change(x);
        progress::Progress p;
        const Reply bad = answer(x, p);
        ASSERT_TRUE(bad.refused) << c.reason;
        EXPECT_EQ(bad.refused->kind, c.kind) << c.reason;
        EXPECT_EQ(bad.refused->reason, c.reason);
        EXPECT_TRUE(bad.computed.empty());
        EXPECT_EQ(bad.skipped.size(), c.kind == ErrorKind::Failed ? 1u : 0u) << c.reason;
        EXPECT_FALSE(bad.cancelled());
    }
    progress::Progress stop;
    stop.cancel();
    EXPECT_TRUE(answer(q, stop).cancelled());
}

// Each structure read slice by slice within its box is the whole-lattice fill, bit for bit, on
// real contours (a thorax CT's lungs, cord and tumour; MIM's structures; a sarcoma's) and on the
// phantom; the box holds every set voxel. Continued past the lattice (as on a dose grid's own
// lattice), the voxels within the lattice are still the fill's, and more lie outside only where
// the contours reach past it.
TEST(DvhBoxes, EachSliceOfTheBoxIsTheWholeFill) {
    const std::filesystem::path real = qrv::testing::real_data_dir();
    qrv::testing::TempDir phantom;
    gen_test_data::GenParams gp;
    gp.extras = false;
    ASSERT_TRUE(gen_test_data::generate(phantom.path(), gp, [](std::string_view) {}));
    const std::vector<std::filesystem::path> folders{real / "mirp-lung1", real / "rt-utils" / "mock_data",
                                                     real / "mirp-sts003" / "CT", phantom.path()};
    std::size_t checked = 0;
    for (const auto& folder : folders) {
        progress::Progress p;
        auto study = loader::load_directory(folder, p);
        ASSERT_TRUE(study) << folder;
        const auto image = image_lattice(*study);
        ASSERT_TRUE(image) << folder;
        const auto [nx, ny, nz] = image->dims;
        for (const auto& set : study->structure_sets)
            for (const auto& roi : set.rois) {
                const auto whole = segmentation::rasterize_roi(*image, roi);
                for (const bool beyond : {false, true}) {
                    const auto fill = segmentation::RoiFill::prepare(*image, roi, beyond);
                    if (!whole) {
                        // Nothing within the lattice: any box lies wholly outside it.
                        if (fill && !beyond) {
                            std::vector<std::uint8_t> slice(fill->width() * fill->height());
                            for (auto k = fill->lo[2]; k <= fill->hi[2]; ++k) EXPECT_FALSE(fill->fill(k, slice));
                        }
                        continue;
                    }
                    ASSERT_TRUE(fill) << folder << " " << roi.name;
                    std::vector<std::uint8_t> rebuilt(whole->size(), 0);
                    std::vector<std::uint8_t> slice(fill->width() * fill->height());
                    std::size_t outside = 0;
                    for (auto k = fill->lo[2]; k <= fill->hi[2]; ++k) {
                        fill->fill(k, slice);
                        for (std::size_t jj = 0; jj < fill->height(); ++jj)
                            for (std::size_t ii = 0; ii < fill->width(); ++ii) {
                                if (!slice[jj * fill->width() + ii]) continue;
                                const auto i = fill->lo[0] + static_cast<std::ptrdiff_t>(ii);
                                const auto j = fill->lo[1] + static_cast<std::ptrdiff_t>(jj);
                                if (i < 0 || j < 0 || k < 0 || i >= static_cast<std::ptrdiff_t>(nx) ||
                                    j >= static_cast<std::ptrdiff_t>(ny) || k >= static_cast<std::ptrdiff_t>(nz)) {
                                    ++outside;
                                    continue;
                                }
                                rebuilt[(static_cast<std::size_t>(k) * ny + static_cast<std::size_t>(j)) * nx +
                                        static_cast<std::size_t>(i)] = 1;
                            }
                    }
                    EXPECT_TRUE(rebuilt == *whole) << folder << " " << roi.name << (beyond ? " beyond" : "");
                    if (!beyond) {
                        EXPECT_EQ(outside, 0u) << folder << " " << roi.name;
                    }
                    ++checked;
                }
            }
    }
    EXPECT_GE(checked, 2u * 9u);  // both ways, for the thorax's 4, the phantom's 3 and the others
}

}  // namespace
}  // namespace qrv::dvh::service
