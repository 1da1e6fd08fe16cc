// The DRR window on the phantom: a new window's settings, the plan beams, the crosshair, the
// render job (both projectors, equal to the library's render), the texture cache, filing with the
// geometry each image was rendered with, cancel, failures and closing during a render.
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch/dispatch.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/drr_win.hpp"

namespace qrv::app::testing {
namespace {

namespace dw = drr_win;

class DrrWindowTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(a().model.slots[0].has_volume());
    }
    ViewerApp& a() { return h.app(); }
    void act(const dw::Requests& req, bool open = true) {
        dw::DrrDialog d = std::move(*a().features.drr_dialog);
        a().features.drr_dialog.reset();
        dw::carry_out(a(), std::move(d), req, open);
    }
    // Frames until the render job is gone (by wall time, for a loaded machine).
    bool finish(double seconds = 300.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (a().model.jobs[drr_win::kDrrJob]) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            h.frame();
        }
        return true;
    }
    std::size_t live_textures() const {
        std::size_t n = 0;
        for (const auto& t : h.shell.textures) n += !t.freed && t.name.starts_with("drr_");
        return n;
    }
    std::size_t made_textures() const {
        std::size_t n = 0;
        for (const auto& t : h.shell.textures) n += t.name.starts_with("drr_");
        return n;
    }
};

TEST_F(DrrWindowTest, NewWindowBeamsAndCrosshair) {
    MenuRequests req;
    req.drr = true;
    a().handle_menu_requests(req);
    ASSERT_TRUE(a().features.drr_dialog);
    const auto& d = *a().features.drr_dialog;
    const auto& p = d.params;
    EXPECT_EQ(d.workspace, 0);
    EXPECT_EQ(p.width_mm, 400.0);
    EXPECT_EQ(p.height_mm, 400.0);
    EXPECT_EQ(p.cols, 512u);
    EXPECT_EQ(p.rows, 512u);
    EXPECT_EQ(p.sad_mm, 1000.0);
    EXPECT_EQ(p.sid_mm, 1500.0);
    EXPECT_EQ(p.step_mm, 1.0);
    EXPECT_EQ(p.hu_threshold, -800.0f);
    EXPECT_EQ(p.engine, drr::Engine::Siddon);
    EXPECT_TRUE(d.run_both && d.invert && !d.show_difference);
    EXPECT_EQ(d.black, 0.0f);
    EXPECT_EQ(d.white, 1.0f);
    const auto& v = *a().model.slots[0].study->volume;
    const auto centre = v.grid().position((v.dims[0] - 1) / 2.0, (v.dims[1] - 1) / 2.0, (v.dims[2] - 1) / 2.0);
    EXPECT_NEAR((p.isocentre - centre).length(), 0.0, 1e-9);

    const auto beams = dw::beam_list(a().model, 0);
    ASSERT_EQ(beams.size(), 2u);
    EXPECT_EQ(beams[0].label, "DevovEredor · G000 (G 0.0°)");
    EXPECT_EQ(beams[1].label, "DevovEredor · G090 (G 90.0°)");
    EXPECT_TRUE(dw::beam_list(a().model, 2).empty());

    a().features.drr_dialog->params.couch_deg = 7.0;
    dw::Requests beam;
    beam.from_beam = std::pair{beams[1].plan, beams[1].beam};
    act(beam);
    EXPECT_EQ(a().features.drr_dialog->params.gantry_deg, 90.0);
    const auto& b = a().model.slots[0].study->plans[0].beams[1];
    EXPECT_EQ(a().features.drr_dialog->params.couch_deg, b.couch_angle.value_or(7.0));
    beam.from_beam = std::pair{std::size_t{5}, std::size_t{0}};  // out of range: nothing changes
    act(beam);
    EXPECT_EQ(a().features.drr_dialog->params.gantry_deg, 90.0);

    a().model.slots[0].cursor = {3.0, 4.5, 2.0};
    dw::Requests cross;
    cross.take_crosshair = true;
    act(cross);
    EXPECT_NEAR((a().features.drr_dialog->params.isocentre - v.grid().position(3.0, 4.5, 2.0)).length(), 0.0, 1e-9);

    // A second menu request resets the detector and angles and keeps the isocentre.
    const auto iso = a().features.drr_dialog->params.isocentre;
    a().features.drr_dialog->params.cols = 64;
    dw::open_drr_dialog(a());
    EXPECT_EQ(a().features.drr_dialog->params.cols, 512u);
    EXPECT_EQ(a().features.drr_dialog->params.gantry_deg, 0.0);
    EXPECT_NEAR((a().features.drr_dialog->params.isocentre - iso).length(), 0.0, 1e-12);

    // The window draws, and Close drops it.
    h.frame();
    EXPECT_TRUE(a().features.drr_dialog);
    EXPECT_TRUE(a().frame.item_rects.count("drr/▶ Render"));
    dw::Requests close;
    close.close = true;
    act(close);
    EXPECT_FALSE(a().features.drr_dialog);

    EXPECT_EQ(dw::tile_size(100.0f, 2), 80.0f);
    EXPECT_EQ(dw::tile_size(5000.0f, 1), 520.0f);
    EXPECT_EQ(dw::tile_size(600.0f, 2), 292.0f);
    EXPECT_EQ(dw::tile_size(600.0f, 0), 520.0f);
}

