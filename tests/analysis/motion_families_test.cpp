// The motion run on generated 4D sets of a real thorax CT whose contoured tumour moves by a known
// motion (tests/support/breathing_cases.hpp), started as every front end starts it
// (request_on_study): every model either reads each phase within a millimetre and half a slice of
// the truth or is named by a note; a phase lacking a plane is read within it or left out and
// named; every ITV that touches the scan's first or last plane, or lacks a phase, says so; a phase
// filed twice is named. The image check names at most 1 in 20 of each model's readings within the
// tolerance (those at its edge aside, which the check cannot tell from readings just beyond). The quick suite runs a
// few sets at a fixed seed; the slow one many, printing a table by family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/ranges.h>

#include "analysis/motion_run.hpp"
#include "motion_cases.hpp"
#include "motion_phantom.hpp"
#include "support/breathing_cases.hpp"
#include "support/case_lanes.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace wm = workflow::motion;
namespace sel = workflow::select;
namespace br = testing::breathing;
using geometry::Vec3;
using motion::MotionModel;

// How near the tolerance's edge a reading lies where the image check cannot tell it from one
// beyond (mm): on 3 mm slices the local rigid fit's readings 2.0-2.4 mm off (2.5 allowed) leave the
// same shifts of the phase, 1-1.25 mm along SI, as those 2.7-3.5 mm off.
constexpr double kEdgeMm = 0.5;

// How one family fared.
struct Tally {
    int sets = 0;
    testing::Confusion readings;
    std::map<MotionModel, int> within;        // readings within the tolerance
    std::map<MotionModel, int> false_alarms;  // of them, those the image check names
    std::map<MotionModel, int> at_edge;       // of those, readings within kEdgeMm of the tolerance
    int right_warnings = 0;  // the image check naming the phase that holds another phase's images
    int left_out = 0;  // phases left out (each named)
    int itv_owed = 0, itv_noted = 0, itv_missed = 0;
    int group_owed = 0, group_noted = 0;  // a phase filed twice
    double worst_quiet = 0.0;             // the largest error of a reading no note names (mm)
};

// The tumour's extent along SI on its lattice at rest (mm): lowest and highest voxel centre.
std::pair<double, double> si_extent(const std::vector<std::uint8_t>& mask, const volume::Grid& g) {
    double lo = 1e9, hi = -1e9;
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if (mask[(k * g.dims[1] + j) * g.dims[0] + i]) {
                    const double z = g.position(double(i), double(j), double(k)).z;
                    lo = std::min(lo, z);
                    hi = std::max(hi, z);
                }
    return {lo, hi};
}

bool on_end_plane(const std::vector<std::uint8_t>& mask, const volume::Grid& g) {
    const std::size_t plane = g.dims[0] * g.dims[1];
    const auto any = [&](std::size_t k) {
        return std::any_of(mask.begin() + static_cast<std::ptrdiff_t>(k * plane),
                           mask.begin() + static_cast<std::ptrdiff_t>((k + 1) * plane),
                           [](std::uint8_t v) { return v; });
    };
    return g.dims[2] > 0 && (any(0) || any(g.dims[2] - 1));
}

