// The data tree's planar images and registration objects: windows opened by the ticks, the
// matrix rows and their frames of reference, and installing a matrix read from a file between
// the phantom (A) and a copy moved by (12, −9, 0) mm (B).
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/reg/external.hpp"
#include "app/reg/field_sample.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/tree_objects_fixture.hpp"
#include "app/tree/object_sections.hpp"
#include "app/views/cursor.hpp"
#include "base/fsio.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

// Fixture for the tests that need two loaded workspaces. It adds one helper to ViewerTest, and the
// tests that load other studies use the same fixture without calling that helper.
class TreeRegTest : public ViewerTest {
protected:
    // Leaves the phantom in workspace 0 (A), its shifted copy in workspace 1 (B) and A's
    // registration section unfolded. Each load is settled before the next step, because the rows
    // clicked and read afterwards come from the loaded studies. It returns void, as the ASSERT
    // macros require.
    void load_pair() {
        h.start();
        ViewerApp& a = h.app();
        a.model.open[1] = true;
        a.start_load(0, phantom_dir());
        ASSERT_TRUE(h.settle());
        a.start_load(1, shifted_phantom_dir());
        ASSERT_TRUE(h.settle());
        h.frame();
        click(h, "tree A regobj");
    }
};

geometry::Vec3 patient_of(const volume::Volume& v, const std::array<double, 3>& p) {
    return v.origin + v.row_dir * (p[0] * v.spacing.x) + v.col_dir * (p[1] * v.spacing.y) +
           v.normal * (p[2] * v.spacing.z);
}

// The reverse of patient_of: the offset from the origin is projected on each axis and divided by
// the spacing. This holds only while the three directions are unit length and perpendicular.
// Nothing is rounded or clamped, so with 2 mm spacing a point 5 mm along row_dir gives 2.5, and a
// point outside the volume gives an index out of range.
std::array<double, 3> voxel_of(const volume::Volume& v, const geometry::Vec3& q) {
    const auto d = q - v.origin;
    return {d.dot(v.row_dir) / v.spacing.x, d.dot(v.col_dir) / v.spacing.y, d.dot(v.normal) / v.spacing.z};
}

// The headless planar windows open over the tree: put them to the right of it.
void windows_aside(ViewerApp& a) {
    // ImGui takes the window's identity from the part starting at "###", so the visible title is
    // not needed here. Setting a position by name affects only a window ImGui already knows, hence
    // the calls come after the click that opens one. All windows land on the same spot, which is
    // enough to uncover the tree.
    for (const auto& w : a.features.planar_windows)
        ImGui::SetWindowPos(fmt::format("###tool_window/planar_{}_{}", w.workspace, w.image).c_str(),
                            ImVec2(900.0f, 60.0f));
}

