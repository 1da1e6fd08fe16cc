// Speed of the structure editor beyond Create, on the viewer's own state in the headless harness:
// - the off-axis Rotate of a ball whose box spans 100 voxels (the ball, grid and turn of
//   bench_rigid_move) through the Edit section's action, against the bare rigid move of the same
//   stack in the same run (target: at most 1.2 × the bare move);
// - on a 512×512×300 CT with two operands of about 10⁷ voxels each: harness frames while a
//   Combine job runs against idle frames (target 1.2 ×), the frame that starts it, and its
//   landing (target 200 ms); ten derived structures made that way, then the statuses refreshed
//   after an edit of an operand and after an edit of another structure (target 5 ms).
// Prints one line per figure (median milliseconds); run it from build/release as
// bench_structedit_frames.
#include <cmath>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/structure/section/actions.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/viewer_app.hpp"
#include "base/par.hpp"
#include "contours/contours.hpp"
#include "qrv-ui/harness.hpp"
#include "support/timing.hpp"

namespace {

using namespace qrv;
namespace se = app::structedit;
using K = se::ContourAct;

std::shared_ptr<volume::Volume> water(std::array<std::size_t, 3> dims, geometry::Vec3 spacing) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = spacing;
    v->frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.7";
    v->voxels.assign(dims[0] * dims[1] * dims[2], 0);
    v->update_range();
    return v;
}

// A circle of `radius` voxels about (cx, cy) on the slices [z0, z1), as a structure.
rtstruct::Roi disc_roi(const volume::Volume& v, std::string name, std::int32_t number, double cx, double cy,
                       double radius, std::uint64_t z0, std::uint64_t z1) {
    contours::Stack s;
    for (std::uint64_t l = z0; l < z1; ++l) {
        contours::Poly ring;
        for (int k = 0; k < 256; ++k) {
            const double t = 2 * std::numbers::pi * k / 256;
            ring.points.push_back({cx + radius * std::cos(t), cy + radius * std::sin(t)});
        }
        s.region_mut(l).rings.push_back(std::move(ring));
    }
    rtstruct::Roi roi;
    roi.name = std::move(name);
    roi.number = number;
    roi.interpreted_type = "ORGAN";
    roi.color = {200, 120, 40};
    s.apply_to_roi(roi, v.grid());
    return roi;
}

void select_set(app::StudySlot& slot, std::vector<rtstruct::Roi> rois, std::string uid) {
    rtstruct::StructureSet set;
    set.label = "Plan";
    set.sop_instance_uid = std::move(uid);
    set.rois = std::move(rois);
    slot.roi_visible.assign(set.rois.size(), true);
    slot.study->structure_sets.push_back(std::move(set));
    slot.set = 0;
    slot.edit_roi = 0;
}

// Frames until the combine job has landed; the frame times while it ran and the landing frame's.
std::pair<std::vector<double>, double> frames_until_landed(ui::Harness& h) {
    std::vector<double> during;
    double landing = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const bool running = h.app().model.jobs[qrv::app::editor::kCombineJob].has_value();
        const double ms = bench::ms_of([&] { h.frame(); });
        if (!running) break;
        if (!h.app().model.jobs[qrv::app::editor::kCombineJob]) {
            landing = ms;
            break;
        }
        during.push_back(ms);
    }
    return {during, landing};
}

}  // namespace

