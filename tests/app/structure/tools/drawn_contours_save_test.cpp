// What the drawing tools file into a structure: live-wire outlines drawn with the pointer on a real
// thorax CT, written out through the Export DICOM window and read back by pydicom, are the one
// contour that was closed, and a path that crosses itself keeps its largest loop; no tool files a
// ring below a tenth of a voxel's area.
#include <cmath>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/contexts.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/views/draw_tools.hpp"
#include "app/views/plane_geometry.hpp"
#include "app/windows/export_win.hpp"
#include "qrv-ui/windows.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace ed = editor;

class DrawnContoursTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }

    // The screen point of voxel `p` in workspace A's axial pane, as drawn in the last frame.
    ImVec2 screen_of(const std::array<double, 3>& p) {
        const auto& slot = a().model.slots[0];
        const auto& vs = slot.views[0];
        for (const auto& r : a().frame.pane_rects) {
            if (r.ws != 0 || r.kind != settings::PaneKind::Axial) continue;
            const auto g = views::layout(*slot.study->volume, 0, vs.slice, vs.zoom, vs.pan, ImVec2(r.min.x, r.min.y),
                                         ImVec2(r.max.x, r.max.y));
            return g.voxel_to_screen(p);
        }
        ADD_FAILURE() << "the axial pane was not drawn";
        return {};
    }
    // A click of `button` at a voxel of the axial pane: rest, press, release, then away.
    void click(const std::array<double, 3>& p, int button = 0) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = screen_of(p);
        h.frame();
        io.MouseDown[button] = true;
        h.frame();
        io.MouseDown[button] = false;
        h.frame(0.6);  // no double click with the next one
    }
};

// The outline's corners: the structure's extreme points on slice z, pushed `out` voxels away from
// its centre, in voxel coordinates.
std::vector<std::array<double, 3>> around(const volume::Volume& v, const rtstruct::Roi& roi, std::size_t z,
                                          double out) {
    const volume::Grid grid = v.grid();
    std::vector<std::array<double, 2>> pts;
    for (const auto& c : roi.contours)
        for (const auto& p : c.points) {
            const auto ijk = grid.index_of(p);
            if (std::abs(ijk.z - static_cast<double>(z)) < 0.25) pts.push_back({ijk.x, ijk.y});
        }
    if (pts.empty()) return {};
    double cx = 0, cy = 0;
    for (const auto& p : pts) {
        cx += p[0];
        cy += p[1];
    }
    cx /= static_cast<double>(pts.size());
    cy /= static_cast<double>(pts.size());
    // Left, top, right and bottom extremes, in that (clockwise on screen) order.
    std::array<std::array<double, 2>, 4> ext{pts[0], pts[0], pts[0], pts[0]};
    for (const auto& p : pts) {
        if (p[0] < ext[0][0]) ext[0] = p;
        if (p[1] < ext[1][1]) ext[1] = p;
        if (p[0] > ext[2][0]) ext[2] = p;
        if (p[1] > ext[3][1]) ext[3] = p;
    }
    std::vector<std::array<double, 3>> corners;
    for (const auto& e : ext) {
        const double dx = e[0] - cx, dy = e[1] - cy, n = std::max(std::hypot(dx, dy), 1e-9);
        corners.push_back({e[0] + out * dx / n, e[1] + out * dy / n, static_cast<double>(z)});
    }
    return corners;
}

