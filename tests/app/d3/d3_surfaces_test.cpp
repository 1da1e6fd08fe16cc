// The 3D view's segment surfaces, registered overlay and isodose shells, driven through real
// viewer frames on the phantom study.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>
#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "app/d3/surfaces.hpp"
#include "app/support/viewer_fixture.hpp"
#include "masks/dicomseg.hpp"
#include "render/scene3d_surfaces.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using mesh3d::RoiMesh;

// Generates a smaller phantom without extras, shifted by 5 mm along x. The statics make this
// happen once per process, and later calls return the same path. If generation fails the lambda
// throws, which leaves p uninitialised, so the next call would try again. The directory is
// declared before the path and therefore outlives it.
const fs::path& shifted_phantom() {
    static qrv::testing::TempDir dir;
    static const fs::path p = [] {
        auto out = dir / "shifted";
        gen_test_data::GenParams params;
        params.extras = false;
        params.phantom_shift_x = 5.0;
        if (!gen_test_data::generate(out, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return out;
    }();
    return p;
}

// Every undirected edge is shared by exactly two triangles.
bool watertight(const RoiMesh& m) {
    // Counts how many triangles use each edge. The smaller index goes first in the key, so (3, 7)
    // in one triangle and (7, 3) in its neighbour land on one entry. A tetrahedron, with 4
    // triangles, gives 6 edges counted twice each and passes. One open border edge, counted once,
    // fails the mesh, and so does a mesh without triangles.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    for (const auto& t : m.triangles)
        for (int e = 0; e < 3; ++e) {
            const auto a = t[static_cast<std::size_t>(e)], b = t[static_cast<std::size_t>((e + 1) % 3)];
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    return !edges.empty() && std::all_of(edges.begin(), edges.end(), [](const auto& e) { return e.second == 2; });
}

// The plain mean of the vertices, not weighted by triangle area, so it compares two meshes fairly
// only when their vertices are spread alike. An empty mesh yields the origin, because the divisor
// is held at 1 or more.
std::array<double, 3> centroid(const RoiMesh& m) {
    std::array<double, 3> c{0, 0, 0};
    for (const auto& p : m.positions)
        for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)] += p[static_cast<std::size_t>(i)];
    for (double& v : c) v /= static_cast<double>(std::max<std::size_t>(m.positions.size(), 1));
    return c;
}

// Finds a surface by its source index, since its place in the list can differ: sources that give
// no surface leave gaps. The returned pointer aims into the list and is valid only while that list
// lives.
const RoiMesh* by_index(const D3Window::Meshes& list, std::size_t index) {
    for (const auto& m : list)
        if (m.roi_index == index) return &m;
    return nullptr;
}

// Shared ground for the tests that need a running viewer. The usual order is load, open a 3D
// window, then idle; after that a test changes a setting or the model, draws one frame so that the
// change is noticed, checks whether a job began and calls idle again before reading the meshes.
class D3SurfacesTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    // Loads a directory into one workspace and requires a volume at the end. A failed ASSERT here
    // returns from this helper only; the calling test is marked as failed but runs on.
    void load(int ws, const fs::path& dir) {
        h.app().model.open[static_cast<std::size_t>(ws)] = true;
        h.app().start_load(ws, dir);
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[static_cast<std::size_t>(ws)].has_volume());
    }
    // Looks a window up by its workspace number, or gives null when none is open there. The
    // pointer aims into the app's own list of windows, so fetch it again after any step that may
    // open or close one.
    D3Window* state(std::size_t ws) {
        for (auto& w : h.app().features.d3_windows)
            if (w.workspace == ws) return &w;
        return nullptr;
    }
    // Frames until every job of the state is idle, by time.
    bool idle(std::size_t ws, double seconds = 180.0) {
        // Draws at least one frame before it looks at the jobs, so a setting changed just before
        // the call has a frame in which to start its work. It also waits for the structure
        // surfaces to exist, so an idle window without meshes does not count as done. A closed
        // window or an exhausted time budget gives false.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            h.frame(0.05);
            const D3Window* w = state(ws);
            if (!w) return false;
            if (!h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace) &&
                !h.app().model.jobs.at(qrv::app::kSegMeshJob, w->workspace) &&
                !h.app().model.jobs.at(qrv::app::kRegMeshJob, w->workspace) &&
                !h.app().model.jobs.at(qrv::app::kIsoMeshJob, w->workspace) &&
                !h.app().model.jobs.at(qrv::app::kPhaseMeshJob, w->workspace) && w->meshes)
                return true;
            // Gives the worker threads time to run between frames instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The UID of the series active in the slot. The study pointer is dereferenced unchecked, so
    // load must have succeeded first.
    std::string uid_of(std::size_t ws) {
        const auto& st = *h.app().model.slots[ws].study;
        return st.series[st.active_series].series_instance_uid;
    }
    // Makes t the active registration between two loaded workspaces. The series UIDs are taken
    // from what each slot shows at this moment, so both slots must be loaded before the call.
    void install(int fixed, int moving, registration::Transform3 t) {
        ActiveRegistration r;
        r.fixed_slot = fixed;
        r.moving_slot = moving;
        r.fixed_series = uid_of(static_cast<std::size_t>(fixed));
        r.moving_series = uid_of(static_cast<std::size_t>(moving));
        r.transform = std::make_shared<const registration::Transform3>(std::move(t));
        h.app().model.registration = std::move(r);
        // Moves the revision along with the registration, so that a second install over the same
        // pair of slots still counts as a change.
        ++h.app().model.reg_revision;
    }
    // After the frame that should start a meshing job: the job runs, or it has ended already and
    // its list is no longer `before` (a short job can end before the frame polls it).
    template <class T>
    bool began(qrv::app::JobSlot<T> slot, std::size_t ws, const MeshList& before, MeshList D3Window::* list) {
        // The lists are compared by pointer, not by content. The caller's hold on `before` keeps
        // the old list alive, so a new list cannot come to sit at the same address and pass for
        // the old one. Pass null when no list existed before the frame.
        const D3Window* w = state(ws);
        return w != nullptr && (h.app().model.jobs.at(slot, w->workspace) || w->*list != before);
    }
    // Finds the TARGET surface by name, through the structure set of workspace ws. The roi_index
    // of a carried surface counts in the set it came from, so for a registered overlay ws must be
    // the other workspace, not the one whose window shows it.
    const RoiMesh* target_of(const D3Window::Meshes& list, std::size_t ws) {
        const auto& set = h.app().model.slots[ws].study->structure_sets[h.app().model.slots[ws].set];
        for (std::size_t i = 0; i < set.rois.size(); ++i)
            if (set.rois[i].name == "TARGET") return by_index(list, i);
        return nullptr;
    }
};

