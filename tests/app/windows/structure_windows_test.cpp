// The Structure details and Structure comparison windows on the phantom: rows, volumes, Dice,
// grey levels, points, the CSV files and the refusals.
#include <cmath>

#include <fmt/format.h>

#include <imgui.h>

#include "app/edits/rename.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/compare_win.hpp"
#include "app/windows/stats_win.hpp"
#include "base/fsio.hpp"

namespace qrv::app::testing {
namespace {

namespace sw = stats_win;
namespace cw = compare_win;

// Cuts at every line feed and keeps the pieces without it, so "a\nb\n" gives {"a", "b"} and an
// empty text gives no lines. Text after the last line feed is not returned; the check on start
// reports it, because start equals the size only when the final character was a line feed.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(start, s.size()) << "the text ends with a line feed";
    return out;
}

// Both statics are built on the first call, so the phantom is generated once and shared by later
// callers in the process. The folder is declared before the path because the path lies in it, and
// being static it outlives the calling test. A throw leaves the path uninitialised, so the next
// call generates again.
const fs::path& shifted_target_dir() {
    static qrv::testing::TempDir dir;
    static const fs::path p = [] {
        auto p = dir / "shifted";
        gen_test_data::GenParams params;
        params.extras = false;
        // The 10 mm here is the number the comparison test expects back as centroid offset and
        // rigid translation along y; the two must change together.
        params.target_shift_y = 10.0;
        if (!gen_test_data::generate(p, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return p;
    }();
    return p;
}

// One contour holding one position is what the tests use as a point structure. Adding a second
// contour to the result turns it into a contour ROI, as MIXED shows further down.
rtstruct::Roi point_roi(std::string name, std::string type, geometry::Vec3 p) {
    rtstruct::Roi r;
    r.name = std::move(name);
    r.interpreted_type = std::move(type);
    r.contours.push_back(rtstruct::Contour{{p}, "POINT"});
    return r;
}

// The pointer leads into the given vector, so it holds only until the rows are computed again.
// With duplicate names, as after copying a structure set, the first row wins.
const sw::StatRow* row_named(const std::vector<sw::StatRow>& rows, std::string_view n) {
    for (const auto& r : rows)
        if (r.name == n) return &r;
    return nullptr;
}

// Gives a position in the workspace's candidate list, the same kind of index that pick_a and
// pick_b hold. It is good only while that list is unchanged, so the tests look it up again after
// adding structures. The slash in suffixes such as "/ TARGET" ties the match to the whole last
// part of the label.
std::optional<std::size_t> candidate(const ViewerApp& a, int ws, std::string_view suffix) {
    const auto c = editor::combine_candidates(a.model.slots, ws);
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i].second.ends_with(suffix)) return i;
    return std::nullopt;
}

// An absent label gives a text that no expected number equals, so the failure message shows at
// once that the row was not there.
std::string value_of(const cw::CompareDialog& d, std::string_view label) {
    for (const auto& [k, v] : d.rows)
        if (k == label) return v;
    return "(missing)";
}

class StructureWindowsTest : public ViewerTest {
protected:
    // The texts the Structure details window draws in one frame. The window is one of its own, whose
    // end stops the log: the log goes to a file, which keeps what was written.
    std::string drawn_details() {
        const fs::path log = tmp / "drawn.txt";
        // ImGui appends to an existing log file. Without this removal the texts of an earlier call
        // would still be found, and the checks that a warning is absent would fail.
        fs::remove(log);
        h.sections = [&](ViewerApp& a) {
            ImGui::LogToFile(-1, log.c_str());
            sw::stats_window(a);
            ImGui::LogFinish();
        };
        h.frame();
        // The callback holds a reference to the local path, so it must be gone before this
        // function returns and another frame is drawn.
        h.sections = nullptr;
        return fsio::read_all(log).value_or("");
    }
};

TEST_F(StructureWindowsTest, DetailsOfThePhantomAgainstTheSameNameInB) {
    h.start(phantom_dir(), phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study && a.model.slots[1].study);

    sw::open_stats_dialog(a);
    ASSERT_TRUE(a.features.stats_dialog);
    EXPECT_EQ(a.features.stats_dialog->workspace, 0);
    EXPECT_EQ(a.features.stats_dialog->dice_ref, sw::DiceRef(sw::DiceSameName{1}));
    EXPECT_EQ(sw::dice_ref_label(a.model, a.features.stats_dialog->dice_ref), "the same name in workspace B");
    // Opening only sets up the dialog; the rows are looked at after a frame, by which time the
    // dirty flag has been cleared.
    h.frame();
    ASSERT_TRUE(a.features.stats_dialog);
    EXPECT_FALSE(a.features.stats_dialog->dirty);
    const auto& rows = a.features.stats_dialog->rows;
    struct Want {
        const char* name;
        double surface;
    };
    // Expected surface volumes in cm3, compared as text with two decimals, so a deviation too
    // small to change the rounded figure passes.
    for (const Want w : {Want{"BODY", 1220.32}, Want{"TARGET", 64.99}, Want{"CORD", 15.94}}) {
        SCOPED_TRACE(w.name);
        const auto* r = row_named(rows, w.name);
        ASSERT_TRUE(r);
        EXPECT_STREQ(r->format, "contours");
        ASSERT_TRUE(r->surface_cm3);
        EXPECT_EQ(fmt::format("{:.2f}", *r->surface_cm3), fmt::format("{:.2f}", w.surface));
        EXPECT_GT(r->voxels, 0u);
        EXPECT_GT(r->slices, 0u);
        // On average a slice must contribute more than three points, which rules out contours
        // reduced to bare triangles.
        EXPECT_GT(r->points, r->slices * 3);
        ASSERT_TRUE(r->grey);
        // The three grey values are minimum, mean and maximum, in that order, as in the CSV
        // header.
        EXPECT_LE((*r->grey)[0], (*r->grey)[1]);
        EXPECT_LE((*r->grey)[1], (*r->grey)[2]);
        ASSERT_TRUE(r->dice);
        EXPECT_EQ(fmt::format("{:.3f}", r->dice->first), "1.000");
        EXPECT_EQ(r->dice->second, fmt::format("{} (B)", w.name));
        // The voxels-based volume is the voxel count times the voxel volume.
        const auto& sp = a.model.slots[0].study->volume->spacing;
        EXPECT_NEAR(r->voxel_cm3, r->voxels * sp.x * sp.y * sp.z / 1000.0, 1e-9);
    }
    const auto csv = lines_of(sw::stats_csv(rows));
    // One header line plus one line per row; this also shows that no name in the phantom breaks a
    // line.
    ASSERT_EQ(csv.size(), rows.size() + 1);
    EXPECT_EQ(csv[0],
              "name,type,format,surface_based_cm3,voxels_based_cm3,voxels,slices,points,grey_min,grey_mean,grey_max,"
              "dice,dice_reference,derived,point_mm");

    // An edit elsewhere leaves the table alone and makes it stale; Refresh computes it again.
    const auto before = a.features.stats_dialog->rows.size();
    // Raising the revision stands in for an edit. The table remembers the revision it was computed
    // at, and a difference between the two is what marks it stale.
    ++a.model.model_revision;
    h.frame();
    EXPECT_NE(a.features.stats_dialog->computed_at, a.model.model_revision);
    EXPECT_EQ(a.features.stats_dialog->rows.size(), before);

    // Switching to B: its own workspace is named by the reference, so no row has a Dice.
    EXPECT_TRUE(sw::stats_rows(a, 1, sw::DiceSameName{1}).size() == before);
    for (const auto& r : sw::stats_rows(a, 1, sw::DiceSameName{1})) EXPECT_FALSE(r.dice);
    // A Structure reference: TARGET of B for every row of A (labelled with its letter).
    const auto t = candidate(a, 1, "/ TARGET");
    ASSERT_TRUE(t);
    // The reference stores the candidate's item, not its position in the list, so the label can
    // later be resolved against the model or found to be gone.
    const sw::DiceRef one = sw::DiceStructure{1, editor::combine_candidates(a.model.slots, 1)[*t].first};
    const auto against = sw::stats_rows(a, 0, one);
    ASSERT_TRUE(row_named(against, "TARGET")->dice);
    EXPECT_DOUBLE_EQ(row_named(against, "TARGET")->dice->first, 1.0);
    EXPECT_EQ(row_named(against, "TARGET")->dice->second, "TARGET (B)");
    ASSERT_TRUE(row_named(against, "CORD"));
    // CORD and TARGET do not overlap, so both a missing Dice and a Dice of zero are accepted here.
    EXPECT_FALSE(row_named(against, "CORD")->dice && row_named(against, "CORD")->dice->first > 0.0);
    EXPECT_EQ(sw::dice_ref_label(a.model, one).substr(0, 3), "B: ");
    // This item does not exist in workspace B; the label must say so instead of failing.
    EXPECT_EQ(sw::dice_ref_label(a.model, sw::DiceStructure{1, ItemRef{9, 0, 0}}), "(gone)");

    // An empty workspace gives no rows.
    EXPECT_TRUE(sw::stats_rows(a, 2, sw::DiceNothing{}).empty());

    // Saving: the chosen file holds the text; a failed write is reported.
    a.features.stats_dialog->dirty = true;
    // The revision was raised above, so the table is computed afresh before its text is taken for
    // saving.
    h.frame();
    const std::string text = sw::stats_csv(a.features.stats_dialog->rows);
    sw::save_csv(a, "Save the structure table", "structure_details.csv", text);
    // The harness answers with nothing unless told: nothing happens.
    EXPECT_FALSE(a.model.status);
    h.shell.path_answers.emplace_back(tmp / "details.csv");
    sw::save_csv(a, "Save the structure table", "structure_details.csv", text);
    EXPECT_EQ(fsio::read_all(tmp / "details.csv").value_or(""), text);
    // The parent folders do not exist, so the write fails. Only the start of the message is
    // checked, since the cause after the colon depends on the system.
    h.shell.path_answers.emplace_back(tmp / "no" / "such" / "folder" / "details.csv");
    sw::save_csv(a, "Save the structure table", "structure_details.csv", text);
    ASSERT_TRUE(a.model.status);
    EXPECT_TRUE(a.model.status->starts_with("Could not write " +
                                            (tmp / "no" / "such" / "folder" / "details.csv").string() + ": "))
        << *a.model.status;
}

TEST_F(StructureWindowsTest, DetailsShowRecipeStatesTheStaleWarningAndTheEmptyTable) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    auto& sets = a.model.slots[0].study->structure_sets;
    ASSERT_FALSE(sets.empty());
    // Reads the first set's ROIs on each call, so it keeps working after the push_back below has
    // moved the sets. ASSERT macros cannot be used in a lambda that returns a value, hence the
    // recorded failure and index 0 as a fallback.
    auto index_of = [&](std::string_view n) {
        const auto& rois = sets[0].rois;
        for (std::size_t i = 0; i < rois.size(); ++i)
            if (rois[i].name == n) return i;
        ADD_FAILURE() << n;
        return std::size_t{0};
    };
    // TARGET = CORD computed now, CORD never computed, BODY edited by hand after it was.
    derived::Derived up;
    up.deps.push_back(derived::Dep{"CORD", {}});
    // The fingerprint is taken from the operands as they are now; a recipe storing this same value
    // counts as up to date.
    const auto f = structedit::dep_fingerprint(editor::editing(a), 0, up);
    ASSERT_TRUE(f) << f.error().chain();
    up.fingerprint = *f;
    derived::Derived stale = up;
    stale.fingerprint = 0;
    // Keeps the matching fingerprint, so the overridden state can come only from the flag and must
    // win over "up to date".
    derived::Derived by_hand = up;
    by_hand.overridden = true;
    // A recipe travels as encoded text in the ROI's description, which is where the table reads it
    // from.
    sets[0].rois[index_of("TARGET")].description = up.encode();
    sets[0].rois[index_of("CORD")].description = stale.encode();
    sets[0].rois[index_of("BODY")].description = by_hand.encode();
    // A copy of the set that is not the current one: its recipes are not shown.
    sets.push_back(sets[0]);
    sets.back().label = "Copy";
    ASSERT_EQ(a.model.slots[0].set, 0u);
    ++a.model.model_revision;

