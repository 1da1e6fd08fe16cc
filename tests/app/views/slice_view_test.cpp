// The slice view's geometry (mappings, fit, orientation letters) and its grey texture cache.
#include <random>

#include <gtest/gtest.h>

#include "app/support/gui_context.hpp"
#include "app/views/slice_view.hpp"
#include "qrv-ui/harness.hpp"

namespace qrv::app::views {
namespace {

std::shared_ptr<volume::Volume> make_volume(std::array<std::size_t, 3> dims, Vec3 spacing, int16_t base = 0) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = spacing;
    v->voxels.resize(dims[0] * dims[1] * dims[2]);
    for (std::size_t n = 0; n < v->voxels.size(); ++n)
        v->voxels[n] = static_cast<int16_t>(base + static_cast<int>(n % 97) * 10);
    v->update_range();
    return v;
}

TEST(SliceViewGeometry, VoxelToScreenInvertsScreenToVoxelOnEveryPlane) {
    const auto v = make_volume({7, 5, 4}, {0.7, 1.3, 2.5});
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pt(-3.0, 9.0);
    std::uniform_real_distribution<float> px(0.0f, 900.0f);
    const std::pair<float, std::array<float, 2>> views[] = {
        {0.0f, {0.0f, 0.0f}}, {3.5f, {-4.0f, 11.0f}}, {40.0f, {2.0f, -1.5f}}};
    for (int plane = 0; plane < 3; ++plane) {
        for (const auto& [zoom, pan] : views) {
            const PlaneGeometry g = layout(*v, plane, 2, zoom, pan, ImVec2(20.0f, 30.0f), ImVec2(620.0f, 430.0f));
            for (int n = 0; n < 200; ++n) {
                // Voxel positions on the displayed slice go to the screen and back.
                std::array<double, 3> ijk{pt(rng), pt(rng), pt(rng)};
                ijk[plane == 0 ? 2 : plane == 1 ? 0 : 1] = 2.0;
                const auto back = g.screen_to_voxel(g.voxel_to_screen(ijk));
                for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], ijk[a], 1e-3) << plane << " " << zoom;
                // Screen points go to voxels and back.
                const ImVec2 s(px(rng), px(rng));
                const ImVec2 s2 = g.voxel_to_screen(g.screen_to_voxel(s));
                EXPECT_NEAR(s2.x, s.x, 1e-3);
                EXPECT_NEAR(s2.y, s.y, 1e-3);
            }
        }
    }
}

TEST(SliceViewGeometry, FreshViewFitsCentredWithTrueAspectAndTopRowIsTheLastSlice) {
    const auto v = make_volume({100, 80, 30}, {1.0, 1.0, 3.0});
    const ImVec2 lo(0.0f, 0.0f);
    const ImVec2 hi(400.0f, 300.0f);
    // Coronal: 100 mm across, 90 mm down; the limiting ratio is 300 / 90.
    const PlaneGeometry g = layout(*v, 2, 40, 0.0f, {0.0f, 0.0f}, lo, hi);
    EXPECT_NEAR(g.scale, 0.97 * 300.0 / 90.0, 1e-9);
    EXPECT_NEAR(g.image_max.y - g.image_min.y, 0.97f * 300.0f, 1e-3);
    EXPECT_NEAR((g.image_max.x - g.image_min.x) / (g.image_max.y - g.image_min.y), 100.0 / 90.0, 1e-4);
    EXPECT_NEAR(0.5f * (g.image_min.x + g.image_max.x), 200.0f, 1e-3);
    EXPECT_NEAR(0.5f * (g.image_min.y + g.image_max.y), 150.0f, 1e-3);
    for (int plane : {1, 2}) {
        const PlaneGeometry p = layout(*v, plane, 3, 0.0f, {0.0f, 0.0f}, lo, hi);
        const float step = static_cast<float>(p.scale * p.mm[1]);
        const auto top = p.screen_to_voxel(ImVec2(0.5f * (p.image_min.x + p.image_max.x), p.image_min.y + 0.5f * step));
        EXPECT_NEAR(top[2], 29.0, 1e-3) << plane;
        const auto bottom = p.screen_to_voxel(ImVec2(p.image_min.x + 1.0f, p.image_max.y - 0.5f * step));
        EXPECT_NEAR(bottom[2], 0.0, 1e-3) << plane;
    }
    // Zoom in points per mm and pan in mm move the image centre by scale × pan.
    const PlaneGeometry z = layout(*v, 0, 0, 2.0f, {10.0f, -5.0f}, lo, hi);
    EXPECT_NEAR(0.5f * (z.image_min.x + z.image_max.x), 220.0f, 1e-3);
    EXPECT_NEAR(0.5f * (z.image_min.y + z.image_max.y), 140.0f, 1e-3);
    EXPECT_NEAR(z.image_max.x - z.image_min.x, 200.0f, 1e-3);
    // A degenerate pane still gives a usable scale.
    EXPECT_GE(layout(*v, 0, 0, 0.0f, {0.0f, 0.0f}, lo, lo).scale, 0.01);
}