int main() {
    ui::Harness h;
    h.start();
    auto& app = h.app();

    // ---- off-axis Rotate of the ball ----
    {
        const std::array<std::size_t, 3> dims{200, 200, 200};
        const geometry::Vec3 spacing{0.9, 0.9, 1.5};
        auto vol = water(dims, spacing);
        auto& slot = app.model.slots[1];
        slot.study.emplace();
        slot.study->volume = vol;
        contours::Stack ball;
        const double r = 49.5;
        for (std::uint64_t l = 50; l < 150; ++l) {
            const double dz = double(l) - 99.5;
            const double rr = std::sqrt(std::max(r * r - dz * dz, 0.25));
            contours::Poly ring;
            for (int k = 0; k < 256; ++k) {
                const double t = 2 * std::numbers::pi * k / 256;
                ring.points.push_back({99.5 + rr * std::cos(t), 99.5 + rr * std::sin(t)});
            }
            ball.region_mut(l).rings.push_back(std::move(ring));
        }
        rtstruct::Roi roi;
        roi.name = "Ball";
        roi.number = 1;
        ball.apply_to_roi(roi, vol->grid());
        select_set(slot, {roi}, "1.2.3.1");
        const double deg = 180.0 / std::numbers::pi;
        app.features.struct_tools.rotate_deg = {float(0.35 * deg), float(-0.2 * deg), float(0.6 * deg)};
        std::vector<double> ours, bare;
        for (int rep = 0; rep < 3; ++rep) {
            slot.study->structure_sets[0].rois[0] = roi;
            app.features.struct_tools.edit_stack.reset();
            ours.push_back(
                bench::ms_of([&] { se::apply_contour_act(app::editor::editing(app), 1, K{K::Rotate, false, {}}); }));
            const auto c = ball.centroid3();
            const auto move =
                contours::Rigid::euler_about({c.x * spacing.x, c.y * spacing.y, c.z * spacing.z}, {0.35, -0.2, 0.6});
            bare.push_back(bench::ms_of([&] {
                if (!ball.rigid_moved(dims, spacing, move)) std::fputs("rigid move failed\n", stderr);
            }));
        }
        const double o = bench::median(ours), b = bench::median(bare);
        fmt::print(
            "off-axis Rotate of the ball (Edit action): {:.1f} ms; bare rigid move: {:.1f} ms; {:.2f}x "
            "(target <= 1.2x)\n",
            o, b, o / b);
        slot.study.reset();
    }

    // ---- combine frames, landing and derived statuses on a 512×512×300 CT ----
    auto vol = water({512, 512, 300}, {0.9765625, 0.9765625, 2.5});
    auto& slot = app.model.slots[0];
    slot.study.emplace();
    slot.study->volume = vol;
    // Two discs of radius 103 voxels on all 300 slices: about 10⁷ voxels each.
    select_set(slot,
               {disc_roi(*vol, "Body", 1, 256, 256, 103, 0, 300), disc_roi(*vol, "Lung", 2, 300, 256, 103, 0, 300),
                disc_roi(*vol, "Spot", 3, 100, 100, 5, 100, 110)},
               "1.2.3.2");
    app.features.struct_tools.ws = 0;
    for (int i = 0; i < 20; ++i) h.frame();
    std::vector<double> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(bench::ms_of([&] { h.frame(); }));

    std::vector<double> during, landings, starts;
    for (int i = 0; i < 10; ++i) {
        auto& d = se::combine_state(app::editor::editing(app), 0);
        d.rows.clear();
        d.rows.push_back({structops::Margin::uniform(i % 2 == 0 ? 0.0 : 3.0), app::ItemRef{0, 0, 0}, false});
        d.rows.push_back({structops::Margin{}, app::ItemRef{0, 1, 0}, false});
        d.op = i % 3 == 0 ? structops::BoolOp::Union : structops::BoolOp::Subtract;
        d.as_structure = true;
        d.keep_recipe = true;
        d.name = fmt::format("Derived {}", i + 1);
        starts.push_back(bench::ms_of([&] { se::start_combine(app::editor::editing(app)); }));
        if (!app.model.jobs[qrv::app::editor::kCombineJob]) {
            fmt::print("the combination did not start: {}\n", app.model.status.value_or("?"));
            return 1;
        }
        auto [f, land] = frames_until_landed(h);
        during.insert(during.end(), f.begin(), f.end());
        landings.push_back(land);
    }
    const auto& rois = slot.study->structure_sets[0].rois;
    fmt::print("structures now: {} (last '{}')\n", rois.size(), rois.back().name);
    const double idle_ms = bench::median(idle), during_ms = bench::median(during);
    fmt::print("idle frame: {:.2f} ms; frame during a combine job: {:.2f} ms ({} frames); {:.2f}x (target <= 1.2x)\n",
               idle_ms, during_ms, during.size(), during_ms / idle_ms);
    fmt::print("frame that starts the combination (operands rasterised): {:.1f} ms\n", bench::median(starts));
    fmt::print("combine landing frame: median {:.1f} ms, worst {:.1f} ms (target <= 200 ms)\n", bench::median(landings),
               *std::max_element(landings.begin(), landings.end()));

    // Statuses of the ten derived structures after an edit: of an operand, then of another structure.
    se::refresh_derived(app::editor::editing(app), 0);
    auto& tools = app.features.struct_tools;
    std::vector<double> after_operand, after_other;
    for (int rep = 0; rep < 5; ++rep) {
        slot.edit_roi = 1;
        tools.shift_mm = {rep % 2 == 0 ? 1.0f : -1.0f, 0.0f, 0.0f};
        se::apply_contour_act(app::editor::editing(app), 0, K{K::Move, false, {}});
        after_operand.push_back(bench::ms_of([&] { se::refresh_derived(app::editor::editing(app), 0); }));
        slot.edit_roi = 2;
        se::apply_contour_act(app::editor::editing(app), 0, K{K::Move, false, {}});
        after_other.push_back(bench::ms_of([&] { se::refresh_derived(app::editor::editing(app), 0); }));
    }
    std::size_t needs = 0;
    for (std::size_t r = 0; r < rois.size(); ++r)
        if (const auto s = se::derived_status(app::editor::editing(app), 0, r);
            s && *s == se::DerivedStatus::NeedsUpdate)
            ++needs;
    fmt::print(
        "derived statuses after an operand's edit: {:.3f} ms; after another structure's edit: {:.3f} ms "
        "(target <= 5 ms; {} of 10 need an update)\n",
        bench::median(after_operand), bench::median(after_other), needs);
    return 0;
}