    sw::open_stats_dialog(a);
    const std::string text = drawn_details();
    ASSERT_TRUE(a.features.stats_dialog);
    const auto& rows = a.features.stats_dialog->rows;
    const std::size_t per_set = sets[0].rois.size();
    ASSERT_GE(rows.size(), 2 * per_set);
    struct Want {
        const char* name;
        std::optional<sw::DerivedState> state;
        const char* shown;
        const char* csv;
    };
    // The window puts a symbol before the state, while the CSV carries the bare words.
    const Want wants[] = {{"TARGET", sw::DerivedState::UpToDate, "◉ up to date", "up to date"},
                          {"CORD", sw::DerivedState::NeedsUpdate, "■ needs update", "needs update"},
                          {"BODY", sw::DerivedState::Overridden, "▲ overridden by hand", "overridden by hand"}};
    const auto csv = lines_of(sw::stats_csv(rows));
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        const auto i = index_of(w.name);
        EXPECT_EQ(rows[i].derived, w.state);
        EXPECT_FALSE(rows[per_set + i].derived);  // the copy's row
        EXPECT_NE(text.find(w.shown), std::string::npos) << text;
        EXPECT_NE(csv[1 + i].find(fmt::format(",{},", w.csv)), std::string::npos) << csv[1 + i];
        EXPECT_NE(csv[1 + per_set + i].find(",,"), std::string::npos);
    }
    EXPECT_EQ(text.find("A structure has changed"), std::string::npos) << text;

    // A rename elsewhere makes the table stale; it is not computed again until asked.
    const std::size_t cord = index_of("CORD");
    // Renames CORD in the first set only; the copy still has an operand of that name.
    ASSERT_TRUE(rename::apply_rename(a, rename::Item{cord, 0, 0, false}, "SPINAL CORD"));
    const std::string after = drawn_details();
    EXPECT_NE(after.find("⚠ A structure has changed since this table was computed."), std::string::npos) << after;
    EXPECT_TRUE(row_named(a.features.stats_dialog->rows, "CORD"));
    a.features.stats_dialog->dirty = true;
    const std::string fresh = drawn_details();
    EXPECT_EQ(fresh.find("A structure has changed"), std::string::npos);
    EXPECT_TRUE(row_named(a.features.stats_dialog->rows, "SPINAL CORD"));
    // Once no set holds an operand of that name, TARGET's recipe needs an update.
    ASSERT_TRUE(rename::apply_rename(a, rename::Item{cord, 0, 1, false}, "SPINAL CORD"));
    a.features.stats_dialog->dirty = true;
    // Called for its frame, which recomputes the rows; the drawn text is not needed.
    drawn_details();
    EXPECT_EQ(row_named(a.features.stats_dialog->rows, "TARGET")->derived, sw::DerivedState::NeedsUpdate);

    // A workspace without structures.
    sets.clear();
    // Segments give rows as well, so clearing the structure sets alone would not guarantee an
    // empty table.
    a.model.slots[0].study->seg_series.clear();
    ++a.model.model_revision;
    a.features.stats_dialog->dirty = true;
    const std::string empty = drawn_details();
    EXPECT_TRUE(a.features.stats_dialog->rows.empty());
    EXPECT_NE(empty.find("This workspace has no structures yet."), std::string::npos) << empty;
}