TEST(SliceViewGeometry, OrientationLettersFollowTheDirectionCosines) {
    auto v = make_volume({4, 4, 4}, {1.0, 1.0, 1.0});
    auto reversed = make_volume({4, 4, 4}, {1.0, 1.0, 1.0});
    reversed->row_dir = {-1.0, 0.0, 0.0};
    auto oblique = make_volume({4, 4, 4}, {1.0, 1.0, 1.0});
    oblique->row_dir = {0.6, -0.6, 0.0};  // a tie favours x
    struct Case {
        const volume::Volume* v;
        int plane;
        const char* letters;  // left, right, top, bottom
    } cases[] = {
        {v.get(), 0, "RLAP"},        {v.get(), 1, "APSI"},        {v.get(), 2, "RLSI"},
        {reversed.get(), 0, "LRAP"}, {reversed.get(), 1, "APSI"}, {reversed.get(), 2, "LRSI"},
        {oblique.get(), 0, "RLAP"},
    };
    for (const auto& c : cases) {
        const auto l = orientation_letters(*c.v, c.plane);
        EXPECT_EQ(std::string(l.begin(), l.end()), c.letters) << c.plane;
    }
    EXPECT_EQ(direction_letter({0.1, -0.2, 0.9}), 'S');
    EXPECT_EQ(direction_letter({0.0, -0.5, -0.5}), 'A');
}

