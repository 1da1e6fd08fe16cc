/*
 * Checks the 3D view's building blocks without a loaded study: the contour digest, opacity text
 * and factors, structure keys, mesh merging, sphere fitting, draw-list submission and the scene
 * widget. The expected digests come from a python3 process, so that test needs python3 on the
 * path. The draw tests call submit inside an ImGui frame and then read the window's command, index
 * and vertex buffers back, comparing them with the vertices that went in. The widget test keeps
 * one window state over many frames, and each step relies on the camera the previous step left.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "app/d3/scene.hpp"
#include "app/d3/state.hpp"
#include "app/support/gui_context.hpp"

namespace qrv::app::d3 {
namespace {

// The bytes roi_hash is defined over, built independently of the hasher.
std::vector<std::uint8_t> roi_bytes(const rtstruct::Roi& roi) {
    // The contour count comes first, then for each contour its type text, an 0xff byte and 24
    // bytes per point. An ROI without contours therefore still gives eight bytes, all zero.
    std::vector<std::uint8_t> out;
    const auto le = [&](std::uint64_t v) {
        // Shifting writes the low byte first whatever the byte order of the machine, so 258
        // becomes 02 01 followed by six zeros.
        for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    le(roi.contours.size());
    for (const auto& c : roi.contours) {
        out.insert(out.end(), c.geometric_type.begin(), c.geometric_type.end());
        // 0xff occurs in neither ASCII nor UTF-8 text, so it marks where the type ends and the
        // coordinates begin.
        out.push_back(0xff);
        for (const auto& p : c.points) {
            // The exact bit pattern goes in, not a rounded or printed number: 0.0 and -0.0 give
            // different bytes.
            le(std::bit_cast<std::uint64_t>(p.x));
            le(std::bit_cast<std::uint64_t>(p.y));
            le(std::bit_cast<std::uint64_t>(p.z));
        }
    }
    return out;
}

// CPython 3.11 hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key zero. Its hash()
// is the digest as a signed 64-bit value, with −1 turned into −2.
std::string python_hashes(const std::vector<std::vector<std::uint8_t>>& inputs) {
    std::string script = "import sys\nfor h in sys.argv[1:]: print(hash(bytes.fromhex(h)))\n";
    // The script sits between single quotes in the shell command, so it must not contain a single
    // quote itself. Its newlines pass through unchanged.
    std::string cmd = "PYTHONHASHSEED=0 python3 -c '" + script + "'";
    for (const auto& b : inputs) {
        std::string hex;
        for (auto c : b) hex += fmt::format("{:02x}", c);
        // An empty input needs the explicit '' to remain an argument. Without it the shell would
        // drop it, and every later output line would move up by one.
        cmd += " " + (hex.empty() ? std::string("''") : hex);
    }
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed start gives an empty string, which the caller reports through its check that the
    // output is not empty.
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // only compile in functions returning void.
    EXPECT_EQ(rc, 0) << "python3 failed";
    return out;
}

TEST(D3Hash, RoiHashEqualsPythonsSipHash13) {
    // The four shapes are: no contours at all, one contour with several points, a second contour
    // without points, and many contours. The last one is 8 + 40 × (13 + 1 + 24) = 1,528 bytes
    // long.
    std::vector<rtstruct::Roi> rois(4);
    rois[1].contours.push_back({{{1.5, -2.25, 3.0}, {4, 5, 6}, {7, 8, 9.125}}, "CLOSED_PLANAR"});
    rois[2].contours.push_back({{{0.1, 0.2, 0.3}}, "POINT"});
    rois[2].contours.push_back({{}, "X"});
    for (int i = 0; i < 40; ++i) rois[3].contours.push_back({{{std::sin(i), std::cos(i), i * 2.5}}, "CLOSED_PLANAR"});
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const auto& r : rois) inputs.push_back(roi_bytes(r));
    // Lengths 0 to 16 exercise every tail length.
    for (std::size_t n = 1; n <= 16; ++n) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(37 * i + 11);
        inputs.push_back(b);
    }
    const std::string got = python_hashes(inputs);
    std::string want;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The first four inputs came from ROIs and go through roi_hash; the byte strings after
        // them have no ROI and are hashed directly. For the ROIs, the next check ties roi_hash to
        // the independently built bytes.
        const std::uint64_t h = i < rois.size() ? roi_hash(rois[i]) : siphash13(inputs[i]);
        EXPECT_EQ(h, siphash13(inputs[i]));
        auto s = static_cast<std::int64_t>(h);
        // CPython reserves −1 as the error return of its hash functions, so hash() never yields
        // it.
        if (s == -1) s = -2;
        want += fmt::format("{}\n", s);
    }
    ASSERT_FALSE(got.empty()) << "python3 printed nothing";
    EXPECT_EQ(got, want);
    // Name, colour and number do not enter; the contours do.
    auto renamed = rois[1];
    renamed.name = "other";
    renamed.color = {1, 2, 3};
    renamed.number = 77;
    EXPECT_EQ(roi_hash(renamed), roi_hash(rois[1]));
    // Near 1.5 adjacent doubles are about 2.2e-16 apart, so adding 1e-9 does change the stored
    // bits.
    renamed.contours[0].points[0].x += 1e-9;
    EXPECT_NE(roi_hash(renamed), roi_hash(rois[1]));
}

TEST(D3Percent, ParserTable) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Values above 100 are not clamped, repeated percent signs and outer spaces are accepted, and
    // exponents count: "1e1" is 10 percent, hence 0.1. Text after the sign, or a number that is
    // not finite, gives no value.
    const Case cases[] = {
        {"55", 0.55},          {"55 %", 0.55},          {" 55%% ", 0.55},       {"10 %", 0.10},
        {"150", 1.5},          {"%", std::nullopt},     {"", std::nullopt},     {"abc", std::nullopt},
        {"nan", std::nullopt}, {"inf %", std::nullopt}, {"-inf", std::nullopt}, {"55 % x", std::nullopt},
        {"1e1", 0.1},          {"% 5", std::nullopt}};
    for (const auto& c : cases) {
        const auto got = percent_parser(c.text);
        // This must be fatal: the comparison below dereferences the expected value, which is only
        // valid once both sides are known to agree on having one.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-12) << c.text;
        }
    }
}

TEST(D3State, FactorsKeysMergeAndFit) {
    D3Window w;
    EXPECT_EQ(w.camera.yaw, 0.7f);
    EXPECT_EQ(w.camera.pitch, -0.5f);
    w.set_roi_factor(3, 0.5f);
    // Zero is a real entry, distinct from a missing one, which reads as 1. It is the single entry
    // left when the map size is checked below.
    w.set_roi_factor(4, 0.0f);
    EXPECT_EQ(w.roi_factor(3), 0.5f);
    EXPECT_EQ(w.roi_factor(9), 1.0f);
    w.set_roi_factor(3, NAN);  // a non-finite entry changes nothing
    EXPECT_EQ(w.roi_factor(3), 0.5f);
    w.set_roi_factor(3, 1.0f);  // back to 1 removes the entry
    EXPECT_EQ(w.roi_opacity.size(), 1u);

    rtstruct::StructureSet set;
    set.sop_instance_uid = "1.2";
    set.file_name = "rs.dcm";
    set.rois.resize(3);
    // The key is rebuilt by hand with arithmetic that wraps at 64 bits. UID and file name are
    // folded in as one run of bytes, then the third argument from bit 40 up together with the ROI
    // count of 3, and last the fourth argument times the constant.
    std::uint64_t h = 1 ^ 0x9e3779b97f4a7c15ULL;
    // The bytes are read as unsigned; a signed char of 0x80 or above would be sign-extended and
    // alter the sum.
    for (unsigned char b : std::string("1.2rs.dcm")) h = h * 31 + b;
    h ^= (std::uint64_t(2) << 40) ^ 3;
    h ^= 5 * 0x9e3779b97f4a7c15ULL;
    EXPECT_EQ(structure_key(1, &set, 2, 5), h);
    EXPECT_NE(structure_key(1, &set, 2, 5), structure_key(1, &set, 1, 5));
    EXPECT_NE(structure_key(1, &set, 2, 5), structure_key(1, &set, 2, 6));
    // With no set and zeros elsewhere nothing is mixed in, so the starting constant remains.
    EXPECT_EQ(structure_key(0, nullptr, 0, 0), 0x9e3779b97f4a7c15ULL);

    // Ten ROIs, two re-meshed: the eight others stay, the new two join, most triangles first.
    std::vector<mesh3d::RoiMesh> old(10);
    for (std::size_t i = 0; i < 10; ++i) {
        old[i].roi_index = i;
        // ROI 0 has 100 triangles, ROI 1 has 95, and so on down to 55 for ROI 9.
        old[i].triangles.resize(100 - 5 * i);
    }
    std::vector<mesh3d::RoiMesh> fresh(2);
    fresh[0].roi_index = 3;
    fresh[0].triangles.resize(1000);
    fresh[1].roi_index = 7;
    fresh[1].triangles.resize(80);  // ties with ROI 4: the old one stays first
    const std::array<std::size_t, 2> pending{3, 7};
    const auto merged = merge_meshes(old, pending, fresh);
    std::vector<std::size_t> order;
    for (const auto& m : merged) order.push_back(m.roi_index);
    // ROI 3 moves from 85 triangles to 1,000 and leads. ROI 7 moves from 65 to 80, equal to ROI 4,
    // and so lands between 4 and 5. The rest keep their order.
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 0, 1, 2, 4, 7, 5, 6, 8, 9}));

    EXPECT_FALSE(fit_sphere({}));
    std::vector<mesh3d::RoiMesh> box(1);
    box[0].positions = {{-10, 0, 0}, {30, 6, 20}, {NAN, 1e9f, 0}};
    box[0].positions[2][1] = NAN;
    // Non-finite coordinates are ignored, leaving x from −10 to 30, y from 0 to 6 and z from 0 to
    // 20. The centre is the middle of that box, (10, 3, 10), and the radius is half its diagonal,
    // about 22.6.
    const auto s = fit_sphere(box);
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ((*s)[0], 10);
    EXPECT_FLOAT_EQ((*s)[1], 3);
    EXPECT_FLOAT_EQ((*s)[2], 10);
    EXPECT_NEAR((*s)[3], std::sqrt(40.0 * 40 + 6 * 6 + 20 * 20) / 2, 1e-4);
    box[0].positions = {{1, 1, 1}};
    EXPECT_FALSE(fit_sphere(box));  // one point: no extent
}

// Far-to-near painter vertices reach the draw list unshared, in chunks of at most 65,535 with
// their own vertex offsets, in order.
TEST(D3Painter, ChunksWithVertexOffsets) {
    testing::Gui gui;
    // This flag tells ImGui that the renderer honours a vertex offset per command, which is what
    // lets 16-bit indices reach more than 65,536 vertices in one list.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    std::vector<scene3d::Vertex> painter(3 * 50000);
    // Each index gets its own position, for example 1234 gives x 234 and y 1, so a swapped, lost
    // or repeated vertex shows up in the comparison.
    for (std::size_t i = 0; i < painter.size(); ++i)
        painter[i] = {float(i % 1000), float(i / 1000), 0, 0, scene3d::pack(std::uint8_t(i), 7, 9, 200)};
    std::size_t parts = 0;
    int vtx_before = 0;
    ImDrawList* list = nullptr;
    gui.frame([&] {
        // The pointer is used after the frame has ended; the window's buffers keep their contents
        // until the next frame starts.
        list = ImGui::GetWindowDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(1, 2, 3, 255));  // something before
        vtx_before = list->VtxBuffer.Size;
        parts = submit(list, painter);
    });
    // 65,535 is 3 × 21,845, so a full chunk splits no triangle. 150,000 vertices need two full
    // chunks and one of 18,930.
    EXPECT_EQ(parts, 3u);
    // Walk the commands: the chunks are those with our element counts.
    std::size_t seen = 0;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (seen >= painter.size()) break;
        // Commands that start below the recorded size belong to the rectangle or to the window
        // itself.
        if (cmd.VtxOffset < unsigned(vtx_before)) continue;
        ASSERT_LE(cmd.ElemCount, 65535u);
        for (unsigned e = 0; e < cmd.ElemCount; ++e) {
            // Indices count from the command's own vertex offset, so the offset has to be added to
            // find the vertex.
            const ImDrawIdx idx = list->IdxBuffer[int(cmd.IdxOffset + e)];
            const ImDrawVert& v = list->VtxBuffer[int(cmd.VtxOffset + idx)];
            ASSERT_EQ(v.col, painter[seen].col) << seen;
            ASSERT_EQ(v.pos.x, painter[seen].x);
            ASSERT_EQ(v.pos.y, painter[seen].y);
            ++seen;
        }
    }
    EXPECT_EQ(seen, painter.size());
}

// Without vertex offsets the list keeps one 16-bit range: only the nearest triangles that fit.
TEST(D3Painter, WithoutVertexOffsetsTheNearestFit) {
    testing::Gui gui;
    std::vector<scene3d::Vertex> painter(3 * 50000);
    // The colour is the index itself, so the last vertex added tells which end of the input was
    // kept.
    for (std::size_t i = 0; i < painter.size(); ++i) painter[i] = {float(i % 1000), 1, 0, 0, std::uint32_t(i)};
    std::size_t parts = 0;
    ImDrawList* list = nullptr;
    int added = 0;
    ImU32 last = 0;
    gui.frame([&] {
        list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        parts = submit(list, painter);
        added = list->VtxBuffer.Size - before;
        last = list->VtxBuffer.back().col;
        // At least 8,000 positions of the 16-bit range stay free for whatever the window draws
        // after the scene.
        EXPECT_LT(list->_VtxCurrentIdx, 65536u - 8000u);
    });
    EXPECT_EQ(parts, 1u);
    ASSERT_GT(added, 0);
    EXPECT_EQ(added % 3, 0);
    // The input runs from far to near, so its last vertex belongs to the nearest triangle and must
    // survive the cut.
    EXPECT_EQ(last, painter.back().col);
}

// Builds a sphere of 9 rings with 16 vertices each: 144 vertices and 8 × 16 × 2 = 256 triangles.
// The tests rely on that count. The end rings collapse to the poles, so 32 of the triangles have
// practically no area but are still counted.
mesh3d::RoiMesh ball(float r, std::size_t roi) {
    mesh3d::RoiMesh m;
    m.roi_index = roi;
    const int lon = 16, lat = 8;
    for (int i = 0; i <= lat; ++i)
        for (int j = 0; j < lon; ++j) {
            const double th = std::numbers::pi * i / lat, ph = 2 * std::numbers::pi * j / lon;
            const std::array<float, 3> n{float(std::sin(th) * std::cos(ph)), float(std::sin(th) * std::sin(ph)),
                                         float(std::cos(th))};
            m.normals.push_back(n);
            m.positions.push_back({r * n[0], r * n[1], r * n[2]});
        }
    for (int i = 0; i < lat; ++i)
        for (int j = 0; j < lon; ++j) {
            // The modulo closes the ring: in column 15 the right-hand corners c and d come from
            // column 0 again.
            const auto a = std::uint32_t(i * lon + j), b = std::uint32_t((i + 1) * lon + j),
                       c = std::uint32_t((i + 1) * lon + (j + 1) % lon), d = std::uint32_t(i * lon + (j + 1) % lon);
            m.triangles.push_back({a, b, c});
            m.triangles.push_back({a, c, d});
        }
    return m;
}

// A built frame's chunks reach the draw list with their shared vertices and indices, each chunk
// at its own vertex offset, in order; without vertex offsets only the nearest triangles that fit,
// unshared.
TEST(D3Painter, FrameChunksReachTheDrawList) {
    scene3d::Scene s;
    s.rect = {0, 0, 800, 600};
    std::vector<mesh3d::RoiMesh> balls;  // a 12 × 12 grid of 256-triangle balls: two chunks
    for (std::size_t k = 0; k < 144; ++k) {
        auto b = ball(7, k);
        for (auto& p : b.positions) {
            // Centres lie 15 apart and the radius is 7, so neighbours do not touch. The shift of
            // 82.5 centres the 12 columns on zero, from −82.5 to 82.5.
            p[0] += float(k % 12) * 15.0f - 82.5f;
            p[2] += float(k / 12) * 15.0f - 82.5f;
        }
        balls.push_back(std::move(b));
    }
    s.meshes = std::make_shared<const std::vector<mesh3d::RoiMesh>>(balls);
    s.camera.yaw = 0.3f;
    s.camera.pitch = 0.2f;
    scene3d::Frame f;
    scene3d::build(f, s);
    // The shared vertices are expanded to one entry per triangle corner, in drawing order. Chunk
    // indices count from the chunk's first vertex, so that is added back.
    std::vector<scene3d::Vertex> want;
    for (const auto& c : f.draw_chunks)
        for (std::size_t i = 0; i < c.indices; ++i)
            want.push_back(f.draw_vertices[c.first_vertex + f.draw_indices[c.first_index + i]]);
    ASSERT_GT(f.draw_chunks.size(), 1u);
    for (const bool offsets : {true, false}) {
        testing::Gui gui;
        if (offsets) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        std::size_t parts = 0;
        int vtx_before = 0, vtx_added = 0;
        ImDrawList* list = nullptr;
        gui.frame([&] {
            list = ImGui::GetWindowDrawList();
            list->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(1, 2, 3, 255));  // something before
            vtx_before = list->VtxBuffer.Size;
            parts = submit(list, f);
            vtx_added = list->VtxBuffer.Size - vtx_before;
        });
        std::vector<ImDrawVert> got;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            for (unsigned e = 0; e < cmd.ElemCount; ++e) {
                const ImDrawIdx idx = list->IdxBuffer[int(cmd.IdxOffset + e)];
                const std::size_t at = cmd.VtxOffset + idx;
                // The test is made per vertex, not per command, because without vertex offsets the
                // scene's triangles can end up in the same command as the rectangle.
                if (at < std::size_t(vtx_before)) continue;  // the rectangle before, or the window's own
                got.push_back(list->VtxBuffer[int(at)]);
            }
        }
        if (offsets) {
            EXPECT_EQ(parts, f.draw_chunks.size());
            EXPECT_EQ(std::size_t(vtx_added), f.draw_vertices.size());  // shared, not one per corner
        } else {
            EXPECT_EQ(parts, 1u);
            EXPECT_LE(list->_VtxCurrentIdx, 65535u);
            EXPECT_EQ(got.size() % 3, 0u);
            EXPECT_LT(got.size(), want.size());
        }
        ASSERT_GT(got.size(), 0u);
        // The list ends with the nearest triangles of the frame, in order.
        const std::size_t skip = want.size() - std::min(want.size(), got.size());
        ASSERT_EQ(got.size() + skip, want.size()) << offsets;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].col, want[skip + i].col) << offsets << " " << i;
            ASSERT_EQ(got[i].pos.x, want[skip + i].x);
            ASSERT_EQ(got[i].pos.y, want[skip + i].y);
        }
    }
}

// The widget: drags turn the camera, the wheel zooms even with drag disabled, a still scene is
// not rebuilt.
TEST(D3Scene, CameraInputAndCachedFrames) {
    testing::Gui gui;
    D3Window w;
    w.camera.yaw = 0;
    w.camera.pitch = 0;
    w.meshes = std::make_shared<const std::vector<mesh3d::RoiMesh>>(std::vector<mesh3d::RoiMesh>{ball(20, 0)});
    SceneInputs in;
    const ImVec2 pos(100, 100), size(400, 300);
    auto& io = ImGui::GetIO();
    // Inside the widget, which spans x 100 to 500 and y 100 to 400, so that the press and wheel
    // below reach it.
    io.MousePos = ImVec2(300, 250);
    gui.frame([&] { d3_scene(w, pos, size, in); });
    ASSERT_TRUE(w.frame.picture_key);
    EXPECT_EQ(w.frame.triangles.size(), 256u);
    // A copy, since the next frame may write the key in place.
    const auto key = *w.frame.picture_key;
    gui.frame([&] { d3_scene(w, pos, size, in); });
    EXPECT_EQ(*w.frame.picture_key, key);
    // A drag of (−70, +50) points: yaw −0.7, pitch +0.5.
    gui.press(true);
    // A frame with the button down and the mouse still lets the press register at the old
    // position, so the following move counts in full as the drag.
    gui.frame([&] { d3_scene(w, pos, size, in); });
    io.MousePos = ImVec2(230, 300);
    gui.frame([&] { d3_scene(w, pos, size, in); });
    gui.press(false);
    gui.frame([&] { d3_scene(w, pos, size, in); });
    // Both angles follow from 0.01 radians per point: −70 gives −0.7 and +50 gives 0.5.
    EXPECT_NEAR(w.camera.yaw, -0.7f, 1e-5);
    EXPECT_NEAR(w.camera.pitch, 0.5f, 1e-5);
    // Drag disabled: no turn, but the wheel zooms.
    in.drag_disabled = true;
    gui.press(true);
    gui.frame([&] { d3_scene(w, pos, size, in); });
    // This move of (30, −20) would bring yaw to −0.4 if drags still counted; the check below
    // expects −0.7.
    io.MousePos = ImVec2(260, 280);
    gui.frame([&] { d3_scene(w, pos, size, in); });
    gui.press(false);
    io.MouseWheel = 1.0f;
    gui.frame([&] { d3_scene(w, pos, size, in); });
    io.MouseWheel = 0.0f;
    EXPECT_NEAR(w.camera.yaw, -0.7f, 1e-5);
    // One wheel notch multiplies the zoom by e^0.12, about 1.127, starting from 1.
    EXPECT_NEAR(w.camera.zoom, std::exp(0.12f), 1e-5);
    // Zoom buttons' step.
    zoom_step(w, true);
    EXPECT_NEAR(w.camera.zoom, std::exp(0.12f) * 1.25f, 1e-5);
    for (int i = 0; i < 40; ++i) zoom_step(w, false);
    // The zoom stops exactly at its lower limit of 0.1, however many further steps out follow.
    EXPECT_EQ(w.camera.zoom, 0.1f);
}

}  // namespace
}  // namespace qrv::app::d3
