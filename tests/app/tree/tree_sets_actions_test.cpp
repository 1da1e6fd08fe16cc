// What the menus of the structure-set and segmentation sections do once applied: the lock and its
// refusals, templates saved and applied, the crosshair and point-of-interest actions, and the
// ticked segments written as a DICOM SEG file through the save dialog.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/frame/contexts.hpp"
#include "app/panels/layout.hpp"
#include "app/state/autotools/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/tree/points.hpp"
#include "app/tree/seg_section.hpp"
#include "app/tree/struct_section.hpp"
#include "base/fsio.hpp"
#include "store/templates.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {
namespace {

void right_click_on(qrv::ui::Harness& h, const std::array<float, 4>& r) {
    rest_on(h, r);
    ImGui::GetIO().MouseDown[1] = true;
    h.frame();
    ImGui::GetIO().MouseDown[1] = false;
    h.frame();
}

using SetActionsTest = ViewerTest;

// A study whose displayed series carries the study UID, with one structure set "First" of a box
// (x, y 4 … 12 mm on the slices z 4, 6, 8 mm) and two point structures.
void box_study(ViewerApp& a) {
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series[0].study_instance_uid = "9.1";
    rtstruct::Roi box = square_roi("Box", 4, 4, 12, 12, {4, 6, 8}, 1);
    box.interpreted_type = "ORGAN";
    rtstruct::Roi iso;
    iso.name = "Iso";
    iso.number = 2;
    iso.interpreted_type = "ISOCENTER";
    iso.set_point({2.0, 2.0, 2.0});
    rtstruct::Roi marker;
    marker.name = "M";
    marker.number = 3;
    marker.interpreted_type = "MARKER";
    marker.set_point({10.0, 12.0, 4.0});
    st.structure_sets.push_back(structure_set("First", "1.1", "7.1", {box, iso, marker}));
    a.model.slots[0].set = 0;
}

TEST_F(SetActionsTest, LockThroughTheMenuAndTheThreeRefusals) {
    h.start();
    ViewerApp& a = h.app();
    box_study(a);
    h.frame();
    h.frame();
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 set 0"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu 🔒 Lock"));
    EXPECT_EQ(a.tree_ui.tree_focus, (rename::RenameTarget{rename::Set{0, 0, false}}));  // the row took the focus
    const auto rev = a.model.model_revision;
    click_on(h, a.frame.item_rects.at("menu 🔒 Lock"));
    auto& set = a.model.slots[0].study->structure_sets[0];
    EXPECT_TRUE(set.approved);
    EXPECT_GT(a.model.model_revision, rev);

    // Locked: no point moves, no localization point, nothing carried in.
    const auto points = [&] {
        std::vector<std::string> out;
        for (const auto& r : a.model.slots[0].study->structure_sets[0].rois) {
            const auto p = r.point();
            out.push_back(fmt::format("{} {} {}", r.name, r.interpreted_type, p ? fmt::format("{}", (*p)[0]) : "-"));
        }
        return out;
    };
    const auto before = points();
    a.model.slots[0].cursor = {1.0, 1.0, 1.0};
    EXPECT_FALSE(tree::move_point_to_crosshair(a, 0, 2));
    EXPECT_EQ(a.model.notice, "'First' is locked. Unlock it in the RT structures list to change it.");
    a.model.notice.reset();
    EXPECT_FALSE(tree::make_localization_point(a, 0, 2));
    EXPECT_EQ(a.model.notice, "'First' is locked. Unlock it in the RT structures list to change it.");
    a.model.notice.reset();
    a.model.slots[0].study->structure_sets.push_back(
        structure_set("Other", "1.1", "7.2", {square_roi("X", 4, 4, 8, 8, {4})}));
    a.model.item_action = ItemAction{ItemAction::Transfer{{0}, SetRef{0, 1, false}, 0, 0, false, 1}};
    h.frame();
    EXPECT_EQ(a.model.notice, "'First' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(points(), before);
    // Nor a point of interest: the new structure is refused there.
    EXPECT_FALSE(tree::poi_at_centre(a, 0, 0));
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].rois.size(), 3u);
    // Colour stays editable in memory.
    h.frame();
    EXPECT_TRUE(a.frame.item_rects.contains("tree A 0 0 set 0"));

    // The label carries the lock; the menu offers "🔓 Unlock", which lifts it.
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 set 0"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu 🔓 Unlock"));
    click_on(h, a.frame.item_rects.at("menu 🔓 Unlock"));
    EXPECT_FALSE(a.model.slots[0].study->structure_sets[0].approved);
}