TEST(SliceViewTexture, RebuiltOnlyWhenVolumeSliceOrWindowChangeAndUpdatedInPlace) {
    ui::HeadlessShell shell;
    ViewState view{.plane = 0};
    std::shared_ptr<const volume::Volume> a = make_volume({6, 5, 4}, {1.0, 1.0, 1.0});
    view.slice = 2;
    EXPECT_TRUE(refresh_image(shell, view, 1, 0, a, {40.0f, 400.0f}));
    ASSERT_EQ(shell.textures.size(), 1u);
    EXPECT_EQ(shell.textures[0].name, "img1_0");
    EXPECT_EQ(shell.textures[0].width, 6);
    EXPECT_EQ(shell.textures[0].height, 5);
    EXPECT_FALSE(refresh_image(shell, view, 1, 0, a, {40.0f, 400.0f}));
    EXPECT_EQ(shell.textures[0].updates, 0);
    EXPECT_TRUE(refresh_image(shell, view, 1, 0, a, {40.0f, 300.0f}));
    EXPECT_EQ(shell.textures[0].updates, 1);
    view.slice = 3;
    EXPECT_TRUE(refresh_image(shell, view, 1, 0, a, {40.0f, 300.0f}));
    EXPECT_EQ(shell.textures[0].updates, 2);

    // Another volume of the same size at the same slice (a phase switch) shows its own pixels.
    std::shared_ptr<const volume::Volume> b = make_volume({6, 5, 4}, {1.0, 1.0, 1.0}, 500);
    EXPECT_TRUE(refresh_image(shell, view, 1, 0, b, {40.0f, 300.0f}));
    EXPECT_EQ(shell.textures.size(), 1u);
    EXPECT_EQ(shell.textures[0].updates, 3);
    EXPECT_EQ(shell.textures[0].rgba[0], 255);  // 500 HU is white under 40/300

    // Width 0 acts as 1: −0.5 around the centre is black, +0.5 white.
    auto c = make_volume({2, 1, 1}, {1.0, 1.0, 1.0});
    c->voxels[0] = 10;
    c->voxels[1] = 11;
    ViewState cv{.plane = 0};
    refresh_image(shell, cv, 0, 0, c, {10.5f, 0.0f});
    ASSERT_EQ(shell.textures.size(), 2u);
    EXPECT_EQ(shell.textures[1].rgba[0], 0);
    EXPECT_EQ(shell.textures[1].rgba[4], 255);
    EXPECT_EQ(shell.textures[1].rgba[7], 255);

    // A sagittal view of a volume with other dimensions gets a texture of the new size.
    ViewState sv{.plane = 1};
    sv.plane = 1;
    refresh_image(shell, sv, 0, 1, a, {40.0f, 400.0f});
    EXPECT_EQ(shell.textures.back().width, 5);
    EXPECT_EQ(shell.textures.back().height, 4);
}

// The sagittal-ordered copy is asked for only once a view has shown enough distinct sagittal
// planes of one volume: planes shown again, another view's planes or a window change do not count
// toward it, and a volume only looked at keeps none.
TEST(SliceViewTexture, SagittalCopyStartsOnlyAfterEnoughDistinctPlanesOfOneVolume) {
    using State = volume::SagittalCopy::State;
    ui::HeadlessShell shell;
    std::shared_ptr<const volume::Volume> v = make_volume({24, 6, 5}, {1.0, 1.0, 1.0});
    std::shared_ptr<const volume::Volume> other = make_volume({24, 6, 5}, {1.0, 1.0, 1.0});
    ViewState sv{.plane = 1};
    ViewState second{.plane = 1};
    const std::size_t n = volume::SagittalScrolls::kPlanes;
    // Back and forth over two planes, with window changes, in one view; more planes in another view
    // of another volume.
    for (int turn = 0; turn < 10; ++turn) {
        sv.slice = static_cast<std::size_t>(turn % 2);
        refresh_image(shell, sv, 0, 3, v, {40.0f, 400.0f + static_cast<float>(turn)});
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        second.slice = 10 + i;
        refresh_image(shell, second, 1, 3, other, {40.0f, 400.0f});
    }
    EXPECT_EQ(v->sagittal.state(), State::None);
    EXPECT_EQ(other->sagittal.state(), State::None);
    // The first view scrolls on: its n-th distinct plane asks for the copy.
    for (std::size_t i = 2; i < n; ++i) {
        EXPECT_EQ(v->sagittal.state(), State::None) << i;
        sv.slice = i;
        refresh_image(shell, sv, 0, 3, v, {40.0f, 400.0f});
    }
    EXPECT_NE(v->sagittal.state(), State::None);
    EXPECT_TRUE(volume::build_sagittal_copy(*v));  // waits for the background build
    EXPECT_EQ(other->sagittal.state(), State::None);
}