// Writes the case, runs the motion through the library and scores it into `tally`.
void run_case(const testing::RealThorax& thorax, const br::Case& c, Tally& tally) {
    SCOPED_TRACE(c.describe());
    const volume::Volume& full = thorax.base;
    const volume::Grid fg = full.grid();
    const auto [lo, hi] = si_extent(thorax.mask, fg);
    // The scan: the tumour's neighbourhood, 45 mm beyond its motion each way, or ending where the
    // case has it end; on every n-th slice.
    const double dz = full.spacing.z;
    const double reach = c.amplitude + std::abs(c.drift_mm) + 45.0;
    const double bottom = c.scan_edge_mm && c.below ? lo - *c.scan_edge_mm : lo - reach;
    const double top = c.scan_edge_mm && !c.below ? hi + *c.scan_edge_mm : hi + reach;
    const auto plane_of = [&](double z) {
        return std::clamp(std::round((z - full.origin.z) / dz), 0.0, double(full.dims[2] - 1));
    };
    const auto first = static_cast<std::size_t>(plane_of(bottom));
    const auto last = static_cast<std::size_t>(plane_of(top));
    ASSERT_GT(last, first + 10);
    const std::size_t count = (last - first) / c.slice_step + 1;
    const volume::Volume base = br::slab(full, first, count, c.slice_step);
    const volume::Grid g = base.grid();
    sel::Structure target = thorax.target;
    target.frame_of_reference_uid = base.frame_of_reference_uid;
    const auto mask = target.mask_on(g);
    ASSERT_TRUE(mask) << fmt::format("{:#}", mask.error());
    const auto centre = motion::centroid_mm(*mask, g);
    ASSERT_TRUE(centre);

    std::vector<simulate::SimParams> moves;
    std::vector<simulate::SimMapping> maps;
    for (std::size_t k = 0; k < c.phases; ++k) {
        moves.push_back(c.move(k, *centre));
        maps.emplace_back(moves.back(), simulate::lattice_centre(base));
    }
    // The tumour as drawn on each phase.
    const auto rois = testing::drawn_on_phases(thorax.roi, *mask, g, maps);
    testing::TempDir dir;
    const auto written = testing::write_4d_rois(dir.path(), base, moves, rois);
    progress::Progress p;
    std::optional<std::size_t> gap_plane;
    if (c.gap_phase) {
        auto whole = loader::load_directory(dir.path(), p);
        ASSERT_TRUE(whole) << fmt::format("{:#}", whole.error());
        const Vec3 d = testing::true_displacement(*mask, g, maps[*c.gap_phase]);
        const auto [mlo, mhi] = si_extent(*mask, g);
        const double z = c.gap_at == br::GapAt::Inside ? 0.5 * (mlo + mhi) + c.gap_mm * 0.5 * (mhi - mlo) + d.z
                         : c.gap_mm > 0                ? mhi + d.z + c.gap_mm
                                                       : mlo + d.z + c.gap_mm;
        const double at = std::round((z - base.origin.z) / base.spacing.z);
        // Not the first or the last plane: there it would shorten the scan, not leave a gap.
        if (at >= 1.0 && at <= double(g.dims[2]) - 2.0) {
            gap_plane = static_cast<std::size_t>(at);
            testing::remove_slice_nearest(testing::phase_list(*whole, written)[*c.gap_phase].second,
                                          base.origin.z + at * base.spacing.z);
        }
    }
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    ASSERT_EQ(study->fourd_groups[0].phase_members().size(), c.phases);

    wm::StudyRun run;
    run.targets = {"GTV-1"};
    run.models = {MotionModel::Rigid, MotionModel::Deformable, MotionModel::AsContoured};
    run.build_itv = true;
    auto q = wm::request_on_study(*study, run);
    ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
    progress::Progress rp;
    const auto out = wm::run(std::move(*q), rp);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    const auto& rep = out->report;
    const std::string notes = fmt::format("{}", fmt::join(rep.notes, "\n"));
    ++tally.sets;

    // The phases left out, each named.
    std::vector<std::string> left_out;
    for (const auto& w : written.phases)
        if (std::find(rep.phases.begin(), rep.phases.end(), w.label) == rep.phases.end()) left_out.push_back(w.label);
    for (const auto& label : left_out) {
        ++tally.left_out;
        EXPECT_NE(notes.find(fmt::format("phase {} is left out of the motion", label)), std::string::npos)
            << label << "\n"
            << notes;
    }
    if (!gap_plane) {
        EXPECT_TRUE(left_out.empty()) << notes;
    }

    // A phase filed twice is a note of the group.
    if (c.duplicate) {
        ++tally.group_owed;
        const bool noted = notes.find("the same images") != std::string::npos;
        tally.group_noted += noted ? 1 : 0;
        EXPECT_TRUE(noted) << notes;
    }

    // The truth over the phases measured, from the tumour as drawn on the reference.
    const auto ref_label = rep.phases.at(rep.tracks.empty() ? 0 : rep.tracks[0].reference);
    const auto ref_at =
        static_cast<std::size_t>(std::find_if(written.phases.begin(), written.phases.end(),
                                              [&](const testing::WrittenPhase& x) { return x.label == ref_label; }) -
                                 written.phases.begin());
    ASSERT_LT(ref_at, c.phases);
    auto drawn = sel::Structure::from_roi(rois[ref_at].front());
    drawn.frame_of_reference_uid = base.frame_of_reference_uid;
    const auto drawn_mask = drawn.mask_on(g);
    ASSERT_TRUE(drawn_mask);
    std::vector<Vec3> truth;
    for (const auto& label : rep.phases) {
        const auto w = std::find_if(written.phases.begin(), written.phases.end(),
                                    [&](const testing::WrittenPhase& x) { return x.label == label; });
        ASSERT_NE(w, written.phases.end()) << label;
        const auto k = static_cast<std::size_t>(w - written.phases.begin());
        truth.push_back(testing::true_reading(*drawn_mask, g, maps[ref_at], maps[k]));
    }
    const double allowed = 1.0 + 0.5 * base.spacing.z;
    // The ITVs as built, on the reference's lattice.
    ASSERT_TRUE(out->itv_series);
    const auto itv_mask = [&](const std::string& name) -> const std::vector<std::uint8_t>* {
        for (const auto& seg : out->itv_series->segments)
            if (seg.name == name) return &seg.mask;
        return nullptr;
    };

    ASSERT_EQ(rep.tracks.size(), run.models.size()) << notes;
    std::string lines;
    for (const auto& t : rep.tracks) {
        const auto off = testing::largest_error(t, truth);
        ASSERT_TRUE(off) << "one reading per phase";
        const std::string label = motion::label(t.model);
        const bool noted = testing::names_under_reading(rep.notes, label, "GTV-1");
        const bool by_check = testing::named_by_image_check(rep.notes, label, "GTV-1");
        tally.readings.count(*off > allowed, noted, by_check);
        // The check naming a reading within the tolerance on the phase filed with another phase's
        // images is right: that phase's image is not where its label says.
        const bool right = by_check && c.duplicate &&
                           testing::named_phase(rep.notes, label, "GTV-1") == written.phases[c.duplicate->first].label;
        if (*off <= allowed && !right) {
            ++tally.within[t.model];
            if (by_check) ++tally.false_alarms[t.model];
            if (by_check && *off > allowed - kEdgeMm) ++tally.at_edge[t.model];
        }
        if (right) ++tally.right_warnings;
        if (!noted) tally.worst_quiet = std::max(tally.worst_quiet, *off);
        lines += fmt::format("  {}: peak to peak {:.2f} mm, largest error {:.2f} mm{}\n", label, t.peak_to_peak(), *off,
                             noted ? ", named" : "");
        EXPECT_TRUE(*off <= allowed || noted)
            << "the " << label << " model reads the tumour up to " << *off << " mm from the truth and is named nowhere";
        // A reading within the tolerance that the image check names is a false alarm: counted in
        // the table, and held to 1 in 20 per model beyond the tolerance's edge (expect_few_false_alarms).
        if (*off <= allowed && by_check && !right)
            lines += fmt::format("  {}: named by the image check within the tolerance\n", label);
        const auto itv = std::find_if(rep.itvs.begin(), rep.itvs.end(),
                                      [&](const motion::ItvResult& i) { return i.model == t.model; });
        ASSERT_NE(itv, rep.itvs.end()) << label;
        const auto* built = itv_mask(itv->name);
        ASSERT_TRUE(built) << itv->name;
        if (on_end_plane(*built, g) || !left_out.empty()) {
            ++tally.itv_owed;
            const bool says = itv->warning.find("plane of the scan") != std::string::npos ||
                              itv->warning.find("without phase") != std::string::npos;
            ++(says ? tally.itv_noted : tally.itv_missed);
            EXPECT_TRUE(says) << label << ": '" << itv->warning << "'";
        }
    }
    if (::testing::Test::HasFailure())
        std::printf("%s\n%s  notes:\n%s\n", c.describe().c_str(), lines.c_str(), notes.c_str());
}