TEST_F(SetActionsTest, TemplatesSavedAppliedAndRefused) {
    h.start();
    ViewerApp& a = h.app();
    box_study(a);
    h.frame();
    h.frame();
    // Saved through the menu: a JSON document python reads back.
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 set 0"));
    rest_on(h, a.frame.item_rects.at("menu 🏷 Template"));
    click_on(h, a.frame.item_rects.at("menu 🏷 Template"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu Save this set as a template"));
    click_on(h, a.frame.item_rects.at("menu Save this set as a template"));
    const fs::path file = templates::path_of("First");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(a.model.notice,
              fmt::format("Saved 'First' as a template of 3 structure(s), in {}.", templates::dir().string()));
    const auto r = qrv::testing::run_command(fmt::format(
        "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); print('|'.join(r['name'] for r in "
        "d['rois']))\" {}",
        qrv::testing::quoted(file)));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Box|Iso|M\n");

    // Applied to a set holding one of them, twice: the second adds nothing.
    a.model.slots[0].study->structure_sets.push_back(
        structure_set("Second", "1.1", "7.2", {square_roi("box", 0, 0, 4, 4, {0})}));
    const auto rev = a.model.model_revision;
    tree::apply_template(a, 0, 1, "First");
    EXPECT_EQ(a.model.notice, "'First' added 2 structure(s); 1 were already here.");
    const auto second_size = [&] { return a.model.slots[0].study->structure_sets[1].rois.size(); };
    const auto& second = a.model.slots[0].study->structure_sets[1].rois;
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1].name, "Iso");
    EXPECT_EQ(second[1].interpreted_type, "ISOCENTER");
    EXPECT_TRUE(second[1].contours.empty());
    tree::apply_template(a, 0, 1, "First");
    EXPECT_EQ(a.model.notice, "'First' added 0 structure(s); 3 were already here.");
    EXPECT_EQ(second_size(), 3u);
    EXPECT_EQ(a.model.model_revision, rev + 2);
    // Onto a new set: the first form of the message; the active set's ticks grow ticked.
    a.model.slots[0].study->structure_sets.push_back(structure_set("Third", "1.1", "7.3"));
    a.model.slots[0].set = 2;
    a.model.slots[0].roi_visible.clear();
    tree::apply_template(a, 0, 2, "First");
    EXPECT_EQ(a.model.notice, "'First' added 3 structure(s).");
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>(3, true));

    // Refusals and failures go to the status line; nothing changes.
    a.model.slots[0].study->structure_sets[1].approved = true;
    tree::apply_template(a, 0, 1, "First");
    EXPECT_EQ(a.model.status, "'Second' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(second_size(), 3u);
    tree::apply_template(a, 0, 2, "Nowhere");
    ASSERT_TRUE(a.model.status);
    EXPECT_EQ(a.model.status->rfind("Could not read the template: ", 0), 0u) << *a.model.status;
    a.model.slots[0].study->structure_sets[0].label = "   ";
    tree::save_template(a, 0, 0);
    ASSERT_TRUE(a.model.status);
    EXPECT_EQ(a.model.status->rfind("Could not save the template: ", 0), 0u) << *a.model.status;
    EXPECT_NE(a.model.status->find("a template needs a name"), std::string::npos) << *a.model.status;
}