TEST(TreeRegTexts, UidsTagsLinesAndTips) {
    // The last ten characters are kept and the ellipsis is put in front even when nothing was cut:
    // ten characters stay whole, and of eleven the leading "A" goes.
    EXPECT_EQ(tree::short_uid("1234567890"), "…1234567890");
    EXPECT_EQ(tree::short_uid("A1234567890"), "…1234567890");
    EXPECT_EQ(tree::short_uid("1.2"), "…1.2");
    // Each pair is a workspace index and its frame of reference, so index 0 is tagged A and index
    // 2 is tagged C. "1.8" belongs to both 2 and 3, and the earlier entry wins.
    const std::vector<std::pair<int, std::string>> frames{{0, "1.9"}, {2, "1.8"}, {3, "1.8"}};
    EXPECT_EQ(tree::workspace_tag(frames, "1.9"), " (= A)");
    EXPECT_EQ(tree::workspace_tag(frames, "1.8"), " (= C)") << "the first in open order";
    EXPECT_EQ(tree::workspace_tag(frames, "1.7"), "");

    extras::RegMatrixItem id;
    id.matrix_type = "RIGID";
    id.identity = true;
    EXPECT_EQ(tree::matrix_item_lines(id, 1, "1.9", frames), (std::vector<std::string>{"· item 1: identity (RIGID)"}));
    extras::RegMatrixItem t;
    t.matrix_type = "RIGID";
    t.identity = false;
    t.frame_of_reference_uid = "1.2.3.4.5.6.7.8";
    // Row-major, so the translation sits at indexes 3, 7 and 11: 12, -9 and 0. The lines below
    // print three rows and leave out the constant fourth one.
    t.matrix = {1, 0, 0, 12, 0, 1, 0, -9, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(tree::matrix_item_lines(t, 2, "1.9", frames),
              (std::vector<std::string>{"· item 2: RIGID", "  [  1.000   0.000   0.000    12.00]",
                                        "  [  0.000   1.000   0.000    -9.00]", "  [  0.000   0.000   1.000     0.00]",
                                        "  maps FoR ….4.5.6.7.8 ▶ …1.9 (= A)"}));
    // The second argument of matrix_to_rigid asks for the inverse. For a pure translation that
    // just changes the signs, so (12, -9, 0) becomes (-12, 9, 0) in the next check.
    EXPECT_EQ(tree::rigid_line(extras::matrix_to_rigid(t.matrix, false), false),
              "  t = (12.0, -9.0, 0.0) mm  r = (0.00, 0.00, 0.00)°");
    EXPECT_EQ(tree::rigid_line(extras::matrix_to_rigid(t.matrix, true), true),
              "  t = (-12.0, 9.0, 0.0) mm  r = (0.00, 0.00, 0.00)°  (inverted)");
    // The first two rows, (1, 0.2, 0) and (0, 1, 0), have a dot product of 0.2 instead of 0, so no
    // rotation can reproduce this matrix.
    const std::array<double, 16> shear{1, 0.2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(tree::rigid_line(extras::matrix_to_rigid(shear, false), false),
              "  (matrix is not a pure rigid transform - cannot apply)");

    // The first argument is the workspace whose frame matches the grid's, the second the workspace
    // that would be fixed. Equal values mean the file's own direction, different ones the inverse,
    // and nullopt means that neither workspace matches.
    EXPECT_EQ(tree::grid_button_tip(1, 1),
              "The grid's own frame of reference matches this workspace - this is the direction the file means");
    EXPECT_EQ(tree::grid_button_tip(2, 1),
              "The grid's frame of reference matches the *other* workspace; applying it this way round inverts what "
              "the file says");
    EXPECT_EQ(tree::grid_button_tip(std::nullopt, 0),
              "Neither loaded workspace matches the grid's frame of reference - check that this is the right pair");
}

TEST(ExternalTransform, SampledFieldWithAndWithoutTheRigidPart) {
    const auto vol = volume_of({8, 8, 8});
    auto field = std::make_shared<registration::dvf::VectorField>();
    field->dims = {8, 8, 8};
    field->spacing = {2.0, 2.0, 2.0};
    // One vector for each node, 8 × 8 × 8 = 512, all pointing 1 mm along x. A uniform field makes
    // the expected result the same wherever it is sampled.
    field->displacements.assign(512, geometry::Vec3{1.0, 0.0, 0.0});
    const auto shift = registration::RigidTransform::make({0, 0, 0, 5.0, 0, 0}, {});
    const auto warped = registration::Transform3::of_rigid(
        shift, registration::Warp(std::shared_ptr<const registration::dvf::VectorField>(field)));
    const auto rigid = registration::Transform3::of_rigid(shift, registration::Warp(registration::RigidOnly{}));
    registration::Mat4 m;
    // Element 3 is the x translation in row-major order, so this matrix moves points by the same 5
    // mm as the rigid shift above.
    m.m[3] = 5.0;
    const auto matrix = registration::Transform3::of_matrix(m);
    struct Case {
        const char* what;
        const registration::Transform3* t;
        bool deform_only;
        double x;
    };
    // The shift gives 5 and the warp 1, so the whole is 6 and the deformation alone is 1. Asking
    // for the deformation alone has an effect only when there is a warp; the last two cases fall
    // back to the whole transform and give 5.
    const Case cases[] = {{"whole: rigid plus warp", &warped, false, 6.0},
                          {"deformation alone", &warped, true, 1.0},
                          {"no deformation: whole", &rigid, true, 5.0},
                          {"a given matrix: whole", &matrix, true, 5.0}};
    for (const Case& c : cases) {
        // The sampling step of 4.0 reduces eight voxels along each axis to four nodes. Since the
        // displacements are uniform and along x, the longest one equals the x component of the
        // first.
        const auto f = reg::sample_field(*vol, *c.t, nullptr, c.deform_only, 4.0);
        EXPECT_EQ(f.dims, (std::array<std::size_t, 3>{4, 4, 4})) << c.what;
        ASSERT_FALSE(f.displacements.empty());
        EXPECT_NEAR(f.displacements.front().x, c.x, 1e-9) << c.what;
        EXPECT_NEAR(f.max_length, c.x, 1e-9) << c.what;
    }
}

TEST_F(TreeRegTest, ApplyingTheFilesMatrixMapsAOntoB) {
    load_pair();
    ViewerApp& a = h.app();
    // Item numbers in the keys count from 1, so item 2 is matrices[1] in the study. Item 1 is the
    // identity and gets no rigid line.
    const std::string item = "tree A reg 0 item 2";
    EXPECT_EQ(text_of("tree A regobj"), "Spatial registrations (1)");
    EXPECT_EQ(text_of("tree A reg 0 item 1 line 0"), "· item 1: identity (RIGID)");
    EXPECT_FALSE(drawn("tree A reg 0 item 1 rigid"));
    const std::string a_frame = a.model.slots[0].study->volume->frame_of_reference_uid;
    const std::string maps = text_of(item + " line 4");
    EXPECT_TRUE(maps.ends_with(fmt::format("▶ {} (= A)", tree::short_uid(a_frame)))) << maps;
    // The number that ends the key is the fixed workspace: "apply B 0" keeps A fixed and moves B,
    // and "apply B 1" does the opposite.
    EXPECT_EQ(text_of(item + " apply B 0"), "Apply as B ▶ A");
    EXPECT_EQ(text_of(item + " apply B 1"), "Apply as A ▶ B");
    EXPECT_EQ(tip_of(h, item + " apply B 0"),
              "Use this matrix as the transform mapping A (fixed) coordinates into B (moving)");
    EXPECT_EQ(tip_of(h, item + " invert"), tree::kInvertTip);

    // The target centres: (0, 0, 0) in A, (12, −9, 0) in B. With Sync on, B's cursor follows A's.
    a.display.sync_workspaces = true;
    const auto& va = *a.model.slots[0].study->volume;
    const auto& vb = *a.model.slots[1].study->volume;
    // A's cursor is set before the matrix is applied, so that installing the registration is what
    // has to bring B's cursor to the matching point.
    views::set_cursor(a, 0, voxel_of(va, {0, 0, 0}), views::kNoView);
    a.display.sync_workspaces = true;
    const auto rev = a.model.reg_revision;
    click(h, item + " apply B 0");
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.registration->fixed_slot, 0);
    EXPECT_EQ(a.model.registration->moving_slot, 1);
    EXPECT_GT(a.model.reg_revision, rev);
    EXPECT_EQ(a.display.reg_view_mode, 1);
    EXPECT_TRUE(a.prefs.module_switches[0]);
    ASSERT_TRUE(a.model.registration->field);
    // The transform maps fixed coordinates to moving ones, so A's origin must land on B's target
    // centre.
    const geometry::Vec3 m = a.model.registration->transform->map({0, 0, 0});
    EXPECT_NEAR(m.x, 12.0, 1e-6);
    EXPECT_NEAR(m.y, -9.0, 1e-6);
    EXPECT_NEAR(m.z, 0.0, 1e-6);
    // The cursor is stored as a voxel index of B, so it is converted to millimetres before it is
    // compared with the shift.
    const geometry::Vec3 cb = patient_of(vb, a.model.slots[1].cursor);
    EXPECT_NEAR(cb.x, 12.0, 1e-6);
    EXPECT_NEAR(cb.y, -9.0, 1e-6);
    EXPECT_NEAR(cb.z, 0.0, 1e-6);

    // Invert flips the text and the direction: the other button now maps B back onto A.
    click(h, item + " invert");
    EXPECT_TRUE(a.display.reg_object_invert);
    EXPECT_EQ(text_of(item + " rigid"), "  t = (-12.0, 9.0, 0.0) mm  r = (0.00, 0.00, 0.00)°  (inverted)");
    click(h, item + " apply B 1");
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.registration->fixed_slot, 1);
    EXPECT_EQ(a.model.registration->moving_slot, 0);
    // With the inverse translation (-12, 9, 0) and B fixed, the point (12, -9, 0) returns to the
    // origin.
    const geometry::Vec3 back = a.model.registration->transform->map({12, -9, 0});
    EXPECT_NEAR(back.x, 0.0, 1e-6);
    EXPECT_NEAR(back.y, 0.0, 1e-6);
    click(h, item + " invert");
    EXPECT_FALSE(a.display.reg_object_invert);

    // A shear: one line instead of the decomposition, and no actions.
    a.model.slots[0].study->registrations[0].matrices[1].matrix = {1, 0.2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    h.frame();
    EXPECT_EQ(text_of(item + " rigid"), "  (matrix is not a pure rigid transform - cannot apply)");
    EXPECT_FALSE(drawn(item + " invert"));
    EXPECT_FALSE(drawn(item + " apply B 0"));
}

TEST_F(TreeRegTest, GridButtonsAndRefusals) {
    load_pair();
    ViewerApp& a = h.app();
    // A deformation grid whose own frame is B's: only the button with B fixed says it is the file's direction.
    auto& reg = a.model.slots[0].study->registrations[0];
    // An identity field sampled coarsely over A's grid. Its values do not matter here, since the
    // checks look only at the button texts, the tips and which workspace ends up fixed.
    reg.deformation = registration::dvf::sample(a.model.slots[0].study->volume->grid(),
                                                registration::Transform3::identity(), nullptr, 40.0);
    reg.source_frame_of_reference_uid = a.model.slots[1].study->volume->frame_of_reference_uid;
    h.frame();
    EXPECT_TRUE(text_of("tree A reg 0 grid").starts_with("· deformation grid: "));
    EXPECT_EQ(text_of("tree A reg 0 grid apply B 0"), "Apply grid as B ▶ A");
    EXPECT_EQ(tip_of(h, "tree A reg 0 grid apply B 0"), tree::grid_button_tip(1, 0));
    EXPECT_EQ(tip_of(h, "tree A reg 0 grid apply B 1"), tree::grid_button_tip(1, 1));
    reg.source_frame_of_reference_uid = "9.9.9";
    h.frame();
    EXPECT_EQ(tip_of(h, "tree A reg 0 grid apply B 1"), tree::grid_button_tip(std::nullopt, 1));
    // A grid that matches neither workspace can still be applied: the tip warns, but the button
    // installs the registration.
    click(h, "tree A reg 0 grid apply B 1");
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.registration->fixed_slot, 1);
    EXPECT_EQ(a.model.registration->moving_slot, 0);

    // B emptied: the installation refuses with a word and keeps what was installed.
    const auto before = a.model.registration->transform;
    a.clear_slot(1);
    h.frame();
    EXPECT_FALSE(drawn("tree A reg 0 item 2 apply B 0")) << "no button for an empty workspace";
    a.model.status.reset();
    // Called directly because the buttons disappear once B is empty, so a click can no longer
    // reach this refusal.
    const auto done = reg::apply_external_transform_between(a, registration::Transform3::identity(),
                                                            registration::RegMethod::ElastixRigid, 0, 1);
    EXPECT_FALSE(done);
    EXPECT_EQ(a.model.refusal, "A transform from a file pairs two loaded workspaces; load them both.");
    // Row menu: rename opens on the label; remove takes the registration away.
    right_click(h, "tree A reg 0");
    click(h, "menu ✏ Rename");
    ASSERT_TRUE(a.tree_ui.rename);
    // reg refers to the element inside registrations, so it has to be read before the menu's
    // Remove erases that element.
    EXPECT_EQ(a.tree_ui.rename->text, reg.label);
    a.tree_ui.rename.reset();
    right_click(h, "tree A reg 0");
    click(h, "menu 🗑 Remove");
    EXPECT_TRUE(a.model.slots[0].study->registrations.empty());
    EXPECT_FALSE(drawn("tree A regobj"));
}