TEST_F(D3SurfacesTest, IsodoseShellsLevelsCacheAndRadius) {
    load(0, phantom_dir());
    auto& app = h.app();
    // The levels are percentages of this dose: 30, 50 and 90 % of 60 Gy are 18, 30 and 54 Gy.
    app.model.slots[0].ref_dose = 60.0f;
    app.display.isodose_levels = {
        {30.0f, {0, 0, 255, 255}, true}, {50.0f, {0, 255, 0, 255}, true}, {90.0f, {255, 0, 0, 255}, true}};
    d3::open_d3_window(app, 0);
    ASSERT_TRUE(idle(0));
    EXPECT_FALSE(state(0)->iso_meshes);  // shells off: no key, no job
    EXPECT_EQ(state(0)->iso_key, 0u);
    state(0)->show_isodose = true;
    h.frame(0.05);
    EXPECT_TRUE(began(qrv::app::kIsoMeshJob, 0, nullptr, &D3Window::iso_meshes));
    ASSERT_TRUE(idle(0));
    D3Window* w = state(0);
    ASSERT_TRUE(w->iso_meshes);
    ASSERT_EQ(w->iso_meshes->size(), 3u);
    // For shells, roi_index is the position of the level in isodose_levels, so 1 is the 50 % level
    // with its green colour.
    const RoiMesh* half = by_index(*w->iso_meshes, 1);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->color, (std::array<std::uint8_t, 3>{0, 255, 0}));
    EXPECT_FALSE(half->body);
    EXPECT_TRUE(watertight(*half));
    // The 50 % shell of the Gaussian peak exp(−r²/800) lies at √(800 ln 2) = 23.5 mm, within one
    // dose voxel (4 mm).
    const double r50 = std::sqrt(800.0 * std::numbers::ln2);
    for (const auto& p : half->positions) {
        // The dose peak sits at the patient origin, so the length of a vertex's position is its
        // distance from the peak.
        const double r = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
        ASSERT_NEAR(r, r50, 4.0);
    }
    // Holds the full list by shared pointer. The check further down compares addresses, and this
    // hold keeps that address from being reused by a later list.
    const auto all = w->iso_meshes;
    const std::uint64_t all_key = w->iso_key;
    EXPECT_EQ(w->iso_cache.size(), 1u);

    app.display.isodose_levels[1].shown = false;
    h.frame(0.05);
    ASSERT_TRUE(idle(0));
    w = state(0);
    // Hiding the middle level leaves indices 0 and 2, not 0 and 1: a shell keeps the index of its
    // level even when others are hidden.
    ASSERT_EQ(w->iso_meshes->size(), 2u);
    EXPECT_EQ((*w->iso_meshes)[0].roi_index, 0u);
    EXPECT_EQ((*w->iso_meshes)[1].roi_index, 2u);

    for (auto& l : app.display.isodose_levels) l.shown = false;
    h.frame(0.05);
    EXPECT_TRUE(
        h.app().model.jobs.at(qrv::app::kIsoMeshJob, state(0)->workspace));  // the dose alone makes a key: a job runs
    ASSERT_TRUE(idle(0));
    // Two kinds of nothing are told apart here: a null list means the shells are switched off,
    // while a list that exists but is empty means they are on with no level shown.
    ASSERT_TRUE(state(0)->iso_meshes);
    EXPECT_TRUE(state(0)->iso_meshes->empty());

    // Back to a level set seen before: a cache hit, no job.
    for (auto& l : app.display.isodose_levels) l.shown = true;
    h.frame(0.05);
    w = state(0);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kIsoMeshJob, w->workspace));
    EXPECT_EQ(w->iso_key, all_key);
    // The same list object must come back, not merely an equal one, which shows that it was taken
    // from the cache and not meshed a second time.
    EXPECT_EQ(w->iso_meshes.get(), all.get());

    // Off: the key falls to 0 and the shells go.
    w->show_isodose = false;
    h.frame(0.05);
    EXPECT_FALSE(state(0)->iso_meshes);
    EXPECT_EQ(state(0)->iso_key, 0u);
    // A reference dose of its own moves the key.
    EXPECT_NE(d3::isodose_key(app.model.slots, app.display.isodose_levels, 0, true), all_key - 1);
    const std::uint64_t before = d3::isodose_key(app.model.slots, app.display.isodose_levels, 0, true);
    // With the reference lowered from 60 to 50 Gy the 50 % level means 25 Gy instead of 30. Were
    // the key to stay, shells cached for the old dose would be shown for the new one.
    app.model.slots[0].ref_dose = 50.0f;
    EXPECT_NE(d3::isodose_key(app.model.slots, app.display.isodose_levels, 0, true), before);
}

// The phantom's dose (the generator's formula), with the given frame offsets.
rtdose::DoseGrid gaussian_dose(const std::vector<double>& offsets, double z0 = -40.0) {
    rtdose::DoseGrid g;
    g.cols = g.rows = 47;
    g.frames = offsets.size();
    // Offsets are distances in mm from the first frame and may be unevenly spaced; a frame's z is
    // its offset plus z0.
    g.frame_offsets = offsets;
    g.spacing = {4.0, 4.0};
    // With 47 columns 4 mm apart, x runs from −92 to +92 and column 23 falls exactly on 0; rows do
    // the same for y. With the default z0 of −40 the peak lies at frame offset 40.
    g.origin = {-92.0, -92.0, z0};
    g.row_dir = {1, 0, 0};
    g.col_dir = {0, 1, 0};
    g.normal = {0, 0, 1};
    g.dose.resize(g.cols * g.rows * g.frames);
    // The running index fills the grid with columns fastest, then rows, then frames, so the loops
    // must stay nested in this order.
    std::size_t n = 0;
    for (double o : offsets) {
        const double z = o + z0;
        for (std::size_t r = 0; r < g.rows; ++r)
            for (std::size_t c = 0; c < g.cols; ++c) {
                const double x = 4.0 * double(c) - 92.0, y = 4.0 * double(r) - 92.0;
                g.dose[n++] = static_cast<float>(60.0 * std::exp(-(x * x + y * y + z * z) / 800.0));
            }
    }
    g.max_dose = 60.0f;
    return g;
}