TEST_F(SetActionsTest, LocalizeAndPointOfInterestAtTheCentre) {
    h.start();
    ViewerApp& a = h.app();
    box_study(a);
    h.frame();
    h.frame();
    // Through the row menu: the crosshair goes to the box's centre of gravity (8, 8, 6 mm).
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 roi name 0 0"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu ⌖ Localize"));
    click_on(h, a.frame.item_rects.at("menu ⌖ Localize"));
    const auto& c = a.model.slots[0].cursor;
    EXPECT_NEAR(c[0], 4.0, 0.5);
    EXPECT_NEAR(c[1], 4.0, 0.5);
    EXPECT_NEAR(c[2], 3.0, 0.5);
    // A point structure: straight onto its point.
    tree::localize(a, 0, 2);
    EXPECT_NEAR(c[0], 5.0, 1e-9);
    EXPECT_NEAR(c[1], 6.0, 1e-9);
    EXPECT_NEAR(c[2], 2.0, 1e-9);

    right_click_on(h, a.frame.item_rects.at("tree A 0 0 roi name 0 0"));
    click_on(h, a.frame.item_rects.at("menu + POI at its centre"));
    auto& rois = a.model.slots[0].study->structure_sets[0].rois;
    ASSERT_EQ(rois.size(), 4u);
    EXPECT_EQ(rois[3].name, "Box centre");
    EXPECT_EQ(rois[3].interpreted_type, "MARKER");
    const auto p = rois[3].point();
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], 8.0, 1.0);
    EXPECT_NEAR((*p)[1], 8.0, 1.0);
    EXPECT_NEAR((*p)[2], 6.0, 1e-9);
    EXPECT_EQ(rois[3].contours[0].geometric_type, "POINT");

    // "Make the localization point" on the marker: it becomes ISOCENTER, the old one MARKER.
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 roi name 0 2"));
    click_on(h, a.frame.item_rects.at("menu Make the localization point"));
    EXPECT_EQ(rois[2].interpreted_type, "ISOCENTER");
    EXPECT_EQ(rois[1].interpreted_type, "MARKER");

    // No geometry: the status says so and nothing moves.
    rtstruct::Roi none;
    none.name = "Nothing";
    none.number = 9;
    rtstruct::Contour far;  // wholly outside the volume
    far.points = {{500, 500, 500}, {510, 500, 500}, {510, 510, 500}};
    none.contours.push_back(far);
    rois.push_back(none);
    const auto before = a.model.slots[0].cursor;
    tree::localize(a, 0, rois.size() - 1);
    EXPECT_EQ(a.model.slots[0].cursor, before);
    a.model.status.reset();
    EXPECT_FALSE(tree::poi_at_centre(a, 0, rois.size() - 1));
    EXPECT_EQ(a.model.status, "That structure has no geometry to take a centre of.");
}

// "📝 Edit in the Structure editor": the structure is selected, the editor switched on, shown,
// pointed at this workspace and unfolded, and the settings written.
TEST_F(SetActionsTest, EditInTheStructureEditorOpensItOnThisWorkspace) {
    h.start();
    ViewerApp& a = h.app();
    box_study(a);
    a.model.open[1] = true;
    a.model.slots[1].study = one_series_study("2.1");  // the editor starts on B, which has a volume too
    a.features.struct_tools.ws = 1;
    a.prefs.module_switches[3] = false;
    a.open.modules_panel_open = false;
    h.frame();
    h.frame();
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 roi name 0 2"));
    click_on(h, a.frame.item_rects.at("menu 📝 Edit in the Structure editor"));
    EXPECT_EQ(a.model.slots[0].edit_roi, 2u);
    EXPECT_TRUE(a.prefs.module_switches[3]);
    EXPECT_TRUE(a.open.modules_panel_open);
    EXPECT_EQ(a.features.struct_tools.ws, 0);
    h.frame();
    EXPECT_TRUE(a.features.struct_tools.shown);  // the section is unfolded and draws its body
    EXPECT_NE(settings_text().find("module_structure_editor = on"), std::string::npos) << settings_text();
}

