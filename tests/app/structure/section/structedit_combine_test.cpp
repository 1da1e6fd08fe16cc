// The Combine part and derived structures: enabling, the recipe line, the job's result filed as a
// segment or a structure, and recipes kept current.
#include "app/frame/contexts.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/section/section.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/structedit_fixture.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::testing {
namespace {

namespace se = structedit;

// Two organs and access to the Combine dialog. The gap between them matters: Heart ends at x 20
// and Lung begins at 30, so a margin of 2 or 5 mm does not make them touch.
class CombineTest : public StructEditTest {
protected:
    // Heart and Lung side by side, each on axial slices 10 to 14.
    void two_organs() {
        std::vector<double> zs{10, 11, 12, 13, 14};
        with_set({square_roi("Heart", 10, 10, 20, 20, zs, 1), square_roi("Lung", 30, 10, 40, 20, zs, 2)});
    }
    // Returns the live dialog by reference, so what a test writes into it is what start_combine()
    // reads.
    se::CombineDialog& dlg() { return se::combine_state(editor::editing(a()), 0); }
    // Rasterizes on the volume's own grid, so the result can be compared voxel by voxel with a
    // segment's mask or with a combined one.
    std::vector<std::uint8_t> mask_of(const rtstruct::Roi& r) {
        return *segmentation::rasterize_roi(st().volume->grid(), r);
    }
};

TEST_F(CombineTest, EnablingAndTheRecipeLine) {
    two_organs();
    auto& d = dlg();
    // An item is given as set, index within the set, and kind, where 0 is a structure and 1 a
    // segment. The last member of the row tells whether its margin is set per direction.
    d.rows.push_back({{}, ItemRef{0, 0, 0}, false});
    EXPECT_TRUE(se::combine_enabled(d));
    // A union of one operand makes sense, for example to add a margin, but these three operators
    // need a second one.
    for (auto op : {structops::BoolOp::Intersect, structops::BoolOp::Subtract, structops::BoolOp::Xor}) {
        d.op = op;
        EXPECT_FALSE(se::combine_enabled(d));
    }
    d.op = structops::BoolOp::Union;
    d.rows.push_back({structops::Margin::uniform(5.0), ItemRef{0, 1, 0}, false});
    // The line drops the set's name before the slash and puts brackets round an operand that has a
    // margin. "Combined" is the dialog's default name.
    EXPECT_EQ(se::recipe_line(d, {"Plan / Heart", "Plan / Lung"}), "Combined = Heart ∪ (Lung +5.0 mm)");
    // A name of nothing but spaces counts as no name, so the line falls back to "result".
    d.name = "  ";
    EXPECT_EQ(se::recipe_line(d, {"Plan / Heart", "Plan / Lung"}), "result = Heart ∪ (Lung +5.0 mm)");
    d.rows.clear();
    EXPECT_EQ(se::recipe_line(d, {}), "Nothing selected yet.");
}

TEST_F(CombineTest, AGoneOperandStopsTheStart) {
    two_organs();
    auto& d = dlg();
    // Index 5 does not exist in a set of two structures, as happens when an operand is deleted
    // after it was listed. The start is refused before a job is made, and the status names the
    // operand.
    d.rows.push_back({{}, ItemRef{0, 5, 0}, false});
    EXPECT_EQ(editor::combine_label(a().model.slots, 0, d.rows[0].item), "(gone)");
    se::start_combine(editor::editing(a()));
    EXPECT_FALSE(a().model.jobs[editor::kCombineJob]);
    EXPECT_EQ(
        a().model.status,
        "'(gone)' has nothing on this image series, so the result would not mean what it says. Remove it from the "
        "list or pick another.");
}

TEST_F(CombineTest, UnionLandsAsASegmentEqualToTheLibrarysCombination) {
    two_organs();
    auto& d = dlg();
    d.rows = {{{}, ItemRef{0, 0, 0}, false}, {structops::Margin::uniform(2.0), ItemRef{0, 1, 0}, false}};
    se::start_combine(editor::editing(a()));
    ASSERT_TRUE(a().model.jobs[editor::kCombineJob]);
    ASSERT_TRUE(jobs_done());
    // The streamed text is evaluated only when the check fails, and then the status does hold a
    // value to print.
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_EQ(st().seg_series.size(), 1u);
    ASSERT_EQ(st().seg_series[0].segments.size(), 1u);
    const auto grid = st().volume->grid();
    // Works out the expected mask by calling the library directly. Operands, order and margins
    // must mirror the dialog's rows, since the masks are compared for equality.
    structops::Recipe r;
    r.operands.push_back({"Heart", mask_of(roi(0)), {}});
    r.operands.push_back({"Lung", mask_of(roi(1)), structops::Margin::uniform(2.0)});
    progress::ProgressSink quiet;
    const auto want = structops::combine(r, grid, quiet);
    ASSERT_TRUE(want);
    EXPECT_EQ(st().seg_series[0].segments[0].mask(), want->mask);
    EXPECT_EQ(st().seg_series[0].segments[0].name, "Combined");
    ASSERT_TRUE(a().features.struct_tools.combine->note);
    // Checked in fragments because the time taken varies between runs. The two pieces are certain:
    // Lung grown by 2 mm begins at x 28, still clear of Heart's edge at 20.
    EXPECT_NE(a().features.struct_tools.combine->note->find("✔ Combined → a segmentation: "), std::string::npos);
    EXPECT_NE(a().features.struct_tools.combine->note->find(", in 2 separate pieces in "), std::string::npos);
}

TEST_F(CombineTest, LandingTextsEmptyResultsAndStructuresWithoutASet) {
    std::vector<std::uint8_t> mask(64 * 64 * 48, 0);
    mask[100] = 1;
    // A result made by hand, so no job runs. The 12.34 cm³ and 3 pieces do not fit a mask of one
    // voxel, which shows that the texts below use the result's fields and do not measure again.
    se::CombineResult r{mask, 1, 12.34, 3, "Combined", "ORGAN", st().volume->grid(), std::nullopt, 0.8, false, {}};
    // Called for its effect: the dialog must exist before the checks look up its note.
    dlg();
    se::land_combine(editor::editing(a()), 0, r);
    EXPECT_EQ(a().features.struct_tools.combine->note,
              "✔ Combined → a segmentation: 12.34 cm³, in 3 separate pieces in 0.8 s");

    // The mask still has its voxel; the count alone decides that a result is empty.
    r.voxels = 0;
    se::land_combine(editor::editing(a()), 0, r);
    EXPECT_EQ(a().model.status,
              "'Combined' came out empty. Check the order of the list - a subtraction with its operands the wrong way "
              "round is the usual reason.");

    // An RT structure without a structure set: a new set "Segmentations", no segment left behind.
    r.voxels = 1;
    r.as_structure = true;
    r.pieces = 1;
    // Clears the single voxel and sets a block of 4 × 4 × 3 voxels instead, with x running fastest
    // in the index.
    r.mask.assign(mask.size(), 0);
    for (std::size_t z = 20; z < 23; ++z)
        for (std::size_t y = 5; y < 9; ++y)
            for (std::size_t x = 5; x < 9; ++x) r.mask[x + 64 * (y + 64 * z)] = 1;
    se::land_combine(editor::editing(a()), 0, r);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    EXPECT_EQ(st().structure_sets[0].label, "Segmentations");
    EXPECT_EQ(roi(0).name, "Combined");
    // The mask has become contours and is rasterized again; for this block the round trip must
    // give back the same voxels.
    EXPECT_EQ(mask_of(roi(0)), r.mask);
    EXPECT_EQ(st().seg_series[0].segments.size(), 1u);  // only the first landing's segment
    // With one piece the text leaves out the number of pieces.
    EXPECT_EQ(a().features.struct_tools.combine->note, "✔ Combined → an RT structure: 12.34 cm³ in 0.8 s");

    // A second set made in the same millisecond takes its own identity.
    st().structure_sets[0].approved = true;
    const auto before = st().structure_sets[0].rois.size();
    // This landing aims at the set made above, which is now locked, so the notice names it and the
    // number of structures stays the same.
    se::land_combine(editor::editing(a()), 0, r);
    EXPECT_EQ(a().model.notice, "'Segmentations' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(st().structure_sets[0].rois.size(), before);

    // Another lattice: discarded.
    auto moved = r;
    // The size is unchanged and only the origin differs, by 2 mm. That is enough to refuse the
    // result, because its voxels would land in the wrong place.
    moved.grid.origin.x += 2.0;
    a().model.status.reset();
    se::land_combine(editor::editing(a()), 0, moved);
    EXPECT_EQ(
        a().model.status,
        "Combine structures finished, but the workspace changed while it was running - the result was discarded.");
}

// Adds a structure that carries a recipe in its description. Its status compares the fingerprint
// stored there with one worked out from the operands as they are now.
class DerivedTest : public CombineTest {
protected:
    // PTV = Heart ∪ (Lung +5 mm), computed now.
    void derived_ptv() {
        two_organs();
        derived::Derived d;
        d.deps = {{"Heart", {}}, {"Lung", structops::Margin::uniform(5.0)}};
        // The operands are looked up by name, so both organs must be in the set and the
        // dependencies filled in before this call.
        d.fingerprint = *se::dep_fingerprint(editor::editing(a()), 0, d);
        // A plain box, not the true combination. The status rests on the fingerprint and not on
        // the shape, so this still counts as up to date.
        auto ptv = square_roi("PTV", 8, 8, 42, 22, {10, 11, 12, 13, 14}, 3);
        ptv.description = d.encode();
        st().structure_sets[0].rois.push_back(ptv);
        // The structure was added directly to the model, so the revision is raised by hand to make
        // the change known.
        ++a().model.model_revision;
    }
    std::optional<se::DerivedStatus> status(std::size_t roi) {
        // Refresh first: derived_status() reports what the last refresh found.
        se::refresh_derived(editor::editing(a()), 0);
        return se::derived_status(editor::editing(a()), 0, roi);
    }
};

// Coordinates enter the fingerprint to a thousandth of a millimetre: 30.0001 and 30.0003 both
// round to 30.000 and leave the structure up to date, while 30.0006 rounds to 30.001 and makes it
// stale. This keeps tiny numerical noise from asking for updates.
TEST_F(DerivedTest, FingerprintSeesMillimetreWordsNotOperatorsOrCleanup) {
    derived_ptv();
    roi(1).contours[0].points[0].x = 30.0001;
    derived::Derived d = *derived::Derived::decode(roi(2).description);
    d.fingerprint = *se::dep_fingerprint(editor::editing(a()), 0, d);
    roi(2).description = d.encode();
    ++a().model.model_revision;
    EXPECT_EQ(status(2), se::DerivedStatus::UpToDate);
    roi(1).contours[0].points[0].x = 30.0003;
    ++a().model.model_revision;
    EXPECT_EQ(status(2), se::DerivedStatus::UpToDate);
    roi(1).contours[0].points[0].x = 30.0006;
    ++a().model.model_revision;
    EXPECT_EQ(status(2), se::DerivedStatus::NeedsUpdate);
    const auto before = *se::dep_fingerprint(editor::editing(a()), 0, d);
    // The operator and the cleanup belong to the recipe and not to the state of its operands, so
    // changing them leaves the fingerprint alone. A margin does count, even for a change of 0.001
    // mm.
    d.op = structops::BoolOp::Intersect;
    d.cleanup.fill = true;
    EXPECT_EQ(*se::dep_fingerprint(editor::editing(a()), 0, d), before);
    d.deps[1].margin = structops::Margin::uniform(5.001);
    EXPECT_NE(*se::dep_fingerprint(editor::editing(a()), 0, d), before);
    // Heart has no recipe in its description, so it has no status at all, which is different from
    // being up to date.
    EXPECT_EQ(status(0), std::nullopt);
}

TEST_F(DerivedTest, EditRecipeOpensTheCombinePartOrSaysWhyNot) {
    derived_ptv();
    auto& d = dlg();
    d.rows = {{{}, ItemRef{0, 0, 0}, false}};
    d.ws = 1;  // left on another workspace: it follows the editor's workspace while idle
    a().features.struct_tools.ws = 0;
    // Rows refer to items by index, and the same indices mean other items in another workspace, so
    // following the editor has to empty the list.
    se::follow_workspace(editor::editing(a()));
    EXPECT_TRUE(d.rows.empty());
    EXPECT_EQ(d.ws, 0);

    // Opens the recipe of structure 2 in the dialog. Names are turned back into items, so "Lung"
    // becomes index 1, and the flags are set so that a new run again gives a structure with its
    // recipe.
    se::edit_derived(editor::editing(a()), 0, 0, 2);
    EXPECT_EQ(a().features.struct_tools.open_part, 2);
    ASSERT_EQ(d.rows.size(), 2u);
    EXPECT_EQ(d.rows[1].item, (ItemRef{0, 1, 0}));
    EXPECT_EQ(d.rows[1].margin, structops::Margin::uniform(5.0));
    EXPECT_FALSE(d.rows[1].per_direction);
    EXPECT_TRUE(d.as_structure);
    EXPECT_TRUE(d.keep_recipe);
    EXPECT_EQ(d.name, "PTV");

    // An operand deleted: the message, and the dialog stays as it was.
    st().structure_sets[0].rois.erase(st().structure_sets[0].rois.begin() + 1);
    a().features.struct_tools.open_part.reset();
    se::edit_derived(editor::editing(a()), 0, 0, 1);
    EXPECT_EQ(a().model.status,
              "'Lung' is not in this workspace any more, so the recipe cannot be opened as it stands.");
    EXPECT_FALSE(a().features.struct_tools.open_part);
    EXPECT_EQ(d.rows.size(), 2u);
    // A missing operand counts as needing an update, not as having no status.
    EXPECT_EQ(status(1), se::DerivedStatus::NeedsUpdate);
}

// Draws the section with each part open in turn, with an axis, interpolation, a segment and a
// per-direction margin present so that the optional controls have something to show. Drawing must
// not alter the model: the status stays up to date and the dialog keeps its two rows.
TEST_F(DerivedTest, TheWholeSectionDrawsWithEveryPartOpen) {
    derived_ptv();
    slot().edit_roi = 2;
    st().seg_series.push_back(seg_series_on(*st().volume, "Segs"));
    st().seg_series[0].segments.push_back(box_segment("Bladder", {64, 64, 48}, {0, 0, 0}, {2, 2, 2}));
    auto& t = a().features.struct_tools;
    t.draw_axis = true;
    t.interp_show = true;
    t.axis = se::DrawnAxis{0, {10, 10, 10}, {20, 10, 10}};
    dlg().rows = {{{}, ItemRef{0, 0, 0}, false}, {structops::Margin::uniform(2.0), ItemRef{0, 1, 0}, true}};
    dlg().op = structops::BoolOp::Subtract;
    h.sections = [](ViewerApp& app) { se::structures_editor_section(editor::editing(app)); };
    for (int part : {0, 2, 1}) {
        t.open_part = static_cast<std::uint8_t>(part);
        h.frame();
    }
    t.edit_segment = true;
    h.frame();
    EXPECT_TRUE(t.shown);
    EXPECT_EQ(status(2), se::DerivedStatus::UpToDate);
    EXPECT_EQ(dlg().rows.size(), 2u);
}

TEST_F(DerivedTest, OperandsBindToTheSelectedSetAndStructuresBeforeSegments) {
    st().structure_sets.push_back(structure_set("A", "1.1", "7.1", {square_roi("CTV", 0, 0, 4, 4, {1.0})}));
    st().structure_sets.push_back(structure_set("B", "1.1", "7.2", {square_roi("CTV", 0, 0, 4, 4, {1.0})}));
    // Both sets have a "CTV", so the name alone is ambiguous and the selected set decides.
    slot().set = 1;
    EXPECT_EQ(se::resolve_dep(editor::editing(a()), 0, "CTV"), (ItemRef{1, 0, 0}));
    slot().set = 0;
    EXPECT_EQ(se::resolve_dep(editor::editing(a()), 0, "CTV"), (ItemRef{0, 0, 0}));
    st().seg_series.push_back(seg_series_on(*st().volume, "Segs"));
    st().seg_series[0].segments.push_back(box_segment("CTV", {64, 64, 48}, {0, 0, 0}, {2, 2, 2}));
    st().seg_series[0].segments.push_back(box_segment("Bladder", {64, 64, 48}, {0, 0, 0}, {2, 2, 2}));
    // A segment of the same name now exists too, but the structure is still found first.
    EXPECT_EQ(se::resolve_dep(editor::editing(a()), 0, "CTV"), (ItemRef{0, 0, 0}));
    // Found as a segment: series 0, index 1, kind 1. The next check shows that names are matched
    // with regard to case.
    EXPECT_EQ(se::resolve_dep(editor::editing(a()), 0, "Bladder"), (ItemRef{0, 1, 1}));
    EXPECT_EQ(se::resolve_dep(editor::editing(a()), 0, "ctv"), std::nullopt);
}

TEST_F(DerivedTest, UpdatesLandOnTheSameStructureAndChainInRoiOrder) {
    derived_ptv();
    se::update_all_derived(editor::editing(a()), 0);
    EXPECT_EQ(a().model.notice, "Every derived structure here is up to date.");
    EXPECT_FALSE(a().model.jobs[editor::kDerivedJob]);

    // Three derived structures needing an update: the first starts, the other two wait in order.
    auto ptv = roi(2);
    ptv.name = "PTV2";
    ptv.number = 4;
    st().structure_sets[0].rois.push_back(ptv);
    ptv.name = "PTV3";
    ptv.number = 5;
    st().structure_sets[0].rois.push_back(ptv);
    roi(0).contours[0].points[0].x = 11.0;
    ++a().model.model_revision;
    se::update_all_derived(editor::editing(a()), 0);
    ASSERT_TRUE(a().model.jobs[editor::kDerivedJob]);
    ASSERT_EQ(a().features.struct_tools.derived_queue.size(), 2u);
    // The third value of a queue entry is the structure's index. Index 2 is already running, so 3
    // and 4 wait.
    EXPECT_EQ(a().features.struct_tools.derived_queue[0][2], 3u);
    EXPECT_EQ(a().features.struct_tools.derived_queue[1][2], 4u);
    // Asked again while one runs: everything is appended, nothing lost.
    se::update_all_derived(editor::editing(a()), 0);
    // The two waiting entries plus all three again, including the one that is running, make 5.
    EXPECT_EQ(a().features.struct_tools.derived_queue.size(), 5u);
    ASSERT_TRUE(jobs_done());
    for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(status(i), se::DerivedStatus::UpToDate) << i;
    EXPECT_EQ(roi(2).name, "PTV");
    EXPECT_EQ(roi(2).number, 3);
    ASSERT_TRUE(a().model.notice);
    // Searching backwards from position 0 tests whether the text begins with "PTV", which fits
    // whichever of the three finished last.
    EXPECT_EQ(a().model.notice->rfind("PTV", 0), 0u);
}

TEST_F(DerivedTest, TheLandingChecksLatticeNameAndLock) {
    derived_ptv();
    const auto grid = st().volume->grid();
    std::vector<std::uint8_t> mask(64 * 64 * 48, 0);
    for (std::size_t z = 10; z < 15; ++z)
        for (std::size_t y = 10; y < 20; ++y)
            for (std::size_t x = 10; x < 20; ++x) mask[x + 64 * (y + 64 * z)] = 1;
    // 99 is no fingerprint of the real operands, so finding it in the description later proves
    // that the landing wrote it. The volume is likewise taken as given and rounded from 123.456 to
    // 123.46.
    se::DerivedResult r{mask, "PTV", grid, 0, 2, 99, 123.456};
    se::land_derived(editor::editing(a()), 0, r);
    EXPECT_EQ(a().model.notice, "PTV updated: 123.46 cm³");
    EXPECT_EQ(derived::Derived::decode(roi(2).description)->fingerprint, 99u);
    EXPECT_EQ(mask_of(roi(2)), mask);

    // The structure at that index is now another one: nothing is written.
    a().model.notice.reset();
    auto other = r;
    // The index still points at PTV, but the name no longer agrees, so the result is dropped
    // without a notice. An index alone may refer to another structure by the time a job ends.
    other.name = "Gone";
    se::land_derived(editor::editing(a()), 0, other);
    EXPECT_FALSE(a().model.notice);

    auto shifted = r;
    shifted.grid.spacing.z = 2.0;
    se::land_derived(editor::editing(a()), 0, shifted);
    EXPECT_EQ(a().model.status, "The workspace changed while the structure was being updated; nothing was written.");

    st().structure_sets[0].approved = true;
    // A different value from the 99 already stored, so the check below can tell a refused landing
    // from one that went through.
    r.fingerprint = 5;
    se::land_derived(editor::editing(a()), 0, r);
    EXPECT_EQ(a().model.notice, "'Plan' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(derived::Derived::decode(roi(2).description)->fingerprint, 99u);
    // The lock is also checked at the start, so no job is run for a result that could not be
    // written.
    se::start_derived_update(editor::editing(a()), 0, 0, 2);
    EXPECT_FALSE(a().model.jobs[editor::kDerivedJob]);
}

}  // namespace
}  // namespace qrv::app::testing