// Turns a fractional frame index into mm by interpolating between neighbouring offsets. In {0, 2,
// 6, 14}, index 1.5 is halfway from 2 to 6, hence 4, and 2.25 is 6 + 0.25 · 8 = 8. Beyond the ends
// the nearest gap carries on: 4.0 gives 14 + 8 = 22 and −0.5 gives −1. A single frame has no gap,
// so 1 mm a frame stands in.
TEST(D3Shells, FrameDistanceFollowsTheRealOffsets) {
    const auto uneven = gaussian_dose({0, 2, 6, 14});
    const auto single = gaussian_dose({0});
    struct Case {
        const rtdose::DoseGrid* g;
        double f, want;
    };
    const Case cases[] = {{&uneven, 0.0, 0.0},  {&uneven, 1.5, 4.0},   {&uneven, 2.25, 8.0}, {&uneven, 3.0, 14.0},
                          {&uneven, 4.0, 22.0}, {&uneven, -0.5, -1.0}, {&single, 0.0, 0.0},  {&single, 2.5, 2.5}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(scene3d::frame_distance(*c.g, c.f), c.want) << c.f;
}

// Meshes the same dose on two frame spacings and compares the shells. Both grids span offsets 0 to
// 80. The shell's top, near z = 23.5, is at offset 63.5, which is about frame 25.9 of the uneven
// grid; were each frame taken as 2 mm, it would land near z = 12.
TEST(D3Shells, UnevenFramesPlaceTheShellWhereTheDoseIs) {
    std::vector<double> even, uneven;
    for (int f = 0; f < 41; ++f) even.push_back(2.0 * f);
    for (int f = 0; f <= 20; ++f) uneven.push_back(2.0 * f);  // every 2 mm up to the peak
    for (int f = 1; f <= 10; ++f) uneven.push_back(40.0 + 4.0 * f);  // every 4 mm above
    ASSERT_EQ(uneven.size(), 31u);
    const scene3d::ShellLevel level{0, 50.0f, {1, 2, 3}};
    const auto a = scene3d::isodose_shells(gaussian_dose(even), 60.0f, {&level, 1});
    const auto b = scene3d::isodose_shells(gaussian_dose(uneven), 60.0f, {&level, 1});
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The lowest and highest z of a mesh. The start values are far outside any real position, so
    // the first vertex replaces both.
    const auto range = [](const RoiMesh& m) {
        float lo = 1e9f, hi = -1e9f;
        for (const auto& p : m.positions) lo = std::min(lo, p[2]), hi = std::max(hi, p[2]);
        return std::pair{lo, hi};
    };
    const auto [alo, ahi] = range(a[0]);
    const auto [blo, bhi] = range(b[0]);
    EXPECT_NEAR(blo, alo, 2.0);
    EXPECT_NEAR(bhi, ahi, 2.0);
    // Each vertex lies on the sphere of the 50 % level as closely as the even grid's do, give or
    // take half the widest gap.
    const double r50 = std::sqrt(800.0 * std::numbers::ln2);
    // The largest distance of a vertex from the ideal sphere, inwards or outwards, so that one
    // stray vertex cannot hide in an average.
    const auto worst = [&](const RoiMesh& m) {
        double e = 0.0;
        for (const auto& p : m.positions)
            e = std::max(e, std::abs(std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]) - r50));
        return e;
    };
    EXPECT_LE(worst(b[0]), worst(a[0]) + 2.0);
    EXPECT_TRUE(watertight(b[0]));
    // A single frame: 1 mm a frame, a flat shell at the frame's plane.
    const auto flat = scene3d::isodose_shells(gaussian_dose({0}, 0.0), 60.0f, {&level, 1});
    ASSERT_EQ(flat.size(), 1u);
    const auto [flo, fhi] = range(flat[0]);
    // The shell of a lone frame may reach at most one frame step, 1 mm, to either side of its
    // plane; the extra 0.01 leaves room for float rounding.
    EXPECT_GE(flo, -1.01f);
    EXPECT_LE(fhi, 1.01f);
    // The shell must still have some thickness and not collapse into a single sheet.
    EXPECT_GT(fhi - flo, 0.1f);
}