TEST_F(SetActionsTest, TwoTickedSegmentsWrittenThroughTheSaveDialog) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume());
    auto& st = *a.model.slots[0].study;
    const auto made = sets::new_set(editor::editing(a), 0, true);
    ASSERT_TRUE(made);
    auto& segs = st.seg_series[*made].segments;
    const auto dims = st.volume->dims;
    segs.push_back(box_segment("Box A", dims, {10, 10, 10}, {20, 20, 14}));
    segs.push_back(box_segment("Box B", dims, {22, 22, 5}, {26, 26, 8}));
    segs.push_back(box_segment("Box C", dims, {30, 30, 5}, {34, 36, 8}));
    segs[1].visible = false;  // A and C ticked
    h.frame();
    a.features.panel_sides["side"].width = 640.0f;  // the whole row of buttons in view
    h.frame();
    // The section started closed while the study had no series: open it.
    const std::string key = fmt::format("selection 0 {} seg export", *made);
    ASSERT_FALSE(a.frame.item_rects.contains(key));
    click_on(h, a.frame.item_rects.at("tree A 0 0 segs"));
    ASSERT_TRUE(a.frame.item_rects.contains(key));
    const fs::path out = tmp / "two.dcm";
    h.shell.save_answers.emplace_back(out);
    click_on(h, a.frame.item_rects.at(key));
    ASSERT_TRUE(fs::exists(out)) << a.model.status.value_or("");
    EXPECT_EQ(a.model.notice, fmt::format("✔ 2 segment(s) written to {}", out.string()));

    EXPECT_EQ(qrv::testing::dciodvfy_lines(out, "Error"), std::vector<std::string>{});
    const fs::path py = tmp / "read.py";
    ASSERT_TRUE(fsio::write_atomic(py, R"(import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
assert ds.SOPClassUID == '1.2.840.10008.5.1.4.1.1.66.4', ds.SOPClassUID
print('|'.join(s.SegmentLabel for s in ds.SegmentSequence))
)"));
    const auto r = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 {} {}", qrv::testing::quoted(py), qrv::testing::quoted(out)));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Box A|Box C\n");
}