// A copy that no view has made a sagittal image from for the idle time is given back by the next
// frame's call, and an idle viewer is asked to draw one then; a view resting on one image does not
// keep it, a sagittal image of the same volume in another view does, and scrolling on asks for a
// copy again.
TEST(SliceViewTexture, SagittalCopyIsGivenBackWhenIdleAndBuiltAgainOnScrolling) {
    using State = volume::SagittalCopy::State;
    const double idle = volume::SagittalUse::kIdleSeconds;
    const std::size_t n = volume::SagittalScrolls::kPlanes;
    ui::HeadlessShell shell;
    std::shared_ptr<const volume::Volume> v = make_volume({4 * n, 6, 5}, {1.0, 1.0, 1.0});
    const std::size_t bytes = v->voxels.size() * sizeof(int16_t);
    ViewState a{.plane = 1};
    ViewState b{.plane = 1};
    auto scroll = [&](std::size_t from) {
        for (std::size_t i = from; i < from + n; ++i) {
            a.slice = i;
            ASSERT_TRUE(refresh_image(shell, a, 2, 1, v, {40.0f, 400.0f}));
        }
        ASSERT_TRUE(volume::build_sagittal_copy(*v));  // waits for the background build
    };
    auto frame_at = [&](double t) {
        shell.clock = t;
        shell.repaint.reset();
        return release_idle_sagittal_copies(shell);
    };
    const double t0 = 5000.0;
    shell.clock = t0;
    scroll(0);
    EXPECT_EQ(frame_at(t0 + idle - 1.0), 0u);
    EXPECT_EQ(v->sagittal.state(), State::Ready);
    ASSERT_TRUE(shell.repaint.has_value());
    EXPECT_NEAR(*shell.repaint, 1.0, 1e-9);
    EXPECT_FALSE(refresh_image(shell, a, 2, 1, v, {40.0f, 400.0f}));  // the same image: no use
    EXPECT_EQ(frame_at(t0 + idle), bytes);
    EXPECT_EQ(v->sagittal.state(), State::None);
    EXPECT_EQ(v->sagittal.bytes(), 0u);

    const double t1 = t0 + idle;
    shell.clock = t1;
    scroll(n);
    EXPECT_EQ(v->sagittal.state(), State::Ready);
    shell.clock = t1 + idle - 1.0;
    b.slice = 3;
    ASSERT_TRUE(refresh_image(shell, b, 3, 1, v, {40.0f, 400.0f}));
    EXPECT_EQ(frame_at(t1 + idle), 0u);
    EXPECT_EQ(v->sagittal.state(), State::Ready);
    ASSERT_TRUE(shell.repaint.has_value());
    EXPECT_NEAR(*shell.repaint, idle - 1.0, 1e-9);
    EXPECT_EQ(frame_at(t1 + 2 * idle - 1.0), bytes);
    EXPECT_EQ(v->sagittal.state(), State::None);
    EXPECT_FALSE(shell.repaint.has_value());  // nothing held: no frame asked for
}

// The pane's black fill around the image, against an oracle on a grid of points: every point of the
// pane lies in exactly one of the image (clipped to the pane) and the fill's rectangles, for images
// inside the pane, across its edges, larger than it, outside it and empty.
TEST(SliceViewFill, CoversThePaneOutsideTheImageOnceAndNothingUnderIt) {
    const ImVec2 lo(20.0f, 30.0f), hi(620.0f, 430.0f);
    auto in = [](ImVec2 p, ImVec2 a, ImVec2 b) { return p.x >= a.x && p.x < b.x && p.y >= a.y && p.y < b.y; };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-300.0f, 1000.0f);
    std::vector<std::pair<ImVec2, ImVec2>> images = {
        {{120.5f, 60.25f}, {520.5f, 400.75f}},  // inside, at fractional points
        {{20.0f, 30.0f}, {620.0f, 430.0f}},     // exactly the pane
        {{-100.0f, 100.0f}, {300.0f, 900.0f}},  // across the left and bottom edges
        {{-50.0f, -50.0f}, {900.0f, 900.0f}},   // larger than the pane
        {{700.0f, 30.0f}, {800.0f, 430.0f}},    // outside
        {{200.0f, 200.0f}, {200.0f, 300.0f}},   // empty
    };
    for (int n = 0; n < 200; ++n) {
        const float x0 = coord(rng), x1 = coord(rng), y0 = coord(rng), y1 = coord(rng);
        images.push_back({{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}});
    }
    for (const auto& [a, b] : images) {
        const auto rects = fill_around(lo, hi, a, b);
        EXPECT_LE(rects.size(), 4u);
        for (float y = lo.y + 0.125f; y < hi.y; y += 3.75f)
            for (float x = lo.x + 0.125f; x < hi.x; x += 3.75f) {
                const ImVec2 p(x, y);
                int covered = in(p, a, b) ? 1 : 0;
                for (const auto& [r0, r1] : rects) covered += in(p, r0, r1) ? 1 : 0;
                ASSERT_EQ(covered, 1) << "point " << x << "," << y << " image " << a.x << "," << a.y << " - " << b.x
                                      << "," << b.y;
            }
        for (const auto& [r0, r1] : rects) {
            EXPECT_GE(r0.x, lo.x);
            EXPECT_GE(r0.y, lo.y);
            EXPECT_LE(r1.x, hi.x);
            EXPECT_LE(r1.y, hi.y);
        }
    }
}