// Follows the segment surfaces through four situations: first meshing with an empty segment among
// others, a contour edit that must leave them alone, a mask edit that must mesh them again, and a
// series whose dimensions do not match the volume.
TEST_F(D3SurfacesTest, SegmentSurfacesFollowRevisions) {
    load(0, phantom_dir());
    auto& app = h.app();
    auto& st = *app.model.slots[0].study;
    const volume::Grid grid = st.volume->grid();
    auto series = dicomseg::SegSeries::make("test", grid, uid_of(0), "1.2.3");
    const auto [nx, ny, nz] = grid.dims;
    std::vector<std::uint8_t> cube(nx * ny * nz, 0), slab(nx * ny * nz, 0);
    // These bounds cover every voxel the test writes. The furthest are those added later at x up
    // to 89, y = 85 and z = 30; with a smaller grid the index arithmetic would wrap into other
    // rows or run past the end.
    ASSERT_GE(nx, 90u);
    ASSERT_GE(ny, 90u);
    ASSERT_GE(nz, 31u);
    for (std::size_t z = 10; z < 20; ++z)
        for (std::size_t y = 30; y < 70; ++y)
            for (std::size_t x = 20; x < 50; ++x) cube[x + nx * (y + ny * z)] = 1;
    for (std::size_t z = 5; z < 8; ++z)
        for (std::size_t y = 70; y < 80; ++y)
            for (std::size_t x = 60; x < 70; ++x) slab[x + nx * (y + ny * z)] = 1;
    series.segments.push_back(segmentation::Segmentation::from_mask("cube", {200, 10, 20}, {nx, ny, nz}, cube));
    series.segments.push_back(segmentation::Segmentation::from_mask("empty", {1, 2, 3}, {nx, ny, nz}, {}));
    series.segments.push_back(segmentation::Segmentation::from_mask("slab", {5, 6, 7}, {nx, ny, nz}, slab));
    st.seg_series.push_back(std::move(series));
    // Makes the series just added the one the slot shows. This is set before the window opens, so
    // the first meshing already includes it.
    app.model.slots[0].seg_series = st.seg_series.size() - 1;

    d3::open_d3_window(app, 0);
    ASSERT_TRUE(idle(0));
    D3Window* w = state(0);
    ASSERT_TRUE(w->seg_meshes);
    ASSERT_EQ(w->seg_meshes->size(), 2u);  // the empty segment gives no surface
    EXPECT_EQ((*w->seg_meshes)[0].roi_index, 0u);
    // The slab keeps index 2 although it is second in the list, because roi_index counts segments
    // and the empty one at 1 is still counted.
    EXPECT_EQ((*w->seg_meshes)[1].roi_index, 2u);
    EXPECT_EQ((*w->seg_meshes)[0].color, (std::array<std::uint8_t, 3>{200, 10, 20}));
    EXPECT_EQ((*w->seg_meshes)[1].color, (std::array<std::uint8_t, 3>{5, 6, 7}));
    // Closed, and within one voxel of the mask's voxel box.
    const std::pair<std::array<std::size_t, 3>, std::array<std::size_t, 3>> boxes[] = {{{20, 30, 10}, {49, 69, 19}},
                                                                                       {{60, 70, 5}, {69, 79, 7}}};
    for (std::size_t s = 0; s < 2; ++s) {
        const RoiMesh& m = (*w->seg_meshes)[s];
        EXPECT_TRUE(watertight(m)) << s;
        std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (const auto& p : m.positions) {
            // Vertices are in patient coordinates; index_of takes them back to voxel indices,
            // where the tolerance of 1.0 means one voxel on each axis whatever the spacing.
            const auto v = grid.index_of({p[0], p[1], p[2]});
            const double c[3] = {v.x, v.y, v.z};
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
        }
        for (std::size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(lo[a], double(boxes[s].first[a]), 1.0) << s << " axis " << a;
            EXPECT_NEAR(hi[a], double(boxes[s].second[a]), 1.0) << s << " axis " << a;
        }
    }
    // Kept for the checks below, where the key must survive a contour edit and change with a mask
    // edit.
    const std::uint64_t key = w->seg_key;
    EXPECT_EQ(key, d3::segment_key(app.model.slots, 0));

    // A contour edit moves the structure key, not the segment key.
    auto& set = st.structure_sets[app.model.slots[0].set];
    ASSERT_FALSE(set.rois.empty());
    // Emptying a ROI's contours is a change to the structures alone; no segment mask is touched.
    set.rois[0].contours.clear();
    ++app.model.edit_generation;
    h.frame(0.05);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kSegMeshJob, state(0)->workspace));
    EXPECT_EQ(state(0)->seg_key, key);
    ASSERT_TRUE(idle(0));

    // A mask edit re-meshes.
    std::vector<std::uint32_t> more;
    for (std::size_t x = 80; x < 90; ++x) more.push_back(static_cast<std::uint32_t>(x + nx * (85 + ny * 30)));
    // Ten voxels in a row go into segment 1, the one that was empty. It gains a surface by this,
    // so the list grows from two to three.
    st.seg_series.back().segments[1].add_voxels(more);
    st.seg_series.back().segments[1].end_stroke();
    // Taken before the frame, as began needs the old list to tell a job that has already finished
    // from one that never started.
    const auto segs_before = state(0)->seg_meshes;
    h.frame(0.05);
    EXPECT_TRUE(began(qrv::app::kSegMeshJob, 0, segs_before, &D3Window::seg_meshes));
    EXPECT_NE(state(0)->seg_key, key);
    ASSERT_TRUE(idle(0));
    EXPECT_EQ(state(0)->seg_meshes->size(), 3u);

    // A series of other dimensions: an empty list and no job.
    volume::Grid other = grid;
    // One slice more than the volume. The segment's mask is filled with ones throughout, so an
    // empty result can only come from the mismatch in dimensions and not from a lack of voxels.
    other.dims[2] += 1;
    st.seg_series.push_back(dicomseg::SegSeries::make("other", other, uid_of(0), "1.2.3"));
    st.seg_series.back().segments.push_back(segmentation::Segmentation::from_mask(
        "big", {1, 1, 1}, {nx, ny, nz + 1}, std::vector<std::uint8_t>(nx * ny * (nz + 1), 1)));
    app.model.slots[0].seg_series = st.seg_series.size() - 1;
    h.frame(0.05);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kSegMeshJob, state(0)->workspace));
    ASSERT_TRUE(state(0)->seg_meshes);
    EXPECT_TRUE(state(0)->seg_meshes->empty());
}

// Checks both directions of one registration. Window 0 shows B's structures carried back onto A,
// and window 1 shows A's carried forward onto B; in both, the carried TARGET must lie on the
// window's own.
TEST_F(D3SurfacesTest, RegisteredOverlayLandsOnItsCounterpart) {
    load(0, phantom_dir());
    load(1, shifted_phantom());
    auto& app = h.app();
    // Fixed A, moving B: map(p) = p + (5, 0, 0) carries A's points onto B's.
    install(0, 1, registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 5, 0, 0}, {})));
    d3::open_d3_window(app, 0);
    d3::open_d3_window(app, 1);
    ASSERT_TRUE(idle(0));
    ASSERT_TRUE(idle(1));
    EXPECT_FALSE(state(0)->reg_meshes);  // off at creation
    // The windows are switched on one after the other, each waiting for its own job, so a surface
    // found in a window is the outcome of that window's request.
    for (std::size_t ws : {0u, 1u}) {
        state(ws)->show_registered = true;
        h.frame(0.05);
        ASSERT_TRUE(began(qrv::app::kRegMeshJob, ws, nullptr, &D3Window::reg_meshes)) << ws;
        const auto& job = h.app().model.jobs.at(qrv::app::kRegMeshJob, state(ws)->workspace);
        // Copies the progress handle out of the job while the job is there. The slot is empty once
        // idle returns, but the handle can still be asked for its last text. It is null if the job
        // had already ended.
        const auto progress = job ? job->progress : nullptr;
        ASSERT_TRUE(idle(ws));
        // (the last stage's words, where the job was still running to be asked)
        if (progress) {
            EXPECT_EQ(progress->get(), "Mapping the surfaces through the registration");
        }
        const D3Window* w = state(ws);
        ASSERT_TRUE(w->reg_meshes);
        // The carried list holds the other workspace's ROIs, so the name is looked up in slot 1 −
        // ws.
        const RoiMesh* carried = target_of(*w->reg_meshes, 1 - ws);
        const RoiMesh* own = target_of(*w->meshes, ws);
        ASSERT_NE(carried, nullptr);
        ASSERT_NE(own, nullptr);
        const auto a = centroid(*carried), b = centroid(*own);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 0.5) << "window " << ws << " axis " << i;
    }
    // Shows that the two phantoms really are 5 mm apart. Without this the overlays could agree
    // simply because both studies were the same.
    EXPECT_NEAR(centroid(*target_of(*state(0)->meshes, 0))[0] + 5.0, centroid(*target_of(*state(1)->meshes, 1))[0],
                0.5);

    // Off drops the surfaces at once; on meshes them again.
    state(0)->show_registered = false;
    h.frame(0.05);
    EXPECT_FALSE(state(0)->reg_meshes);
    EXPECT_EQ(state(0)->reg_key, 0u);
    state(0)->show_registered = true;
    h.frame(0.05);
    EXPECT_TRUE(began(qrv::app::kRegMeshJob, 0, nullptr, &D3Window::reg_meshes));
    ASSERT_TRUE(idle(0));
    ASSERT_TRUE(state(0)->reg_meshes);

    // A new registration re-meshes through the new transform.
    const std::uint64_t before = state(0)->reg_key;
    // Holds the list made with the first transform, so that the next check can tell its
    // replacement from it.
    const auto carried_before = state(0)->reg_meshes;
    install(0, 1, registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 15, 0, 0}, {})));
    h.frame(0.05);
    EXPECT_TRUE(began(qrv::app::kRegMeshJob, 0, carried_before, &D3Window::reg_meshes));
    EXPECT_NE(state(0)->reg_key, before);
    ASSERT_TRUE(idle(0));
    // B's TARGET lies at A's x + 5, and the way back onto A now subtracts 15, so the carried
    // surface ends 10 mm short of A's own.
    EXPECT_NEAR(centroid(*target_of(*state(0)->reg_meshes, 1))[0], centroid(*target_of(*state(0)->meshes, 0))[0] - 10.0,
                0.5);
}

