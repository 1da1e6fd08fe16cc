// Filing propagated masks as ROIs or segmentation series, never into an approved set, and copying
// structures onto the phases of a generated 4D CT by geometry.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include "analysis/landing.hpp"
#include "masks/morphology.hpp"

#include "support/fourd_fixture.hpp"

namespace qrv {
namespace {

namespace grp = workflow::group;
using geometry::Vec3;

// The shared geometry behind these masks: 20 x 20 x 6 = 2400 voxels, 2 apart in z and 1 in x and
// y. item() writes the row and slice length 20 into its index arithmetic, so a change of dims here
// has to be made there too.
volume::Grid grid() {
    volume::Grid g;
    g.frame_of_reference_uid = "1.2.840.1";
    g.dims = {20, 20, 6};
    g.spacing = {1, 1, 2};
    g.origin = {-10, -10, 0};
    return g;
}

// A landed block of voxels x0..x0+3, y 5..9 on slices 2 and 3.
propagate::Propagated item(std::string name, std::size_t x0, bool landed = true) {
    const auto g = grid();
    propagate::Propagated p;
    p.name = std::move(name);
    p.colour = {200, 10, 10};
    // The mask gets its full size even when nothing landed, so an item without voxels is an
    // all-zero mask with a count of 0, not an empty vector.
    p.mask.assign(g.voxel_count(), 0);
    // x0 may be at most 16, or the four columns run over into the next row. The tests use 2 and
    // 10, which give columns 2..5 and 10..13 and so never overlap.
    if (landed)
        for (std::size_t k = 2; k < 4; ++k)
            for (std::size_t j = 5; j < 10; ++j)
                for (std::size_t i = x0; i < x0 + 4; ++i) p.mask[(k * 20 + j) * 20 + i] = 1;
    // A landed block counts 2 slices x 5 rows x 4 columns = 40 voxels.
    p.landed_voxels = morphology::count_set(p.mask);
    return p;
}

// Builds only what the choice of target set, name and number depends on. The ROIs have no
// contours, and approval keeps its default, so a test that needs an approved set must set the flag
// itself.
rtstruct::StructureSet set(std::string label, std::string series, std::vector<std::pair<std::string, int32_t>> rois) {
    rtstruct::StructureSet s;
    s.label = std::move(label);
    s.referenced_series_uid = std::move(series);
    for (auto& [n, num] : rois) {
        rtstruct::Roi r;
        r.name = n;
        r.number = num;
        s.rois.push_back(r);
    }
    return s;
}

// Fixes the study UID, the label for a newly made set and the interpreted type, so tests vary only
// the items and the series. The result is empty when no item has landed voxels.
std::optional<grp::LandResult> land(loader::LoadedStudy& study, const std::vector<propagate::Propagated>& items,
                                    std::string series = "SER") {
    return grp::land_items_as(study, series, "STU", grid(), items, "Propagated", "GTV");
}

TEST(Landing, NamesNumbersAndTargetSet) {
    {
        loader::LoadedStudy study;
        // Both "GTV" and "GTV (2)" are taken, so the name moves on to "GTV (3)". The number
        // follows the highest one in use, 4 + 1 = 5, and not the ROI count, which would give 3.
        study.structure_sets.push_back(set("S", "SER", {{"GTV", 1}, {"GTV (2)", 4}}));
        const auto r = land(study, {item("GTV", 2)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->set_label, "S");
        EXPECT_EQ(r->names, (std::vector<std::optional<std::string>>{"GTV (3)"}));
        EXPECT_TRUE(r->note.empty());
        const auto& roi = study.structure_sets[0].rois.back();
        EXPECT_EQ(roi.number, 5);
        EXPECT_EQ(roi.interpreted_type, "GTV");
        EXPECT_EQ(roi.color, (std::array<std::uint8_t, 3>{200, 10, 10}));
        EXPECT_FALSE(roi.contours.empty());
    }
    {
        loader::LoadedStudy study;
        // A suffixed name alone does not block the plain one: "GTV" is still free and is used as
        // it stands.
        study.structure_sets.push_back(set("S", "SER", {{"GTV (2)", 1}}));
        EXPECT_EQ(land(study, {item("GTV", 2)})->names, (std::vector<std::optional<std::string>>{"GTV"}));
    }
    {
        loader::LoadedStudy study;
        study.structure_sets.push_back(set("S", "SER", {{"Lung", 7}, {"Cord", -3}}));
        // The second "Lung" has to see the name given to the first, or both would become "Lung
        // (2)". The item that did not land keeps an empty slot, so names stay in step with the
        // items by index, but it uses up no number: 8 and 9 follow the highest, 7, and the
        // negative number has no effect.
        const auto r = land(study, {item("Lung", 2), item("Empty", 0, false), item("Lung", 10)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->names, (std::vector<std::optional<std::string>>{"Lung (2)", std::nullopt, "Lung (3)"}));
        const auto& rois = study.structure_sets[0].rois;
        ASSERT_EQ(rois.size(), 4u);
        EXPECT_EQ(rois[2].number, 8);
        EXPECT_EQ(rois[3].number, 9);
    }
    {
        // The largest number already taken: the smallest free positive number, no overflow.
        loader::LoadedStudy study;
        study.structure_sets.push_back(set("S", "SER", {{"A", 2147483647}, {"B", 1}, {"C", 2}}));
        land(study, {item("D", 2)});
        EXPECT_EQ(study.structure_sets[0].rois.back().number, 3);
    }
    {
        // Two sets on the series: the later one; a set of another series is ignored.
        loader::LoadedStudy study;
        study.structure_sets.push_back(set("First", "SER", {}));
        study.structure_sets.push_back(set("Second", "SER", {}));
        study.structure_sets.push_back(set("Other", "X", {}));
        const auto r = land(study, {item("CTV", 2)});
        EXPECT_EQ(r->set_label, "Second");
        EXPECT_EQ(study.structure_sets[1].rois.size(), 1u);
        // With no ROIs to count on from, numbering starts at 1.
        EXPECT_EQ(study.structure_sets[1].rois[0].number, 1);
    }
}

TEST(Landing, NewSetsAndNothingToFile) {
    loader::LoadedStudy study;
    EXPECT_FALSE(land(study, {item("A", 0, false), item("B", 0, false)}));
    EXPECT_FALSE(land(study, {}));
    // Having nothing to file must not leave an empty set behind in the study.
    EXPECT_TRUE(study.structure_sets.empty());

    const auto r = land(study, {item("A", 2)});
    ASSERT_TRUE(r);
    ASSERT_EQ(study.structure_sets.size(), 1u);
    const auto& s = study.structure_sets[0];
    EXPECT_EQ(s.label, "Propagated");
    EXPECT_EQ(s.file_name, "propagated");
    EXPECT_EQ(s.referenced_series_uid, "SER");
    EXPECT_EQ(s.study_instance_uid, "STU");
    EXPECT_EQ(s.frame_of_reference_uid, "1.2.840.1");
    EXPECT_FALSE(s.approved);
    ASSERT_TRUE(s.sop_instance_uid.starts_with("2.25."));
    // The series UID is built from the instance UID, so distinct instance UIDs also give distinct
    // series UIDs.
    EXPECT_EQ(s.series_instance_uid, s.sop_instance_uid + ".1");
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The prefix "2.25." is 5 characters long, and the rest must be a count close to the current
    // time in milliseconds, here within one minute. A number too large for long long would make
    // stoll throw.
    const long long n = std::stoll(s.sop_instance_uid.substr(5));
    EXPECT_LE(std::llabs(now - n), 60'000);

    // Ten sets made within a millisecond or so never share a UID.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(land(study, {item("A", 2)}, fmt::format("SER{}", i)));
    // Each pass names a series of its own, SER0 to SER9, so none finds a set to reuse. With the
    // set made earlier that is 11 sets and 22 UIDs, and a repeated one would shrink this std::set.
    std::set<std::string> uids;
    for (const auto& st : study.structure_sets) {
        uids.insert(st.sop_instance_uid);
        uids.insert(st.series_instance_uid);
    }
    EXPECT_EQ(uids.size(), 2 * study.structure_sets.size());
}

TEST(Landing, AnApprovedSetIsNeverChanged) {
    loader::LoadedStudy study;
    study.structure_sets.push_back(set("Clinical", "SER", {{"GTV", 1}}));
    study.structure_sets[0].approved = true;
    // Has to be a copy: landing appends to the vector, which may move its elements, and a
    // reference would also follow any change it is meant to reveal.
    const auto before = study.structure_sets[0];
    const auto r = land(study, {item("GTV", 2)});
    ASSERT_TRUE(r);
    ASSERT_EQ(study.structure_sets.size(), 2u);
    EXPECT_EQ(study.structure_sets[0].rois.size(), before.rois.size());
    EXPECT_EQ(study.structure_sets[0].rois[0].name, "GTV");
    EXPECT_EQ(r->set_label, "Propagated");
    // Names are made unique within the receiving set only, so the "GTV" in the approved set forces
    // no suffix here.
    EXPECT_EQ(r->names, (std::vector<std::optional<std::string>>{"GTV"}));
    EXPECT_EQ(r->note,
              "the structure set 'Clinical' is approved and was left unchanged; the structures went into the new set "
              "'Propagated'");
    // The new set is the series' latest one and takes the next landing.
    const auto again = land(study, {item("GTV", 10)});
    EXPECT_EQ(study.structure_sets.size(), 2u);
    EXPECT_EQ(again->names, (std::vector<std::optional<std::string>>{"GTV (2)"}));
    EXPECT_TRUE(again->note.empty());
}

TEST(Landing, PhaseOutcomeAsSegmentationSeries) {
    grp::PhaseOutcome o;
    o.phase = "50%";
    o.series_uid = "SER";
    o.study_uid = "STU";
    o.grid = grid();
    // The middle item has no voxels and is left out, so segment indices do not match item indices:
    // segments[1] comes from propagated[2].
    o.propagated = {item("A", 2), item("B", 0, false), item("C", 10)};
    const auto s = o.seg_series("P");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->description, "P 50%");
    EXPECT_EQ(s->referenced_series_uid, "SER");
    EXPECT_EQ(s->study_instance_uid, "STU");
    ASSERT_EQ(s->segments.size(), 2u);
    EXPECT_EQ(s->segments[1].name, "C");
    EXPECT_EQ(s->segments[1].mask(), o.propagated[2].mask);
    // With no landed item at all there is no series, rather than one without segments.
    o.propagated = {item("B", 0, false)};
    EXPECT_FALSE(o.seg_series("P"));
}

TEST(LandingPhases, CopyToPhasesOfAGenerated4D) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qrv_copy_phases_{}", ::getpid());
    // Files left by an earlier process with the same id would otherwise be loaded along with the
    // generated ones.
    std::filesystem::remove_all(dir);
    testing::make_4d_ct(dir, 3, false);
    progress::Progress prog;
    auto study = loader::load_directory(dir, prog);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    auto phases = workflow::phases_of(study->fourd_groups[0], study->series);
    ASSERT_TRUE(phases) << fmt::format("{:#}", phases.error());
    ASSERT_EQ(phases->size(), 3u);

    const auto g = study->volume->grid();
    const Vec3 c = g.position(double(g.dims[0]) / 2, double(g.dims[1]) / 2, double(g.dims[2]) / 2);
    rtstruct::Roi box;
    box.name = "Box";
    box.color = {0, 200, 0};
    // Three neighbouring slices around the middle. The unsigned index needs a volume of at least
    // three slices, or the range would leave the grid.
    for (std::size_t k = g.dims[2] / 2 - 1; k <= g.dims[2] / 2 + 1; ++k) {
        const double z = g.position(0, 0, double(k)).z;
        // A 20 x 20 square around the centre, in the plane of its slice. The first point is not
        // repeated, since CLOSED_PLANAR implies the closing edge.
        box.contours.push_back(
            {{{c.x - 10, c.y - 10, z}, {c.x + 10, c.y - 10, z}, {c.x + 10, c.y + 10, z}, {c.x - 10, c.y + 10, z}},
             "CLOSED_PLANAR"});
    }
    // The same shape moved 5000 along z, far beyond the phases, to give a structure that cannot be
    // copied.
    rtstruct::Roi far = box;
    far.name = "Far";
    for (auto& ct : far.contours)
        for (auto& p : ct.points) p.z += 5000;
    const std::vector<workflow::select::Structure> structures{workflow::select::Structure::from_roi(box),
                                                              workflow::select::Structure::from_roi(far)};
    auto copies = grp::copy_to_phases(structures, *phases, prog);
    ASSERT_TRUE(copies) << fmt::format("{:#}", copies.error());
    ASSERT_EQ(copies->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& pc = (*copies)[k];
        EXPECT_EQ(pc.phase, (*phases)[k].first);
        EXPECT_EQ(pc.series_uid, (*phases)[k].second.series_instance_uid);
        // A structure outside the phase costs only itself: "Box" is still copied, and "Far"
        // becomes a note instead of an error.
        ASSERT_EQ(pc.segments.size(), 1u);
        EXPECT_EQ(pc.segments[0].name, "Box");
        // The expected mask is drawn afresh from the contours on the phase's own grid, which shows
        // that the copy goes by geometry alone. Index 0 relies on "Box" being first in structures.
        EXPECT_EQ(pc.segments[0].mask(), *structures[0].mask_on(pc.grid));
        EXPECT_EQ(pc.notes, (std::vector<std::string>{fmt::format("'Far' has no contour inside {}", pc.phase)}));
        const auto seg = pc.seg_series("Copy");
        EXPECT_EQ(seg.description, "Copy " + pc.phase);
        EXPECT_EQ(seg.segments.size(), 1u);
    }

    prog.cancel();
    auto cancelled = grp::copy_to_phases(structures, *phases, prog);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(fmt::format("{:#}", cancelled.error()), "cancelled");

    auto missing = *phases;
    // Only the middle phase is broken, and in a copy of the list. The whole call must fail,
    // without returning the first phase's copy, and the error must name the phase concerned.
    missing[1].second.files = {dir / "no-such-file.dcm"};
    // prog has been cancelled, so reusing it would give "cancelled" instead of the loading error.
    progress::Progress fresh;
    auto failed = grp::copy_to_phases(structures, missing, fresh);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fmt::format("{:#}", failed.error()).starts_with(fmt::format("loading {}: ", missing[1].first)))
        << fmt::format("{:#}", failed.error());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qrv