TEST_F(DrrWindowTest, RenderBothTexturesAndFilingWithTheRenderedGeometry) {
    dw::open_drr_dialog(a());
    ASSERT_TRUE(a().features.drr_dialog);
    const drr::DrrParams params = a().features.drr_dialog->params;
    dw::Requests render;
    render.render = true;
    act(render);
    ASSERT_TRUE(a().model.jobs[drr_win::kDrrJob]);
    // Closing during a render keeps the window.
    dw::Requests close;
    close.close = true;
    act(close);
    EXPECT_TRUE(a().features.drr_dialog);
    ASSERT_TRUE(finish());
    EXPECT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(a().features.drr_dialog);
    auto& d = *a().features.drr_dialog;
    ASSERT_EQ(d.results.size(), 2u);
    EXPECT_EQ(d.results[0].image.engine, drr::Engine::Siddon);
    EXPECT_EQ(d.results[1].image.engine, drr::Engine::RayCast);
    // Both images equal the library's render on the same volume and parameters, bit for bit.
    for (const auto& r : d.results) {
        drr::DrrParams p = params;
        p.engine = r.image.engine;
        EXPECT_EQ(r.params.engine, p.engine);
        progress::ProgressSink none;
        const auto direct = drr::render(*a().model.slots[0].study->volume, p, none);
        ASSERT_TRUE(direct);
        ASSERT_EQ(direct->pixels.size(), r.image.pixels.size());
        EXPECT_EQ(std::memcmp(direct->pixels.data(), r.image.pixels.data(), direct->pixels.size() * sizeof(float)), 0);
    }
    ASSERT_TRUE(d.comparison);
    EXPECT_GT(d.comparison->pearson, 0.99f);

    // Textures: made once, kept over repaints, rebuilt when the display state changes.
    h.frame();
    EXPECT_EQ(live_textures(), 2u);
    const auto made = made_textures();
    h.frame();
    h.frame();
    EXPECT_EQ(made_textures(), made);
    a().features.drr_dialog->black = 0.25f;
    h.frame();
    EXPECT_EQ(made_textures(), made + 2);
    EXPECT_EQ(live_textures(), 2u);
    // With invert the phantom's centre is darker than the air in a corner.
    {
        const auto& t = h.shell.textures.back();
        const auto w = static_cast<std::size_t>(t.width), hgt = static_cast<std::size_t>(t.height);
        const auto centre = t.rgba[4 * (hgt / 2 * w + w / 2)];
        const auto corner = t.rgba[4 * 2];
        EXPECT_LT(centre, corner);
    }
    a().features.drr_dialog->show_difference = true;
    h.frame();
    EXPECT_EQ(live_textures(), 1u);
    EXPECT_EQ(h.shell.textures.back().name, "drr_diff");

    // Filing after the gantry moved: the images carry the geometry they were rendered with.
    a().features.drr_dialog->params.gantry_deg = 45.0;
    const auto before = a().model.slots[0].study->planar_images.size();
    const auto rev = a().model.model_revision;
    dw::Requests add;
    add.add = true;
    act(add);
    ASSERT_TRUE(a().model.notice);
    EXPECT_EQ(*a().model.notice, "✔ 2 radiograph(s) added to workspace A - see Planar images in the tree");
    EXPECT_GT(a().model.model_revision, rev);
    act(add);
    const auto& planar = a().model.slots[0].study->planar_images;
    ASSERT_EQ(planar.size(), before + 4);
    EXPECT_EQ(planar[before].label, "DRR Siddon · G 0° C 0°");
    EXPECT_EQ(planar[before + 1].label, "DRR Ray-cast · G 0° C 0°");
    EXPECT_EQ(planar[before + 2].label, "DRR Siddon · G 0° C 0° #2");
    EXPECT_EQ(planar[before + 3].label, "DRR Ray-cast · G 0° C 0° #2");
    bool geometry_row = false;
    for (const auto& [k, val] : planar[before].details)
        if (k == "Geometry") {
            geometry_row = true;
            EXPECT_NE(val.find("gantry 0.0°"), std::string::npos) << val;
        }
    EXPECT_TRUE(geometry_row);
    act(add);
    EXPECT_EQ(a().model.slots[0].study->planar_images[before + 4].label, "DRR Siddon · G 0° C 0° #3");

    // Dropping the window gives its textures back.
    act(close);
    EXPECT_FALSE(a().features.drr_dialog);
    EXPECT_EQ(live_textures(), 0u);
}