// Registers workspaces 0 and 2 and leaves 3 out. Workspace 3 holds the same data as 2, so only its
// absence from the registration can explain why it shows no overlay.
TEST_F(D3SurfacesTest, RegistrationBetweenAAndCReachesOnlyItsSides) {
    load(0, phantom_dir());
    load(2, shifted_phantom());
    load(3, shifted_phantom());
    auto& app = h.app();
    install(0, 2, registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 5, 0, 0}, {})));
    for (std::size_t ws : {0u, 3u}) d3::open_d3_window(app, ws);
    ASSERT_TRUE(idle(0));
    ASSERT_TRUE(idle(3));
    // Both windows ask for the overlay before a single frame is drawn, and that one frame must
    // start a job for window 0 and none for window 3.
    for (std::size_t ws : {0u, 3u}) state(ws)->show_registered = true;
    h.frame(0.05);
    EXPECT_TRUE(began(qrv::app::kRegMeshJob, 0, nullptr, &D3Window::reg_meshes));
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kRegMeshJob, state(3)->workspace));
    ASSERT_TRUE(idle(0));
    ASSERT_TRUE(idle(3));
    ASSERT_TRUE(state(0)->reg_meshes);
    const RoiMesh* carried = target_of(*state(0)->reg_meshes, 2);
    ASSERT_NE(carried, nullptr);
    EXPECT_NEAR(centroid(*carried)[0], centroid(*target_of(*state(0)->meshes, 0))[0], 0.5);
    // Null and not an empty list: a window outside the registration has no overlay at all, even
    // with the switch on.
    EXPECT_FALSE(state(3)->reg_meshes);
    // The transform maps fixed points to moving ones. The fixed side shows surfaces brought in
    // from the moving side, which needs the inverse, while the moving side uses map directly.
    EXPECT_TRUE(d3::maps_with_unmap(app.model.registration, 0));
    EXPECT_FALSE(d3::maps_with_unmap(app.model.registration, 2));
}

// Normals must follow the rotation only. The transform also carries a translation of (1, 2, 3); if
// that leaked into the normals they would lose their unit length and the z component would no
// longer be 0.
TEST(D3Carry, NormalsTurnWithTheRotation) {
    // A quarter turn about z: (1, 0, 0) → (0, 1, 0) under map, → (0, −1, 0) under unmap.
    const auto t = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, std::numbers::pi / 2, 1, 2, 3}, {0, 0, 0}));
    for (bool unmap : {false, true}) {
        std::vector<RoiMesh> meshes(1);
        meshes[0].positions = {{10.0f, 0.0f, 0.0f}};
        meshes[0].normals = {{1.0f, 0.0f, 0.0f}};
        d3::carry_meshes(meshes, t, unmap);
        const auto& n = meshes[0].normals[0];
        EXPECT_NEAR(n[0], 0.0f, 1e-6f);
        EXPECT_NEAR(n[1], unmap ? -1.0f : 1.0f, 1e-6f);
        EXPECT_NEAR(n[2], 0.0f, 1e-6f);
        const auto& p = meshes[0].positions[0];
        // The expected position comes from the transform itself, so this checks that carry_meshes
        // picks the right direction, not the transform's own arithmetic. The tolerance allows for
        // positions being stored as floats.
        const auto want = unmap ? t.unmap({10, 0, 0}) : t.map({10, 0, 0});
        EXPECT_NEAR(p[0], want.x, 1e-4);
        EXPECT_NEAR(p[1], want.y, 1e-4);
        EXPECT_NEAR(p[2], want.z, 1e-4);
    }
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// Separates two counters: model_revision moves with any change to the model, while edit_generation
// is what the 3D view follows. The test then checks that a moved generation meshes again only
// those ROIs whose contours really changed.
TEST_F(D3SurfacesTest, ModelEditsMoveTheEditGenerationSeriesSwitchesDoNot) {
    load(0, phantom_dir());
    auto& app = h.app();
    d3::open_d3_window(app, 0);
    ASSERT_TRUE(idle(0));
    // Right after opening the digests are empty: the first change re-meshes every ROI.
    ++app.model.model_revision;
    h.frame(0.05);
    ASSERT_TRUE(idle(0));
    const std::uint64_t g0 = app.model.edit_generation;
    // The surfaces shown now are marked: one that is meshed again comes without the mark, one kept
    // from before still has it (whether the job is still running at the next look or not).
    constexpr std::array<std::uint8_t, 3> kMark{251, 7, 13};
    // Works on a copy, since the window's list is shared and const; the marked copy replaces it as
    // a whole.
    D3Window::Meshes marked = *state(0)->meshes;
    // At least two surfaces are needed: one for the edited ROI and one that has to come through
    // unchanged.
    ASSERT_GE(marked.size(), 2u);
    for (auto& m : marked) m.color = kMark;
    // The count is read before the list is moved from in the next statement; afterwards `marked`
    // could no longer be relied on for it.
    const std::size_t shown = marked.size();
    state(0)->meshes = std::make_shared<const D3Window::Meshes>(std::move(marked));
    // A contour edit as the editors make it: the model revision moves, one ROI re-meshes.
    auto& set = app.model.slots[0].study->structure_sets[app.model.slots[0].set];
    ASSERT_GE(set.rois.size(), 2u);
    ASSERT_FALSE(set.rois[1].contours.empty());
    // Shifts one contour of ROI 1 by 1 mm in x, which changes the contour's content but not the
    // number of ROIs or points.
    for (auto& p : set.rois[1].contours[0].points) p.x += 1.0;
    ++app.model.model_revision;
    h.frame(0.05);
    EXPECT_EQ(app.model.edit_generation, g0 + 1);
    ASSERT_TRUE(idle(0));
    // The list must be as long as before, so no surface was dropped or doubled when the new one
    // was put among the kept ones.
    ASSERT_EQ(state(0)->meshes->size(), shown);
    for (const auto& m : *state(0)->meshes) {
        if (m.roi_index == 1) {
            EXPECT_NE(m.color, kMark) << "the edited ROI was not meshed again";
        } else {
            EXPECT_EQ(m.color, kMark) << "ROI " << m.roi_index << " was meshed again though no edit touched it";
        }
    }
    // A change that touches no structure: the key moves, no ROI digest does, nothing re-meshes.
    ++app.model.model_revision;
    h.frame(0.05);
    EXPECT_EQ(app.model.edit_generation, g0 + 2);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace));
    // A series switch in the same frame as a model change leaves the generation alone.
    auto& st = *app.model.slots[0].study;
    const std::size_t was = st.active_series;
    st.active_series = was + 1;
    ++app.model.model_revision;
    // Called directly and not through a frame, so nothing is drawn while active_series holds a
    // value set by hand.
    d3::watch_edits(app);
    EXPECT_EQ(app.model.edit_generation, g0 + 2);
    st.active_series = was;
    // Switching back is a series change as well, this time without a model change, and must not
    // count as an edit either.
    d3::watch_edits(app);
    EXPECT_EQ(app.model.edit_generation, g0 + 2);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// Checks the pane geometry by plain numbers, without drawing. Each case gives the pane's width and