int count_of(const std::map<MotionModel, int>& counts, MotionModel m) {
    const auto it = counts.find(m);
    return it == counts.end() ? 0 : it->second;
}

constexpr MotionModel kModels[] = {MotionModel::Rigid, MotionModel::Deformable, MotionModel::AsContoured};

void print_table(const std::map<br::Family, Tally>& tallies) {
    std::printf("%-26s %5s %9s %9s %9s %9s %8s %9s %9s %10s  %s\n", "family", "sets", "off named", "off missed",
                "good named", "good quiet", "left out", "ITV owed", "ITV noted", "worst quiet",
                "named by the check within (at the edge) / readings within (rigid, deformable, as contoured), "
                "right warnings");
    for (const auto& [family, t] : tallies) {
        std::printf("%-26s %5d %9d %10d %10d %10d %8d %9d %9d %8.2f mm ", br::family_name(family), t.sets,
                    t.readings.off_named, t.readings.off_missed, t.readings.good_named, t.readings.good_quiet,
                    t.left_out, t.itv_owed, t.itv_noted, t.worst_quiet);
        for (const MotionModel m : kModels)
            std::printf(" %d(%d)/%d", count_of(t.false_alarms, m), count_of(t.at_edge, m), count_of(t.within, m));
        std::printf(", %d\n", t.right_warnings);
    }
}