TEST_F(TreeRegTest, PlanarTicksOpenOneWindowEach) {
    h.start();
    ViewerApp& a = h.app();
    a.model.open[1] = true;
    a.start_load(0, phantom_dir());
    ASSERT_TRUE(h.settle());
    // The same phantom is loaded into both workspaces, so image indexes repeat and a window can be
    // told apart only by workspace and image together.
    a.start_load(1, phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    // A study with a volume: closed at first.
    EXPECT_EQ(text_of("tree A planar"), "Planar images (2)");
    EXPECT_FALSE(drawn("tree A planar tick 0"));
    click(h, "tree A planar");
    EXPECT_EQ(text_of("tree A planar modality 0"), "[DX]");
    EXPECT_EQ(tip_of(h, "tree A planar tick 0"), tree::kPlanarTip);

    // Image 1 first (an open planar window sits over part of the tree).
    click(h, "tree A planar tick 1");
    ASSERT_EQ(a.features.planar_windows.size(), 1u);
    windows_aside(a);
    h.frame();
    const std::string label1 = a.model.slots[0].study->planar_images[1].label;
    // Tick image 0: one window for it, at the image's window. Untick: the window is hidden, not
    // dropped, and a tick shows it again with the window/level it had.
    auto windows_of = [&](int ws, std::size_t image) {
        return std::count_if(a.features.planar_windows.begin(), a.features.planar_windows.end(),
                             [&](const PlanarWindow& w) { return w.workspace == ws && w.image == image && w.open; });
    };
    auto window_of = [&](int ws, std::size_t image) -> PlanarWindow& {
        for (auto& w : a.features.planar_windows)
            if (w.workspace == ws && w.image == image) return w;
        throw std::runtime_error("no planar window");
    };
    click(h, "tree A planar tick 0");
    ASSERT_EQ(windows_of(0, 0), 1);
    windows_aside(a);
    h.frame();
    const auto& img = a.model.slots[0].study->planar_images[0];
    EXPECT_EQ(window_of(0, 0).center, img.window_center);
    EXPECT_EQ(window_of(0, 0).width, img.window_width);
    ASSERT_TRUE(window_of(0, 0).texture);
    // Both values differ from the image's own, so a window that fell back to the defaults when
    // shown again would fail the later checks.
    const float centre = img.window_center + 123.0f, width = img.window_width * 0.5f + 7.0f;
    window_of(0, 0).center = centre;
    window_of(0, 0).width = width;
    h.frame();
    EXPECT_EQ(window_of(0, 0).built_center, centre) << "the texture follows the edited window";
    click(h, "tree A planar tick 0");
    h.frame();
    EXPECT_EQ(windows_of(0, 0), 0);
    EXPECT_FALSE(window_of(0, 0).texture) << "a hidden window holds no texture";
    click(h, "tree A planar tick 0");
    h.frame();
    ASSERT_EQ(windows_of(0, 0), 1);
    // Unlike windows_of, this count ignores the open flag, so a hidden duplicate would be noticed
    // too.
    EXPECT_EQ(std::count_if(a.features.planar_windows.begin(), a.features.planar_windows.end(),
                            [](const PlanarWindow& w) { return w.workspace == 0 && w.image == 0; }),
              1)
        << "the same window, not a second one";
    EXPECT_EQ(window_of(0, 0).center, centre);
    EXPECT_EQ(window_of(0, 0).width, width);
    EXPECT_TRUE(window_of(0, 0).texture);
    windows_aside(a);
    h.frame();
    // Image 0 of B as well: a window of its own.
    click(h, "tree B planar");
    click(h, "tree B planar tick 0");
    EXPECT_EQ(windows_of(1, 0), 1);
    EXPECT_EQ(windows_of(0, 0), 1);

    // Image 0 removed: image 1's window now shows the same image as image 0.
    a.model.object_removal = ObjectRemoval{0, 0, ObjectRemoval::Kind::Planar};
    h.frame();
    h.frame();
    std::size_t of_a = 0;
    // Image 0's window must be gone and image 1's must have moved down to index 0, leaving one
    // window for A. B's window for its own image 0 is not counted.
    for (const auto& w : a.features.planar_windows)
        if (w.workspace == 0) {
            ++of_a;
            EXPECT_EQ(w.image, 0u);
        }
    EXPECT_EQ(of_a, 1u);
    EXPECT_EQ(a.model.slots[0].study->planar_images[0].label, label1);
    EXPECT_EQ(text_of("tree A planar tick 0"), label1);
    EXPECT_EQ(text_of("tree A planar"), "Planar images (1)");
}

TEST_F(TreeRegTest, PlanarOnlyStudyOpensTheSection) {
    const fs::path dir = tmp / "dx";
    fs::create_directories(dir);
    // The folder holds only this planar image, so the study has no volume and the section starts
    // open, unlike in the test above.
    fs::copy_file(phantom_dir() / "DX_synth.dcm", dir / "DX_synth.dcm");
    h.start(dir);
    ASSERT_TRUE(h.settle());
    h.frame();
    EXPECT_TRUE(drawn("tree A planar tick 0")) << "open at first without an image volume";
}

TEST_F(TreeRegTest, HarnessCommandsPrintTheSections) {
    const fs::path script = tmp / "objects.ui";
    ASSERT_TRUE(fsio::write_atomic(script, fmt::format(R"(start {}
settle
frame 2
click tree A regobj
tip tree A reg 0
right-click tree A reg 0
click menu 🗑 Remove
frame
objects A
)",
                                                       phantom_dir().string())));
    // Runs the harness as a separate process; the quotes keep paths with spaces in one piece.
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // Only "tip" and "objects" print a line in this script, so the tip comes first and the object
    // listing second. Every line must be JSON, since parse throws otherwise.
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0]["tip"], tree::kRegRowTip);
    const auto& j = lines[1];
    EXPECT_FALSE(j["items"].contains("regobj")) << "the only registration was removed";
    EXPECT_EQ(j["items"]["dose 0 0"]["text"], "Dose (1)");
    EXPECT_EQ(j["dose_display"], 3);
    EXPECT_EQ(j["levels"].size(), 8u);
    EXPECT_TRUE(j["registration"].is_null());
}

}  // namespace
}  // namespace qrv::app::testing