// four switches, then the expected number of buttons and the right edge of the strips, if there
// are any.
TEST(D3PaneLayout, ButtonsStripsAndList) {
    struct Case {
        float width;
        bool unfolded, fourd, dose, list;
        std::size_t buttons;
        std::optional<float> strip_right;  // relative to the left edge
    };
    // The strips end at 176, or 236 with a dose, but never closer than 6 to the pane's right edge:
    // a width of 200 with a dose gives min(236, 194) = 194. At width 53 the edge is 47 and they
    // are drawn; at 52 they are left out. Folded panes have none. The 4D switch takes an unfolded
    // pane from 6 buttons to 8.
    const Case cases[] = {{300, true, false, false, false, 6, 176.0f},      {300, true, true, true, false, 8, 236.0f},
                          {300, false, true, true, true, 2, std::nullopt},  {200, true, false, true, false, 6, 194.0f},
                          {52, true, false, false, false, 6, std::nullopt},  // 40 points of strip: not drawn
                          {53, true, false, false, false, 6, 47.0f}};
    for (const auto& c : cases) {
        const auto l =
            d3::pane_layout(ImVec2(100, 50), ImVec2(100 + c.width, 550), c.unfolded, c.fourd, c.dose, c.list);
        ASSERT_EQ(l.buttons.size(), c.buttons) << c.width;
        // Buttons are laid out from right to left: the first ends 4 points inside the right edge,
        // and each next one ends 4 points left of the one before.
        EXPECT_EQ(l.buttons[0].second.x, 100 + c.width - 4.0f);
        for (std::size_t b = 1; b < l.buttons.size(); ++b)
            EXPECT_EQ(l.buttons[b].second.x, l.buttons[b - 1].first.x - 4.0f);
        for (const auto& r : l.buttons) {
            // The pane's top is at 50, so the row starts 22 points below it and is 20 high; the
            // strips follow 4 points under the row.
            EXPECT_EQ(r.first.y, 72.0f);
            EXPECT_EQ(r.second.y, 92.0f);
        }
        ASSERT_EQ(l.strips.has_value(), c.strip_right.has_value()) << c.width;
        if (l.strips) {
            EXPECT_EQ(l.strips->second.x, 100 + *c.strip_right) << c.width;
            EXPECT_EQ(l.strips->first.y, 96.0f);
            EXPECT_EQ(l.strips->second.y, 140.0f);
        }
        // The list needs both its own switch and an unfolded pane; the third case asks for it
        // while folded and gets none.
        EXPECT_EQ(l.list.has_value(), c.list && c.unfolded);
    }
    const auto eight = d3::pane_layout(ImVec2(0, 0), ImVec2(400, 300), true, true, false, true);
    // Buttons 6 and 7 are the two that the 4D switch adds, and they have widths of their own.
    EXPECT_EQ(eight.buttons[6].second.x - eight.buttons[6].first.x, 38.0f);
    EXPECT_EQ(eight.buttons[7].second.x - eight.buttons[7].first.x, 58.0f);
    ASSERT_TRUE(eight.list);
    EXPECT_EQ(eight.list->first.x, 400.0f - 220.0f);
    EXPECT_EQ(eight.list->first.y, 94.0f);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// The 50 % shell's silhouette at yaw 0 and pitch 0, and a registered surface in its own colour at
// the registered opacity, through the software renderer's composite.
TEST(D3ShellPicture, SilhouetteRadiusAndRegisteredColour) {
    std::vector<double> even;
    for (int f = 0; f < 41; ++f) even.push_back(2.0 * f);
    const auto dose = gaussian_dose(even);
    const scene3d::ShellLevel level{0, 50.0f, {0, 220, 0}};
    auto shells = std::make_shared<const D3Window::Meshes>(scene3d::isodose_shells(dose, 60.0f, {&level, 1}));
    ASSERT_EQ(shells->size(), 1u);
    scene3d::Scene scene;
    scene.rect = {0, 0, 400, 400};
    scene.camera = {0.0f, 0.0f, 1.0f, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 60.0f}, false};
    scene.meshes = std::make_shared<const D3Window::Meshes>();
    scene.iso_meshes = shells;
    scene.show_isodose = true;
    scene3d::Frame frame;
    scene3d::build(frame, scene);
    const auto px = scene3d::rasterize(frame.painter, scene.rect, 400, 400);
    // The camera's last value, 60, is the scene's radius in mm: 0.45 · 400 / 60 = 3.
    const float scale = 0.45f * 400.0f / 60.0f;  // 3 points a millimetre
    // Along the row through the centre, the outermost lit pixel on either side.
    const auto lit = [&](int x, int y) {
        // Four bytes a pixel, rows from top to bottom. The fourth byte is left out of the sum, so
        // a black pixel counts as unlit whatever its alpha.
        const std::size_t i = 4 * (static_cast<std::size_t>(y) * 400 + static_cast<std::size_t>(x));
        return px[i] + px[i + 1] + px[i + 2] > 0;
    };
    int left = 200, right = 200;
    while (left > 0 && lit(left - 1, 200)) --left;
    while (right < 399 && lit(right + 1, 200)) ++right;
    const double r50 = std::sqrt(800.0 * std::numbers::ln2);
    // The expected half-width is 23.5 · 3, about 71 pixels. The tolerance is one dose voxel, 4 mm
    // or 12 pixels.
    EXPECT_NEAR((200.0 - left), r50 * scale, 4.0 * scale);
    // Pixel `right` is itself lit and covers the span up to right + 1, so 1 is added to measure to
    // its outer edge; on the left, the pixel's own index is already the outer edge.
    EXPECT_NEAR((right + 1 - 200.0), r50 * scale, 4.0 * scale);
    EXPECT_TRUE(lit(200, 200));
    // 5 mm beyond the sphere, at pixel 200 + 85, the picture must be dark, so the shell does not
    // spill outwards.
    EXPECT_FALSE(lit(200 + static_cast<int>((r50 + 5.0) * scale), 200));
    // The centre pixel: green only, at the shells' opacity (two layers of 0.35 over black).
    const std::size_t c = 4 * (200 * 400 + 200);
    EXPECT_EQ(px[c], 0);
    EXPECT_EQ(px[c + 2], 0);
    EXPECT_GT(px[c + 1], 0);
    // Two layers at 0.35 leave 0.65 · 0.65 = 0.42 of the black behind, so at most 0.58 of the full
    // 220 can show even before shading.
    EXPECT_LT(px[c + 1], 220);

    // A square facing the viewer (normal along y: shade 1), carried in: its colour × 0.55.
    RoiMesh sq;
    // At 3 pixels a millimetre the square spans 30 pixels to each side of the centre, so the
    // centre pixel lies well inside it.
    sq.positions = {{-10, 0, -10}, {10, 0, -10}, {10, 0, 10}, {-10, 0, 10}};
    sq.normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    sq.triangles = {{0, 1, 2}, {0, 2, 3}};
    sq.color = {200, 100, 50};
    scene3d::Scene reg;
    reg.rect = scene.rect;
    reg.camera = scene.camera;
    // The window's own surfaces are an empty list and no shells are set, so whatever lights the
    // centre pixel is the registered surface.
    reg.meshes = std::make_shared<const D3Window::Meshes>();
    reg.reg_meshes = std::make_shared<const D3Window::Meshes>(std::vector<RoiMesh>{sq});
    scene3d::Frame f2;
    scene3d::build(f2, reg);
    const auto p2 = scene3d::rasterize(f2.painter, reg.rect, 400, 400);
    // The opacity is cut to a whole byte first: 0.55 · 255 = 140.25 becomes 140, so the factor is
    // 140 / 255 = 0.549 and a red of 200 shows as about 110.
    const double a = std::trunc(0.55 * 255.0) / 255.0;
    EXPECT_NEAR(p2[c], 200 * a, 2.0);
    EXPECT_NEAR(p2[c + 1], 100 * a, 2.0);
    EXPECT_NEAR(p2[c + 2], 50 * a, 2.0);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// `qrv-dev isodose DIR GY OUT.stl` writes the shell the 3D view builds at that dose.
TEST(D3DevIsodose, WritesTheViewsShell) {
    // Runs the command, reads its STL back byte by byte, then builds the same shell in process and
    // compares the two vertex by vertex.
    qrv::testing::TempDir dir;
    const fs::path out = dir / "shell.stl";
    auto r =
        qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " isodose " +
                                  qrv::testing::quoted(phantom_dir()) + " 30 " + qrv::testing::quoted(out) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    // Standard error is merged into the output, so this parse also requires that the command
    // prints nothing besides its JSON.
    const auto j = nlohmann::json::parse(r.output);
    std::ifstream f(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A binary STL opens with an 80-byte header and a 4-byte triangle count, 84 bytes in all,
    // followed by 50 bytes for each triangle. The size is checked before the count is read.
    ASSERT_GE(bytes.size(), 84u);
    std::uint32_t n = 0;
    // Copied with memcpy because a byte buffer promises no alignment for an integer. The file's
    // count is little-endian, so the comparison relies on a little-endian host.
    std::memcpy(&n, bytes.data() + 80, 4);
    ASSERT_EQ(bytes.size(), 84u + 50u * n);
    EXPECT_EQ(j["triangles"], n);

    progress::Progress progress;
    auto study = loader::load_directory(phantom_dir(), progress);
    ASSERT_TRUE(study);
    ASSERT_FALSE(study->doses.empty());
    const scene3d::ShellLevel level{0, 50.0f, {0, 0, 0}};  // 50 % of 60 Gy: the same 30 Gy
    const auto shells = scene3d::isodose_shells(study->doses.front(), 60.0f, {&level, 1});
    ASSERT_EQ(shells.size(), 1u);
    const auto& m = shells[0];
    // Equal counts are required before the loop, which indexes m.triangles by the file's count.
    ASSERT_EQ(m.triangles.size(), n);
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t c = 0; c < 3; ++c) {
            float p[3];
            // Skips the header, the earlier triangles and this one's 12-byte normal. Triangle 1,
            // corner 2 starts at 84 + 50 + 12 + 24 = 170.
            std::memcpy(p, bytes.data() + 84 + 50 * t + 12 + 12 * c, 12);
            const auto& q = m.positions[m.triangles[t][c]];
            // Exact equality is meant: both sides are the same 32-bit floats, and the triangles
            // must also come in the same order.
            ASSERT_EQ(p[0], q[0]);
            ASSERT_EQ(p[1], q[1]);
            ASSERT_EQ(p[2], q[2]);
        }
    // A level no voxel reaches fails with a message, and so does a word that is not a dose.
    EXPECT_EQ(qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " isodose " +
                                        qrv::testing::quoted(phantom_dir()) + " 500 " + qrv::testing::quoted(out) +
                                        " 2>/dev/null")
                  .status,
              1);
    // "nan" does read as a floating-point number, so accepting whatever parses would not be enough
    // to refuse it.
    EXPECT_EQ(qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " isodose " +
                                        qrv::testing::quoted(phantom_dir()) + " nan " + qrv::testing::quoted(out) +
                                        " 2>/dev/null")
                  .status,
              1);
}