TEST_F(DrawnContoursTest, LiveWireClosedOnItsFirstPointSavesOneContour) {
    const fs::path ct = fs::path(qrv::testing::real_data_dir()) / "mirp-lung1";
    if (!fs::exists(ct)) GTEST_SKIP() << "the real thorax CT is absent: " << ct;
    h.start(ct);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a().model.slots[0].has_volume());
    auto& st = *a().model.slots[0].study;
    const volume::Volume& v = *st.volume;
    ASSERT_FALSE(st.structure_sets.empty());
    ed::set_seg_tool(editor::editing(a()), ed::kLiveWire);

    // Four clicks round a structure, 2 voxels outside its outline (off the image edge, so the path
    // leaves the first anchor and comes back to it the same way), then the first point again and
    // the right button. Each of these left slivers beside the outline before.
    struct Case {
        const char* around;
        std::size_t z;
        const char* name;
    };
    const std::vector<Case> cases{{"Spinal-Cord", 60, "Wire cord"}, {"Lung-Left", 40, "Wire lung"}};
    std::map<std::string, std::pair<std::size_t, double>> drawn;  // points and mm² in the viewer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rtstruct::Roi* target = nullptr;
        for (const auto& r : st.structure_sets[0].rois)
            if (r.name == c.around) target = &r;
        ASSERT_TRUE(target);
        const auto corners = around(v, *target, c.z, 2.0);
        ASSERT_EQ(corners.size(), 4u);
        a().model.slots[0].views[0].slice = c.z;
        h.frame();
        ASSERT_TRUE(ed::new_roi(ed::drawing(ed::editing(a())), 0, std::string(c.name), "ORGAN"));
        h.frame();
        for (const auto& p : corners) click(p);
        click(corners[0]);     // back on the first point
        click(corners[0], 1);  // the right button closes
        ASSERT_FALSE(a().features.struct_tools.draw_stroke);
        const rtstruct::Roi* wire = nullptr;
        for (const auto& r : st.structure_sets[0].rois)
            if (r.name == c.name) wire = &r;
        ASSERT_TRUE(wire);
        ASSERT_FALSE(wire->contours.empty());
        EXPECT_EQ(wire->contours.size(), 1u);  // and so in the saved set, below
        const auto& q = wire->contours[0].points;
        double area = 0;  // shoelace on the patient x-y plane (an axial CT)
        for (std::size_t i = 0; i < q.size(); ++i)
            area += q[i].x * q[(i + 1) % q.size()].y - q[(i + 1) % q.size()].x * q[i].y;
        drawn[c.name] = {q.size(), std::abs(area) / 2};
        EXPECT_GT(std::abs(area) / 2, 50.0);
    }

    // Written by the Export DICOM window, read back by pydicom.
    auto& ex = a().features.windows.export_;
    a().frame.scripted_menu = MenuRequests{};
    a().frame.scripted_menu->export_dicom = true;
    qrv::ui::windows_frame(h);
    ASSERT_TRUE(ex.open && ex.plan);
    for (auto& w : ex.plan->workspaces) export_win::set_all(w, true);
    const fs::path out = tmp / "out";
    ex.folder = out.string();
    export_win::export_effects(a(), {false, true});
    ASSERT_TRUE(a().model.jobs[export_win::kExportJob]) << a().model.status.value_or("");
    ASSERT_TRUE(qrv::ui::windows_until(h, [&] { return !a().model.jobs[export_win::kExportJob]; }));
    ASSERT_TRUE(ex.status) << a().model.status.value_or("");

    const fs::path py = tmp / "read.py";
    ASSERT_TRUE(fsio::write_atomic(py, R"(import os, sys, pydicom
found = 0
for root, _, files in os.walk(sys.argv[1]):
    for f in files:
        ds = pydicom.dcmread(os.path.join(root, f), stop_before_pixels=True)
        if ds.Modality != 'RTSTRUCT':
            continue
        found += 1
        names = {r.ROINumber: r.ROIName for r in ds.StructureSetROISequence}
        for item in ds.ROIContourSequence:
            name = names[item.ReferencedROINumber]
            if not name.startswith('Wire'):
                continue
            for c in item.ContourSequence:
                d = [float(x) for x in c.ContourData]
                xs, ys, zs = d[0::3], d[1::3], d[2::3]
                n = len(xs)
                a = abs(sum(xs[i] * ys[(i + 1) % n] - xs[(i + 1) % n] * ys[i] for i in range(n))) / 2
                print('%s|%.4f|%d|%.4f' % (name, zs[0], int(c.NumberOfContourPoints), a))
assert found == 1, found
)"));
    const auto r = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 {} {}", qrv::testing::quoted(py), qrv::testing::quoted(out)));
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, int> saved;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
        ASSERT_EQ(f.size(), 4u) << line;
        ++saved[f[0]];
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return f[0] == k.name; });
        ASSERT_NE(c, cases.end()) << line;
        EXPECT_NEAR(std::stod(f[1]), v.grid().position(0, 0, static_cast<double>(c->z)).z, 1e-3) << line;
        EXPECT_EQ(std::stoul(f[2]), drawn[f[0]].first) << line;
        EXPECT_NEAR(std::stod(f[3]), drawn[f[0]].second, 1e-3 * drawn[f[0]].second) << line;
    }
    for (const Case& c : cases) EXPECT_EQ(saved[c.name], 1) << c.name << " in the saved set:\n" << r.output;
}