TEST_F(SetActionsTest, SegmentAndSeriesMenusRecordThroughTheTree) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series[0].study_instance_uid = "9.1";
    st.seg_series.push_back(seg_series_on(*st.volume, "QA", ""));
    const auto dims = st.volume->dims;
    for (const char* n : {"a", "b", "c"})
        st.seg_series[0].segments.push_back(box_segment(n, dims, {2, 2, 2}, {6, 6, 4}));
    h.frame();
    h.frame();
    // The segment's menu acts on the three ticked segments.
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 seg name 0 1"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu 🗑 Remove"));
    EXPECT_EQ(a.tree_ui.tree_focus, (rename::RenameTarget{rename::Item{1, 0, 0, true}}));
    ASSERT_TRUE(a.frame.item_rects.contains("menu ∪ Combine the 3 ticked segments"));
    st.seg_series[0].segments[0].visible = false;  // a tick changed meanwhile: the menu is rebuilt
    h.frame();
    ASSERT_TRUE(a.frame.item_rects.contains("menu ∪ Combine the 2 ticked segments"));
    click_on(h, a.frame.item_rects.at("menu 🗑 Remove"));
    ASSERT_EQ(st.seg_series[0].segments.size(), 1u);
    EXPECT_EQ(st.seg_series[0].segments[0].name, "a");

    // The series' menu: connect it to the displayed series, which the "●" then marks.
    a.frame.item_rects.clear();
    h.frame();
    right_click_on(h, a.frame.item_rects.at("tree A 0 0 seg series 0"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu 🔗 Connect to image series"));
    click_on(h, a.frame.item_rects.at("menu 🔗 Connect to image series"));
    ASSERT_TRUE(a.frame.item_rects.contains("menu    CT 1.1 CT (0 sl.)"));
    click_on(h, a.frame.item_rects.at("menu    CT 1.1 CT (0 sl.)"));
    EXPECT_EQ(st.seg_series[0].referenced_series_uid, "1.1");
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// A job in the table's slot for `owners` with progress `p`, held until `release` is set, then
// ending without a value.
template <class T>
void hold(ViewerApp& a, JobSlot<T> slot, Owners owners, std::shared_ptr<progress::Progress> p,
          const std::shared_ptr<std::atomic<bool>>& release) {
    a.model.jobs.start(
        slot, owners,
        [release](progress::Progress&) -> T {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw std::runtime_error("released");
        },
        std::move(p));
}

TEST_F(SetActionsTest, TheBusyRowShowsAndCancelsTheFirstRunningJob) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series[0].study_instance_uid = "9.1";
    st.seg_series.push_back(seg_series_on(*st.volume, "QA"));
    st.seg_series[0].segments.push_back(box_segment("a", st.volume->dims, {2, 2, 2}, {6, 6, 4}));
    auto combine = std::make_shared<progress::Progress>();
    auto autoseg = std::make_shared<progress::Progress>();
    auto elsewhere = std::make_shared<progress::Progress>();
    autoseg->report("organ 3 of 9", 0.4f);
    auto release = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(tree::busy_job(a.model, a.features.windows.motion.workspace, 0));  // nothing runs
    hold(a, editor::kCombineJob, 0, combine, release);
    hold(a, auto_tools::kAutosegJob, 1, elsewhere, release);  // another workspace's

    // Only the combine job runs here.
    auto busy = tree::busy_job(a.model, a.features.windows.motion.workspace, 0);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->icon, "∪");
    hold(a, auto_tools::kAutosegJob, 0, autoseg, release);
    busy = tree::busy_job(a.model, a.features.windows.motion.workspace, 0);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->icon, "🔬");  // auto-segmentation comes first whatever the start order
    EXPECT_FALSE(tree::busy_job(a.model, a.features.windows.motion.workspace, 2));

    h.frame();
    h.frame();
    ASSERT_TRUE(a.frame.item_rects.contains("tree A 0 0 seg job bar 0"));
    const auto bar = a.frame.item_rects.at("tree A 0 0 seg job bar 0");
    EXPECT_NEAR(bar[2] - bar[0], 120.0f, 1.0f);
    click_on(h, a.frame.item_rects.at("tree A 0 0 seg job cancel 0"));
    EXPECT_TRUE(autoseg->cancelled());
    EXPECT_FALSE(combine->cancelled());

    // No job: no row.
    *release = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!a.model.jobs.entries().empty() && std::chrono::steady_clock::now() < end) h.frame();
    ASSERT_TRUE(a.model.jobs.entries().empty());
    a.frame.item_rects.clear();
    h.frame();
    EXPECT_FALSE(a.frame.item_rects.contains("tree A 0 0 seg job bar 0"));
    EXPECT_TRUE(a.frame.item_rects.contains("tree A 0 0 seg all 0"));
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST_F(SetActionsTest, ThePhantomTargetsCentre) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume());
    auto& st = *a.model.slots[0].study;
    ASSERT_LT(a.model.slots[0].set, st.structure_sets.size());
    auto& rois = st.structure_sets[a.model.slots[0].set].rois;
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < rois.size(); ++i)
        if (rois[i].name == "TARGET") target = i;
    ASSERT_TRUE(target);
    // The target sphere is centred on the patient origin: voxel (47.5, 47.5, 19.5) of the 2 mm lattice.
    const auto centre = st.volume->grid().index_of({0.0, 0.0, 0.0});
    a.model.slots[0].cursor = {5.0, 5.0, 5.0};
    tree::localize(a, 0, *target);
    const auto& c = a.model.slots[0].cursor;
    EXPECT_NEAR(c[0], centre.x, 0.5);
    EXPECT_NEAR(c[1], centre.y, 0.5);
    EXPECT_NEAR(c[2], centre.z, 0.5);

    const auto made = tree::poi_at_centre(a, 0, *target);
    ASSERT_TRUE(made);
    EXPECT_EQ(rois[*made].name, "TARGET centre");
    EXPECT_EQ(rois[*made].interpreted_type, "MARKER");
    const auto p = rois[*made].point();
    ASSERT_TRUE(p);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((*p)[static_cast<std::size_t>(k)], 0.0, 1.0);  // half a voxel
    EXPECT_TRUE(tree::make_localization_point(a, 0, *made));
    EXPECT_EQ(rois[*made].interpreted_type, "ISOCENTER");
}

}  // namespace
}  // namespace qrv::app::testing