// The image check names at most 1 in 20 of each model's readings within the tolerance, over all
// families, besides those within kEdgeMm of its edge (counted in the table); a right warning, on
// the phase filed with another's images, is not counted.
void expect_few_false_alarms(const std::map<br::Family, Tally>& tallies) {
    for (const MotionModel m : kModels) {
        int named = 0, edge = 0, within = 0;
        for (const auto& [family, t] : tallies) {
            named += count_of(t.false_alarms, m);
            edge += count_of(t.at_edge, m);
            within += count_of(t.within, m);
        }
        EXPECT_LE(20 * (named - edge), within)
            << "the image check names " << named - edge << " of the " << within << " " << motion::label(m)
            << " readings within the tolerance by more than " << kEdgeMm << " mm";
    }
}

// One set's tally added to its family's.
void add(Tally& into, const Tally& one) {
    into.sets += one.sets;
    into.readings.off_named += one.readings.off_named;
    into.readings.off_missed += one.readings.off_missed;
    into.readings.good_named += one.readings.good_named;
    into.readings.good_quiet += one.readings.good_quiet;
    for (const MotionModel m : kModels) {
        for (const auto counts : {&Tally::within, &Tally::false_alarms, &Tally::at_edge})
            if (const int n = count_of(one.*counts, m)) (into.*counts)[m] += n;
    }
    into.right_warnings += one.right_warnings;
    into.left_out += one.left_out;
    into.itv_owed += one.itv_owed;
    into.itv_noted += one.itv_noted;
    into.itv_missed += one.itv_missed;
    into.group_owed += one.group_owed;
    into.group_noted += one.group_noted;
    into.worst_quiet = std::max(into.worst_quiet, one.worst_quiet);
}

void run_cases(const std::vector<br::Case>& cases) {
    const testing::RealThorax thorax = testing::real_thorax();
    ASSERT_FALSE(thorax.mask.empty());
    // Four sets at a time, each scored into its own tally: a set's run takes a part of the pool
    // only (its phases' registrations and its files' writing and reading), and four sets' studies
    // fit beside the rest of a test run.
    std::vector<Tally> each(cases.size());
    testing::run_cases_in_lanes(cases.size(), 4, [&](std::size_t i) { run_case(thorax, cases[i], each[i]); });
    std::map<br::Family, Tally> tallies;
    for (std::size_t i = 0; i < cases.size(); ++i) add(tallies[cases[i].family], each[i]);
    print_table(tallies);
    expect_few_false_alarms(tallies);
}

// A few sets at a fixed seed: the families a model most often half-reads, a plane missing near
// the tumour, the tumour leaving the scan through its last and its first plane, and a set on 6 mm
// slices, where the local rigid fit's readings within the tolerance leave shifts of the phase
// along SI that an allowance sized for 3 mm slices names.
TEST(MotionFamilies, AFewSetsAtAFixedSeed) {
    std::vector<br::Case> picked;
    for (const auto& c : br::cases(2, 20270102))
        if ((c.index == 0 &&
             (c.family == br::Family::BodyAgainst || c.family == br::Family::Gap || c.family == br::Family::Spacing)) ||
            c.family == br::Family::Leaving)
            picked.push_back(c);
#if defined(__SANITIZE_THREAD__)
    // Under the race checker, which runs a set some forty times slower, the set with a plane
    // missing alone: it walks the left-out phase and the ITV's notes beside every model's reading.
    std::erase_if(picked, [](const br::Case& c) { return c.family != br::Family::Gap; });
#endif
    run_cases(picked);
}

TEST(MotionFamiliesSlow, EveryModelReadsEachPhaseOrIsNamed) { run_cases(br::cases(9, 4242)); }

}  // namespace
}  // namespace qrv