TEST_F(StructureWindowsTest, DetailsOfPointsQuotedNamesAndSegmentsOnAnotherLattice) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    auto& st = *a.model.slots[0].study;
    ASSERT_FALSE(st.structure_sets.empty());
    st.structure_sets[0].rois.push_back(point_roi("Mark \"1\"", "MARKER, REF", {1.25, -2.0, 3.04}));
    // A single-point contour beside a real one makes a contour ROI, not a point.
    rtstruct::Roi mixed = point_roi("MIXED", "", {0.0, 0.0, 0.0});
    mixed.contours.push_back(rtstruct::Contour{{{0, 0, 0}, {5, 0, 0}, {5, 5, 0}}, "CLOSED_PLANAR"});
    st.structure_sets[0].rois.push_back(mixed);

    // A segmentation series on a lattice other than the image's, one segment inside the image.
    volume::Grid g = st.volume->grid();
    // Doubled spacing with halved dims covers about the same space, so the segment lies inside the
    // image although its lattice differs. Each voxel has eight times the volume of an image voxel.
    g.spacing = g.spacing * 2.0;
    g.dims = {g.dims[0] / 2, g.dims[1] / 2, g.dims[2] / 2};
    auto series = dicomseg::SegSeries::make("Coarse", g, "", "");
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    // The mask is flat with x running fastest: x + nx * (y + ny * z). For dims 4, 4, 2 the centre
    // is 2 + 4 * (2 + 4 * 1) = 26, and the next index is its neighbour along x.
    const std::size_t centre = g.dims[0] / 2 + g.dims[0] * (g.dims[1] / 2 + g.dims[1] * (g.dims[2] / 2));
    m[centre] = 1;
    m[centre + 1] = 1;
    series.segments.push_back(segmentation::Segmentation::from_mask("Coarse seg", {1, 2, 3}, g.dims, m));
    st.seg_series.push_back(std::move(series));

    const auto rows = sw::stats_rows(a, 0, sw::DiceNothing{});
    const auto* p = row_named(rows, "Mark \"1\"");
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->format, "point");
    ASSERT_TRUE(p->point_mm);
    EXPECT_EQ(p->points, 1u);
    EXPECT_EQ(p->voxels, 0u);
    EXPECT_FALSE(p->grey);
    EXPECT_STREQ(row_named(rows, "MIXED")->format, "contours");
    // One from the single-point contour plus three from the triangle.
    EXPECT_EQ(row_named(rows, "MIXED")->points, 4u);
    const auto* s = row_named(rows, "Coarse seg");
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->format, "voxels");
    EXPECT_EQ(s->voxels, 2u);
    EXPECT_FALSE(s->grey);  // not on the image's lattice
    EXPECT_NEAR(s->voxel_cm3, 2.0 * g.spacing.x * g.spacing.y * g.spacing.z / 1000.0, 1e-12);
    EXPECT_EQ(rows.back().name, "Coarse seg");  // segments come after every ROI
    // The window shows the point's position in the surface column and no grey for the segment.
    sw::open_stats_dialog(a);
    const std::string text = drawn_details();
    // Formatting the expected text the same way avoids deciding by hand how the tie 1.25 rounds to
    // one decimal.
    EXPECT_NE(text.find(fmt::format("{:.1f}, {:.1f}, {:.1f} mm", 1.25, -2.0, 3.04)), std::string::npos) << text;

    // In the point's line the surface volume is empty, the voxel volume is 0.00, and six empty
    // cells (grey, Dice, its reference, derived) stand between the point count and the position.
    const std::string csv = sw::stats_csv(rows);
    // The name's quotes become apostrophes; the type holding a comma is quoted as a CSV cell.
    EXPECT_NE(csv.find("\"Mark '1'\",\"MARKER, REF\",point,,0.00,0,0,1,,,,,,,1.250 -2.000 3.040\n"), std::string::npos)
        << csv;
    // csv_cell itself keeps quotes by doubling them; turning them into apostrophes is done for
    // names before they reach the file. A cell without quote, comma or line break stays bare.
    EXPECT_EQ(sw::csv_cell("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(sw::csv_cell("line\nbreak"), "\"line\nbreak\"");
    EXPECT_EQ(sw::csv_cell("ORGAN"), "ORGAN");
    // Fifteen columns need 14 commas. A quoted cell may add its own, as "MARKER, REF" does, so
    // this is a lower bound.
    for (const auto& line : lines_of(csv)) EXPECT_GE(std::count(line.begin(), line.end(), ','), 14) << line;

    // measure: grey only for a volume of exactly the mask's dims.
    volume::Volume v;
    v.dims = {2, 2, 1};
    v.voxels.assign({-5, 7, 9, 100});
    // Selects -5, 9 and 100 and skips 7: three voxels with the mean 104 / 3.
    const std::vector<std::uint8_t> mask{1, 0, 1, 1};
    const auto [n, grey] = sw::measure(mask, {2, 2, 1}, &v);
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(grey);
    EXPECT_EQ(*grey, (std::array<double, 3>{-5.0, 104.0 / 3.0, 100.0}));
    // Four voxels again, but in another shape: an equal count is not enough to pair the mask with
    // the volume. A zero dimension, below, gives no voxels even though the mask has bytes.
    EXPECT_FALSE(sw::measure(mask, {4, 1, 1}, &v).second);
    EXPECT_EQ(sw::measure(mask, {4, 0, 1}, &v).first, 0u);
}

