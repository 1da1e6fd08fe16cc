// Speed of the drawing tools on a synthetic 512×512×300 CT (0.7 mm voxels) with a structure on
// every slice and a segment of 10⁷ voxels, measured on the viewer's own state without a window:
// the axial brush step with the outline redrawn, the sagittal step and its release, Paint steps
// (flat and 3D), undo after 100 strokes, the Grow drag step against the bare `set_level`, and the
// mask readout. The peer of the same run is the slice views' bare work for one axial frame (the
// slice extracted and grey-mapped). Prints one line per figure (median milliseconds).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/draw_tools.hpp"
#include "base/par.hpp"
#include "masks/dicomseg.hpp"
#include "render/render.hpp"

namespace {

using namespace qrv;
namespace ed = app::editor;
using Clock = std::chrono::steady_clock;
using Kind = app::views::ToolEvent::Kind;

double ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::shared_ptr<volume::Volume> ct() {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {512, 512, 300};
    v->spacing = {0.7, 0.7, 0.7};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.resize(512ull * 512 * 300, -1000);
    par::for_each_index(300, [&](std::size_t z) {
        for (std::size_t y = 0; y < 512; ++y)
            for (std::size_t x = 0; x < 512; ++x) {
                const double px = (double(x) - 256) * 0.7, py = (double(y) - 256) * 0.7;
                int16_t hu = -1000;
                if ((px / 165) * (px / 165) + (py / 120) * (py / 120) <= 1.0) hu = 40;
                if (std::hypot(px - 40, py) < 35) hu = 60;
                if (std::hypot(px, py + 70) < 15) hu = 700;
                v->voxels[(z * 512 + y) * 512 + x] = hu;
            }
    });
    return v;
}

// A circle of radius r mm round the volume's centre on every slice.
rtstruct::Roi body_roi(const volume::Volume& v, double r) {
    rtstruct::Roi roi;
    roi.name = "Target";
    roi.number = 1;
    roi.color = {255, 89, 94};
    for (std::size_t z = 0; z < v.dims[2]; ++z) {
        rtstruct::Contour c;
        for (int k = 0; k < 64; ++k) {
            const double t = 2 * M_PI * k / 64;
            c.points.push_back({256 * 0.7 + r * std::cos(t), 256 * 0.7 + r * std::sin(t), double(z) * 0.7});
        }
        roi.contours.push_back(std::move(c));
    }
    return roi;
}

void event(app::ViewerApp& a, int plane, Kind k, std::array<double, 3> p, float y = 0.0f) {
    const auto slice = static_cast<std::size_t>(p[ed::axis_of_plane(plane)]);
    app::views::tool_event(a, 0, plane, slice, app::views::ToolEvent{k, p, y, false, false});
}

}  // namespace