TEST(SliceViewText, EmptyWorkspaceSummaryListsTheNonEmptyCollections) {
    loader::LoadedStudy st;
    EXPECT_EQ(contents_summary(st), "");
    st.structure_sets.resize(1);
    st.doses.resize(1);
    EXPECT_EQ(contents_summary(st), "1 structure set · 1 dose grid");
    st.planar_images.resize(2);
    st.seg_series.resize(1);
    EXPECT_EQ(contents_summary(st), "2 images · 1 structure set · 1 segmentation series · 1 dose grid");
}

// A pane's title over the image: the plate is drawn first and holds every glyph with a margin, on
// both anchors the views use (top left for the title, top right for the slice number).
TEST(SliceViewText, TitlesSitOnAPlateThatHoldsThem) {
    testing::Gui gui;
    const ImU32 white = IM_COL32(255, 255, 255, 255);
    for (const float anchor_x : {0.0f, 1.0f}) {
        gui.frame([&] {
            plated_text(ImGui::GetWindowDrawList(), 14.0f, ImVec2(400.0f, 200.0f), ImVec2(anchor_x, 0.0f), white,
                        "Sagittal · B");
        });
        const ImDrawData* data = ImGui::GetDrawData();
        ASSERT_NE(data, nullptr);
        ImVec2 plate_lo(1e9f, 1e9f), plate_hi(-1e9f, -1e9f), text_lo(1e9f, 1e9f), text_hi(-1e9f, -1e9f);
        int first_plate = -1, first_text = -1;
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* dl = data->CmdLists[l];
            for (int i = 0; i < dl->VtxBuffer.Size; ++i) {
                const ImDrawVert& v = dl->VtxBuffer[i];
                const bool plate = v.col == kPlateColour, text = v.col == white;
                if (!plate && !text) continue;
                ImVec2& lo = plate ? plate_lo : text_lo;
                ImVec2& hi = plate ? plate_hi : text_hi;
                lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
                hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
                int& first = plate ? first_plate : first_text;
                if (first < 0) first = i;
            }
        }
        ASSERT_GE(first_plate, 0) << "no plate drawn";
        ASSERT_GE(first_text, 0) << "no text drawn";
        EXPECT_LT(first_plate, first_text) << "the plate is drawn under the text";
        EXPECT_LE(plate_lo.x, text_lo.x - 2.0f);
        EXPECT_LE(plate_lo.y, text_lo.y - 1.0f);
        EXPECT_GE(plate_hi.x, text_hi.x + 2.0f);
        EXPECT_GE(plate_hi.y, text_hi.y + 1.0f);
        // The anchor: the text starts at x = 400 or ends there.
        if (anchor_x == 0.0f) {
            EXPECT_GE(text_lo.x, 399.0f);
        } else {
            EXPECT_LE(text_hi.x, 401.0f);
        }
    }
}

}  // namespace
}  // namespace qrv::app::views