// Dose on the surfaces: at TARGET's and BODY's vertices the painter's colour is the band of the
// dose that a trilinear read of the dose file with numpy gives (pydicom reads it), times the
// head-light; outside the grid grey (90, 90, 90).
TEST(D3DoseOnSurface, BandsFollowNumpysTrilinearRead) {
    // Compares the view's dose colours with an independent reading of the dose file. Surface
    // points go into a text file, a Python script prints a dose for each, and the two sides are
    // then matched first through dose_color and after that through the colours in a built frame.
    qrv::testing::TempDir dir;
    progress::Progress progress;
    auto study = loader::load_directory(phantom_dir(), progress);
    ASSERT_TRUE(study);
    ASSERT_FALSE(study->doses.empty());
    const auto& grid = study->doses.front();
    fs::path rd;
    for (const auto& e : fs::directory_iterator(phantom_dir()))
        if (e.path().filename().string().starts_with("RD")) rd = e.path();
    ASSERT_FALSE(rd.empty());
    const auto& set = study->structure_sets.front();
    // Surfaces keep the order of the ROIs in the set. The vertex offsets near the end of the test
    // depend on this order and on there being exactly two.
    std::vector<RoiMesh> meshes;
    for (std::size_t i = 0; i < set.rois.size(); ++i)
        if (set.rois[i].name == "TARGET" || set.rois[i].name == "BODY")
            if (auto m = mesh3d::build_roi_mesh(i, set.rois[i])) meshes.push_back(std::move(*m));
    ASSERT_EQ(meshes.size(), 2u);
    std::vector<std::array<float, 3>> points;
    std::vector<std::pair<std::size_t, std::size_t>> from;  // (mesh, vertex) of each sampled point
    for (std::size_t k = 0; k < meshes.size(); ++k)
        for (std::size_t i = 0; i < meshes[k].positions.size(); i += meshes[k].body ? 97 : 13) {
            points.push_back(meshes[k].positions[i]);
            from.emplace_back(k, i);
        }
    // Two points far outside the dose, so that the grey case is met for certain. They belong to no
    // mesh and get no entry in `from`, which is why `from` is two shorter than `points`.
    points.push_back({0.0f, 0.0f, 400.0f});
    points.push_back({-400.0f, 0.0f, 0.0f});
    const fs::path list = dir / "points.txt";
    {
        // The inner scope closes the file, and so writes it out, before the script opens it.
        std::ofstream out(list);
        // Nine significant digits are enough to bring any 32-bit float back unchanged, so the
        // script samples the very same points.
        out.precision(9);
        for (const auto& p : points) out << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
    }
    const fs::path script = dir / "read.py";
    {
        std::ofstream out(script);
        // Columns run along the row direction, so u is divided by the column spacing and v by the
        // row spacing. The lower corner is held one short of the end: with 47 columns, u = 46 uses
        // columns 45 and 46 with weight 1 on the latter. The frame search is held within 1 and the
        // last frame in the same way, so a point on the first plane gets t = 0 and one on the last
        // t = 1. Uneven frame offsets are handled by dividing by the actual gap.
        out << R"PY(import sys
import numpy as np
import pydicom
ds = pydicom.dcmread(sys.argv[1])
a = ds.pixel_array.astype(np.float64) * float(ds.DoseGridScaling)
if a.ndim == 2:
    a = a[None]
ipp = np.array([float(v) for v in ds.ImagePositionPatient])
iop = [float(v) for v in ds.ImageOrientationPatient]
r, c = np.array(iop[:3]), np.array(iop[3:])
n = np.cross(r, c)
rs, cs = float(ds.PixelSpacing[0]), float(ds.PixelSpacing[1])
off = np.array([float(v) for v in ds.GridFrameOffsetVector])
for line in open(sys.argv[2]):
    p = np.array([float(v) for v in line.split()])
    d = p - ipp
    u, v, w = d @ r / cs, d @ c / rs, d @ n
    if not (0 <= u <= a.shape[2] - 1 and 0 <= v <= a.shape[1] - 1 and off[0] <= w <= off[-1]):
        print('none')
        continue
    def plane(k):
        u0, v0 = min(int(u), a.shape[2] - 2), min(int(v), a.shape[1] - 2)
        fu, fv = u - u0, v - v0
        q = a[k]
        return ((1 - fu) * (1 - fv) * q[v0, u0] + fu * (1 - fv) * q[v0, u0 + 1] + (1 - fu) * fv * q[v0 + 1, u0]
                + fu * fv * q[v0 + 1, u0 + 1])
    k1 = min(max(int(np.searchsorted(off, w)), 1), len(off) - 1)
    t = (w - off[k1 - 1]) / (off[k1] - off[k1 - 1])
    print(repr((1 - t) * plane(k1 - 1) + t * plane(k1)))
)PY";
    }
    // Needs the system's python3 with numpy and pydicom. Errors are merged into the output so that
    // a failed run explains itself.
    const auto r = qrv::testing::run_command("/usr/bin/python3 " + qrv::testing::quoted(script) + " " +
                                             qrv::testing::quoted(rd) + " " + qrv::testing::quoted(list) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    std::vector<std::optional<double>> doses;
    for (std::string line; std::getline(in, line);)
        doses.push_back(line == "none" ? std::nullopt : std::optional(std::stod(line)));
    // One answer per point keeps doses[i] paired with points[i]; an extra line in the output would
    // shift all those after it.
    ASSERT_EQ(doses.size(), points.size()) << r.output;
    constexpr float kReference = 60.0f;
    std::size_t inside = 0, warm = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto got = scene3d::dose_color(grid, kReference, points[i]);
        const auto want = doses[i] ? scene3d::band_color(static_cast<float>(*doses[i] / kReference))
                                   : std::array<std::uint8_t, 3>{90, 90, 90};
        inside += doses[i].has_value();
        // Counts points above a quarter of the reference, 15 Gy. Without such points the
        // comparison could pass on low-dose colours alone.
        warm += doses[i] && *doses[i] > 0.25 * kReference;
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], want[k], 1) << "point " << i << " channel " << k;
    }
    EXPECT_GE(warm, 20u);  // TARGET's vertices lie in the high dose
    EXPECT_LT(inside, points.size());  // and some points lie outside the grid

    // The painter's vertices: the band times the head-light.
    scene3d::Scene scene;
    scene.rect = {0, 0, 400, 400};
    scene.camera = {0.3f, -0.2f, 1.0f, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 120.0f}, false};
    scene.meshes = std::make_shared<const D3Window::Meshes>(meshes);
    // The scene keeps a bare pointer to the grid, so the study has to outlive every build made
    // from this scene.
    scene.dose = &grid;
    scene.reference_dose = kReference;
    scene.dose_on_surface = true;
    scene3d::Frame f;
    ASSERT_EQ(scene3d::build(f, scene), scene3d::Build::Sorted);
    // The frame lays the vertices out surface by surface, in the list's order.
    for (std::size_t j = 0; j < from.size(); ++j) {
        if (!doses[j]) continue;
        const auto [k, i] = from[j];
        // The second surface's vertices start right after all of the first's, so its vertex i sits
        // at the first's vertex count plus i.
        const std::size_t first = k == 0 ? 0 : meshes[0].positions.size();
        const auto band = scene3d::band_color(static_cast<float>(*doses[j] / kReference));
        const float shade = scene3d::head_light(meshes[k].normals[i], scene.camera.yaw, scene.camera.pitch);
        const std::uint32_t col = f.vertices[first + i].col;
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(double((col >> (8 * c)) & 255u), std::floor(band[c] * shade), 1.0) << "point " << j;
    }
}

}  // namespace
}  // namespace qrv::app::testing