int main() {
    auto vol = ct();
    app::ViewerApp a;
    auto& slot = a.model.slots[0];
    slot.study.emplace();
    slot.study->volume = vol;
    loader::SeriesInfo info;
    info.series_instance_uid = "1.1";
    slot.study->series.push_back(info);
    rtstruct::StructureSet set;
    set.label = "Plan";
    set.sop_instance_uid = "1.5";
    set.rois.push_back(body_roi(*vol, 60.0));
    slot.study->structure_sets.push_back(std::move(set));
    slot.edit_roi = 0;
    slot.roi_visible = {true};
    a.features.struct_tools.brush_radius = 10.0f;
    a.features.struct_tools.draw_mode = 1;

    // Peer: the bare axial frame work of a slice view.
    std::vector<int16_t> buf;
    std::vector<render::Rgba> px(512 * 512);
    std::vector<double> peer;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        vol->extract_slice(0, 150, buf);
        par::rows(px, 512, [&](std::size_t r, std::span<render::Rgba> row) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                const auto g =
                    static_cast<std::uint8_t>(std::clamp((buf[r * 512 + c] + 160.0f) * 255.0f / 400.0f, 0.0f, 255.0f));
                row[c] = render::Rgba{g, g, g, 255};
            }
        });
        peer.push_back(ms(t));
    }
    std::printf("peer_bare_axial_frame_work %.3f\n", median(peer));

    // Axial brush steps, each followed by the outline of the edited slice (what the view redraws).
    ed::set_seg_tool(app::editor::editing(a), ed::kBrush);
    std::vector<double> axial;
    event(a, 0, Kind::Press, {300, 256, 150});
    for (int i = 1; i <= 40; ++i) {
        const auto t = Clock::now();
        event(a, 0, Kind::Drag, {300.0 + i, 256.0 + (i % 5), 150});
        auto g = render::roi_on_plane(*vol, slot.study->structure_sets[0].rois[0], 0, 150);
        axial.push_back(ms(t));
        if (g.polygons.empty()) std::fputs("no outline\n", stderr);
    }
    event(a, 0, Kind::Release, {340, 256, 150});
    std::printf("axial_brush_step_with_outline %.3f (target 8)\n", median(axial));

    // Sagittal steps accumulate; the release writes the structure back.
    std::vector<double> sag;
    const auto t_press = Clock::now();
    event(a, 1, Kind::Press, {256, 330, 150});
    const double press = ms(t_press);
    for (int i = 1; i <= 40; ++i) {
        const auto t = Clock::now();
        event(a, 1, Kind::Drag, {256, 330.0 + i * 0.5, 150.0 + i});
        sag.push_back(ms(t));
    }
    auto t_rel = Clock::now();
    event(a, 1, Kind::Release, {256, 350, 190});
    const double release = ms(t_rel);
    std::printf("sagittal_brush_press %.3f\n", press);
    std::printf("sagittal_brush_step %.3f (target 4)\n", median(sag));
    std::printf("sagittal_brush_release %.3f (target 50)\n", release);

    // A 10⁷-voxel segment, then Paint steps of 10 mm, flat and 3D.
    ed::create_seg(app::editor::editing(a), 0);
    auto* seg = ed::selected_segment(app::editor::editing(a), 0);
    {
        std::vector<std::uint8_t> mask(vol->voxels.size(), 0);
        std::size_t n = 0;
        for (std::size_t i = 0; i < mask.size() && n < 10'000'000; i += 2, ++n) mask[i] = 1;
        seg->replace_mask(std::move(mask));
    }
    std::printf("segment_voxels %zu\n", seg->voxel_count());
    ed::set_seg_tool(app::editor::editing(a), ed::kPaint);
    for (bool three_d : {false, true}) {
        a.features.struct_tools.brush_3d = three_d;
        std::vector<double> steps;
        event(a, 0, Kind::Press, {200, 200, 100});
        for (int i = 1; i <= 40; ++i) {
            const auto t = Clock::now();
            event(a, 0, Kind::Drag, {200.0 + i, 200.0, 100});
            steps.push_back(ms(t));
        }
        event(a, 0, Kind::Release, {240, 200, 100});
        std::printf("paint_step_10mm_%s %.3f (target 4)\n", three_d ? "3d" : "flat", median(steps));
    }

    // 100 strokes of each kind, then undo: 32 contour undos and 64 mask undos, each timed.
    ed::set_seg_tool(app::editor::editing(a), ed::kBrush);
    for (int s = 0; s < 100; ++s) {
        event(a, 0, Kind::Press, {300, 200.0 + s, 150});
        event(a, 0, Kind::Drag, {305, 200.0 + s, 150});
        event(a, 0, Kind::Release, {305, 200.0 + s, 150});
    }
    ed::set_seg_tool(app::editor::editing(a), ed::kPaint);
    for (int s = 0; s < 100; ++s) {
        event(a, 0, Kind::Press, {100, 100.0 + s, 50});
        event(a, 0, Kind::Drag, {110, 100.0 + s, 50});
        event(a, 0, Kind::Release, {110, 100.0 + s, 50});
    }
    double worst_roi = 0.0, worst_mask = 0.0;
    for (int i = 0; i < 32; ++i) {
        const auto t = Clock::now();
        ed::undo_roi_edit(app::editor::drawing(app::editor::editing(a)), 0);
        worst_roi = std::max(worst_roi, ms(t));
    }
    for (int i = 0; i < 64; ++i) {
        const auto t = Clock::now();
        ed::selected_segment(app::editor::editing(a), 0)->undo_last();
        worst_mask = std::max(worst_mask, ms(t));
    }
    std::printf("contour_undo_worst_of_32 %.3f (target 16)\n", worst_roi);
    std::printf("mask_undo_worst_of_64 %.3f (target 16)\n", worst_mask);

    // Grow: a drag step (set_level + preview) against the bare set_level on the same levels.
    ed::set_seg_tool(app::editor::editing(a), ed::kGrow);
    std::vector<double> tool_steps, bare_steps;
    event(a, 0, Kind::Press, {313, 256, 150}, 500.0f);
    for (int i = 1; i <= 30; ++i) {
        const auto t = Clock::now();
        event(a, 0, Kind::Drag, {313, 256, 150}, 500.0f - 2.0f * static_cast<float>(i));
        tool_steps.push_back(ms(t));
    }
    segmentation::GrowState bare;
    if (!bare.seed(*vol, {313, 256, 150})) std::fputs("seed failed\n", stderr);
    for (int i = 1; i <= 30; ++i) {
        const float level = std::exp(0.015f * 2.0f * static_cast<float>(i));
        const auto t = Clock::now();
        if (!bare.set_level(*vol, level)) std::fputs("set_level failed\n", stderr);
        bare_steps.push_back(ms(t));
    }
    std::printf("grow_drag_step %.3f bare_set_level %.3f added %.3f (target 2)\n", median(tool_steps),
                median(bare_steps), median(tool_steps) - median(bare_steps));
    std::printf("grow_voxels %zu\n", a.features.struct_tools.stroke_voxels.size());
    event(a, 0, Kind::Release, {313, 256, 150}, 440.0f);

    // The readout of an unchanged 10⁷-voxel mask, every frame.
    std::vector<double> readout;
    ed::mask_readout(app::editor::editing(a), 0);
    for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        const auto r = ed::mask_readout(app::editor::editing(a), 0);
        readout.push_back(ms(t));
        if (!r) std::fputs("no readout\n", stderr);
    }
    std::printf("mask_readout_unchanged %.4f (target 1)\n", median(readout));
    return 0;
}