TEST_F(StructureWindowsTest, ComparisonOfStructuresPointsAndRefusals) {
    h.start(phantom_dir(), shifted_target_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study && a.model.slots[1].study);
    cw::open_compare_dialog(a);
    ASSERT_TRUE(a.features.windows.tools.find<app::compare_win::CompareDialog>());
    // This reference points into the tool store and is valid until the dialog is closed at the end
    // of the test.
    auto& d = *a.features.windows.tools.find<app::compare_win::CompareDialog>();
    EXPECT_TRUE(d.rigid_offset);

    cw::compare_now(a);
    EXPECT_EQ(d.notes, std::vector<std::string>{"Pick two structures first."});
    EXPECT_TRUE(d.rows.empty());
    EXPECT_TRUE(d.csv.empty());

    // TARGET with itself.
    d.pick_a = candidate(a, 0, "/ TARGET");
    d.pick_b = d.pick_a;
    ASSERT_TRUE(d.pick_a);
    cw::compare_now(a);
    EXPECT_TRUE(d.notes.empty());
    EXPECT_EQ(value_of(d, "dice"), "1.0000");
    EXPECT_EQ(value_of(d, "centroid offset (mm)"), "0.000 0.000 0.000");
    EXPECT_EQ(value_of(d, "volume A (cm3)"), value_of(d, "volume B (cm3)"));
    EXPECT_EQ(value_of(d, "rigid translation (mm)"), "0.000 0.000 0.000");
    const auto lines = lines_of(d.csv);
    EXPECT_EQ(lines[0], "quantity,value");
    EXPECT_EQ(lines[1], "structure A,\"" + editor::combine_candidates(a.model.slots, 0)[*d.pick_a].second + "\"");
    EXPECT_EQ(lines.size(), d.rows.size() + 1);
    EXPECT_EQ(lines.back(), "surface points A/B," + value_of(d, "surface points A/B"));

    // Against the phantom whose target lies 10 mm further along y.
    d.workspace_b = 1;
    d.pick_b = candidate(a, 1, "/ TARGET");
    ASSERT_TRUE(d.pick_b);
    cw::compare_now(a);
    const bool same_frame = a.model.slots[0].study->volume->frame_of_reference_uid ==
                            a.model.slots[1].study->volume->frame_of_reference_uid;
    // Differing frames of reference only add a warning; the figures below are still computed and
    // must hold either way.
    if (!same_frame) {
        ASSERT_FALSE(d.notes.empty());
        EXPECT_TRUE(d.notes.front().starts_with("⚠ Different frames of reference")) << d.notes.front();
    }
    double ox = 0, oy = 0, oz = 0, tx = 0, ty = 0, tz = 0;
    // Three parsed numbers also prove that the row exists, since the "(missing)" text would yield
    // none.
    ASSERT_EQ(std::sscanf(value_of(d, "centroid offset (mm)").c_str(), "%lf %lf %lf", &ox, &oy, &oz), 3);
    // Offsets run from A to B, so a target further along y in B gives a positive value. The
    // centroid is allowed 2 mm of error, the rigid fit only 1 mm.
    EXPECT_NEAR(oy, 10.0, 2.0);
    EXPECT_NEAR(ox, 0.0, 2.0);
    ASSERT_EQ(std::sscanf(value_of(d, "rigid translation (mm)").c_str(), "%lf %lf %lf", &tx, &ty, &tz), 3);
    EXPECT_NEAR(tx, 0.0, 1.0);
    EXPECT_NEAR(ty, 10.0, 1.0);
    EXPECT_NEAR(tz, 0.0, 1.0);
    EXPECT_LT(std::stod(value_of(d, "dice")), 1.0);

    // Two points: the landmark table and its seven-line file; the rigid switch plays no part.
    auto& set = a.model.slots[0].study->structure_sets[0];
    set.rois.push_back(point_roi("P \"one\"", "MARKER", {1.0, 2.0, 3.0}));
    set.rois.push_back(point_roi("P2", "MARKER", {4.0, -2.0, 3.5}));
    d.workspace_b = 0;
    d.pick_a = candidate(a, 0, "P \"one\"");
    d.pick_b = candidate(a, 0, "/ P2");
    ASSERT_TRUE(d.pick_a && d.pick_b);
    cw::compare_now(a);
    ASSERT_EQ(d.rows.size(), 6u);
    EXPECT_EQ(d.rows[0], (std::pair<std::string, std::string>{"structure A", "P \"one\""}));
    EXPECT_EQ(value_of(d, "point A (mm)"), "+1.00 +2.00 +3.00");
    // B minus A on each axis: 4 - 1 = 3, -2 - 2 = -4, 3.5 - 3 = 0.5. The distance is the root of 9
    // + 16 + 0.25, about 5.02 mm.
    EXPECT_EQ(value_of(d, "offset RL/AP/SI (mm)"), "+3.00 -4.00 +0.50");
    EXPECT_EQ(value_of(d, "distance (mm)"), fmt::format("{:.2f}", std::sqrt(25.25)));
    // The file has three decimals and no plus signs where the table has two decimals and signs.
    // Quotes in a name become apostrophes here, while the table row keeps them.
    EXPECT_EQ(lines_of(d.csv),
              (std::vector<std::string>{"quantity,value", "structure A,\"P 'one'\"", "structure B,\"P2\"",
                                        "point A (mm),1.000 2.000 3.000", "point B (mm),4.000 -2.000 3.500",
                                        "offset (mm),3.000 -4.000 0.500",
                                        fmt::format("distance (mm),{:.3f}", std::sqrt(25.25))}));

    // A structure outside the lattice: a segment far away, resampled onto the image to nothing.
    volume::Grid far = a.model.slots[0].study->volume->grid();
    far.origin = far.origin + geometry::Vec3{5000.0, 0.0, 0.0};
    auto series = dicomseg::SegSeries::make("Far", far, "", "");
    std::vector<std::uint8_t> m(far.voxel_count(), 0);
    // One voxel is set, so the segment is not empty on its own lattice; it becomes empty only on
    // the image's.
    m[far.voxel_count() / 2] = 1;
    series.segments.push_back(segmentation::Segmentation::from_mask("Away", {1, 2, 3}, far.dims, m));
    a.model.slots[0].study->seg_series.push_back(std::move(series));
    d.pick_a = candidate(a, 0, "/ TARGET");
    d.pick_b = candidate(a, 0, "Far / Away");
    ASSERT_TRUE(d.pick_b);
    cw::compare_now(a);
    // The mask comparison and the rigid offset each report their own refusal, so one does not hide
    // the other.
    ASSERT_EQ(d.notes.size(), 2u);
    EXPECT_TRUE(d.notes[0].starts_with("Nothing to compare - one of the masks is empty"));
    EXPECT_EQ(d.notes[1], "Rigid offset: one of the surfaces is empty.");
    EXPECT_EQ(lines_of(d.csv).size(), 3u);
    EXPECT_TRUE(d.rows.empty());

    // A pick beyond the list (a structure was deleted) is a missing pick.
    d.pick_b = 999;
    cw::compare_now(a);
    EXPECT_EQ(d.notes, std::vector<std::string>{"Pick two structures first."});
    EXPECT_TRUE(d.csv.empty());

    // The window draws through the dispatcher and Close drops it.
    h.frame();
    // The button's recorded rectangle shows that the window was drawn in this frame. The dialog is
    // then closed directly, without a click.
    ASSERT_TRUE(a.frame.item_rects.count("compare/Close"));
    a.features.windows.tools.close<app::compare_win::CompareDialog>();
    h.frame();
    EXPECT_FALSE(a.features.windows.tools.find<app::compare_win::CompareDialog>());
}

}  // namespace
}  // namespace qrv::app::testing