TEST_F(DrawnContoursTest, NoToolFilesARingBelowATenthOfAVoxel) {
    h.start();
    a().model.slots[0].study = one_series_study();
    a().model.slots[0].study->volume = volume_of({32, 32, 12}, {}, {1.0, 1.0, 1.0});
    ed::set_seg_tool(editor::editing(a()), ed::kPolygon);
    // Right triangles of legs s and 1 (area s/2 voxels), each on its own slice of its own
    // structure; the largest of them is drawn beside a real outline of the same structure.
    struct Case {
        double area;
        bool filed;
    };
    const std::vector<Case> cases{{0.01, false}, {0.098, false}, {0.102, true}, {0.5, true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].area);
        const double z = static_cast<double>(i + 1);
        ASSERT_TRUE(ed::new_roi(ed::drawing(ed::editing(a())), 0, fmt::format("R{}", i), "ORGAN"));
        auto stroke = [&](std::vector<std::array<double, 2>> pts) {
            for (auto [x, y] : pts)
                views::tool_event(a(), 0, 0, static_cast<std::size_t>(z), {views::ToolEvent::Kind::Press, {x, y, z}});
            views::tool_event(a(), 0, 0, static_cast<std::size_t>(z),
                              {views::ToolEvent::Kind::RightClick, {pts[0][0], pts[0][1], z}});
        };
        stroke({{2, 2}, {12, 2}, {12, 12}, {2, 12}});
        stroke({{20, 20}, {20 + 2 * cases[i].area, 20}, {20, 21}});
        const auto& roi = a().model.slots[0].study->structure_sets[0].rois[i];
        EXPECT_EQ(roi.contours.size(), cases[i].filed ? 2u : 1u);
    }
}

TEST_F(DrawnContoursTest, LiveWirePathThatCrossesItselfKeepsItsLargestLoop) {
    h.start();
    a().model.slots[0].study = one_series_study();
    a().model.slots[0].study->volume = volume_of({32, 32, 12}, {}, {1.0, 1.0, 1.0});
    ed::set_seg_tool(editor::editing(a()), ed::kLiveWire);
    ASSERT_TRUE(ed::new_roi(ed::drawing(ed::editing(a())), 0, std::string("Wire"), "ORGAN"));
    // A bow tie whose edges (2, 2)-(26, 10) and (26, 2)-(2, 4) cross at (6.8, 3.6): a loop of
    // 76.8 voxels on the right, one of 4.8 on the left.
    a().features.struct_tools.draw_stroke =
        std::vector<std::array<double, 3>>{{2, 2, 5}, {26, 10, 5}, {26, 2, 5}, {2, 4, 5}};
    a().features.struct_tools.stroke = ed::StrokeKey{0, 5, 0};
    ed::commit_draw(ed::drawing(ed::editing(a())));
    const auto& roi = a().model.slots[0].study->structure_sets[0].rois[0];
    ASSERT_EQ(roi.contours.size(), 1u);
    const auto& q = roi.contours[0].points;
    double area = 0;
    double x_min = 1e9;
    for (std::size_t i = 0; i < q.size(); ++i) {
        area += q[i].x * q[(i + 1) % q.size()].y - q[(i + 1) % q.size()].x * q[i].y;
        x_min = std::min(x_min, q[i].x);
    }
    EXPECT_NEAR(std::abs(area) / 2, 76.8, 0.8);
    EXPECT_GT(x_min, 6.0);  // the small loop is gone
}

}  // namespace
}  // namespace qrv::app::testing