TEST_F(DrrWindowTest, CancelFailuresAndTheDifferenceOfEqualImages) {
    dw::open_drr_dialog(a());
    auto& d = *a().features.drr_dialog;
    d.params.cols = d.params.rows = 32;
    d.run_both = false;
    dw::Requests render;
    render.render = true;
    act(render);
    ASSERT_TRUE(finish());
    ASSERT_EQ(a().features.drr_dialog->results.size(), 1u);
    EXPECT_FALSE(a().features.drr_dialog->comparison);
    const auto first = a().features.drr_dialog->results[0].image.pixels;

    // Cancel: the earlier images stay and nothing is reported.
    a().features.drr_dialog->params.cols = a().features.drr_dialog->params.rows = 2048;
    act(render);
    ASSERT_TRUE(a().model.jobs[drr_win::kDrrJob]);
    dw::Requests cancel;
    cancel.cancel = true;
    act(cancel);
    ASSERT_TRUE(finish());
    EXPECT_FALSE(a().model.status);
    ASSERT_EQ(a().features.drr_dialog->results.size(), 1u);
    EXPECT_EQ(a().features.drr_dialog->results[0].image.pixels, first);

    // A zero SAD fails with the library's reason; the earlier images stay.
    a().features.drr_dialog->params.cols = a().features.drr_dialog->params.rows = 32;
    a().features.drr_dialog->params.sad_mm = 0.0;
    act(render);
    ASSERT_TRUE(finish());
    ASSERT_TRUE(a().model.status);
    EXPECT_EQ(*a().model.status, "DRR failed: source-to-axis and source-to-imager distances must be positive");
    EXPECT_EQ(a().features.drr_dialog->results.size(), 1u);

    // The job's progress names each projector and its turn (a cancelled job stops at the first).
    {
        drr::DrrParams small = a().features.drr_dialog->params;
        small.sad_mm = 1000.0;
        struct Case {
            bool both;
            drr::Engine engine;
            const char* text;
        };
        for (const Case c : {Case{true, drr::Engine::RayCast, "Siddon (plastimatch) - 1 of 2"},
                             Case{false, drr::Engine::RayCast, "Ray-cast (ITK) - 1 of 1"}}) {
            small.engine = c.engine;
            progress::Progress stopped;
            stopped.cancel();
            EXPECT_FALSE(dw::render_all(*a().model.slots[0].study->volume, small, c.both, stopped));
            EXPECT_EQ(stopped.get(), c.text);
        }
    }

    // Two identical images: a uniform grey 110 difference.
    const auto& img = a().features.drr_dialog->results[0].image;
    const auto diff = dw::difference_pixels(img, img);
    ASSERT_EQ(diff.size(), img.cols * img.rows * 4);
    for (std::size_t i = 0; i < diff.size(); i += 4)
        ASSERT_EQ((std::array<int, 4>{diff[i], diff[i + 1], diff[i + 2], diff[i + 3]}),
                  (std::array<int, 4>{110, 110, 110, 255}));
    // The grey window: invert reverses, black above white still spans the gap.
    const auto g = dw::grey_pixels(img, 0.0f, 1.0f, false);
    const auto gi = dw::grey_pixels(img, 0.0f, 1.0f, true);
    for (std::size_t i = 0; i < g.size(); i += 4) {
        ASSERT_GE(g[i] + gi[i], 254);  // both levels are truncated
        ASSERT_LE(g[i] + gi[i], 255);
    }

    // Filing into a workspace that is gone, and rendering from one: refusals the user can act on
    // (load the workspace), shown as "Not started", never as an error.
    a().model.status.reset();
    a().features.drr_dialog->workspace = 2;
    dw::Requests add;
    add.add = true;
    act(add);
    EXPECT_EQ(a().model.refusal.value_or(""), "workspace C is not loaded");
    a().model.refusal.reset();
    act(render);
    EXPECT_EQ(a().model.refusal.value_or(""), "Load a workspace first");
    EXPECT_EQ(a().features.drr_dialog->error.value_or(""), "Load a workspace first");
    EXPECT_FALSE(a().model.status) << a().model.status.value_or("");
    EXPECT_FALSE(a().model.jobs[drr_win::kDrrJob]);
}

}  // namespace
}  // namespace qrv::app::testing
