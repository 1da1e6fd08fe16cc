// Frame cost of the slice views in a real GLFW + OpenGL window (run it under Xvfb with llvmpipe;
// bench/app/view_frames.py does), with its peer in the same process.
//
//   bench_view_frames bare              three static 512 × 512 textures in three panes of a bare
//                                       Dear ImGui window: the peer
//   bench_view_frames viewer DIR        the viewer on DIR: idle frames (labels and crosshair), the
//                                       same with outlines and isodose lines of a synthetic
//                                       structure set and dose, one slice step per frame in each
//                                       plane, and the single-threaded extract, grey map and
//                                       upload of each plane
//   bench_view_frames fuse DIR          one fused plane of DIR's volume onto itself through a rigid
//                                       transform, per plane
//
// Every figure is the median of its frames in milliseconds, printed one per line as
// "name value"; a frame is timed from NewFrame to a finished glFinish after the swap.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/overlays.hpp"
#include "app/views/slice_view.hpp"
#include "base/progress.hpp"
#include "registration/transform3.hpp"
#include "study/loader.hpp"
#include "support/gl_shell.hpp"

namespace {

using namespace qrv;
using bench::BenchShell;
using bench::make_texture;
using bench::upload;
namespace views = qrv::app::views;
using geometry::Vec3;
using Clock = std::chrono::steady_clock;

// Converts to fractional milliseconds, so frames well under one millisecond keep their digits. The
// clock is a steady one, so a change of the system time cannot bend a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order of their frames. An even
// count gives the upper of the two middle values: 60 samples yield the 31st smallest, v[30]. No
// samples yield 0.0.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The GLFW window with its OpenGL context and the Dear ImGui context drawn into it. open() must
// have returned true before frame() is called.
struct Window {
    GLFWwindow* w = nullptr;

    // Sets up in a fixed order: GLFW first, then the hints, which only affect windows created
    // after them, then the current context, which the OpenGL backend needs for its own start. Any
    // failing step returns false, and main then gives up.
    bool open() {
        if (!glfwInit()) return false;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        w = glfwCreateWindow(1680, 940, "view frames", nullptr, nullptr);
        if (!w) return false;
        glfwMakeContextCurrent(w);
        // No waiting for the display's refresh; otherwise the swap would round short frames up to
        // the refresh interval.
        glfwSwapInterval(0);
        ImGui::CreateContext();
        // No settings file is read or written, so window positions from an earlier run cannot
        // change what is drawn.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::StyleColorsDark();
        // The false leaves the backend's GLFW input callbacks uninstalled, so key presses and
        // clicks on the window do not disturb a run.
        return ImGui_ImplGlfw_InitForOpenGL(w, false) && ImGui_ImplOpenGL3_Init("#version 330 core");
    }

    // One frame around `body`, in milliseconds.
    double frame(const std::function<void()>& body) {
        // Events are handled before the clock starts, so their cost is not part of the frame.
        glfwPollEvents();
        const auto t = Clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // The body runs between NewFrame and Render, the only stretch in which widgets and draw
        // lists may be filled.
        body();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(0.04f, 0.04f, 0.04f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(w);
        // Drawing commands may still be queued when the swap returns. Waiting for them here puts
        // the rendering itself into the measured time and keeps it from spilling into the next
        // frame.
        glFinish();
        return ms_since(t);
    }
};

// The floor for the viewer's figures: three images drawn by the same frame() but with no viewer
// code behind them. The textures are uploaded once, before the first frame, so no upload is timed.
int bare(Window& win, int frames) {
    constexpr int n = 512;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4));
    // i / 4 is the pixel's index, so the four bytes of a pixel are equal, alpha included: pixel 1
    // holds 7, and pixel 36 holds 252 % 251 = 1.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i / 4 * 7) % 251);
    GLuint tex[3];
    for (auto& t : tex) t = make_texture(n, n, px.data());
    std::vector<double> times;
    for (int f = 0; f < frames; ++f) {
        times.push_back(win.frame([&] {
            const ImGuiViewport* vp = ImGui::GetMainViewport();
            ImGui::SetNextWindowPos(vp->WorkPos);
            ImGui::SetNextWindowSize(vp->WorkSize);
            ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const float w = vp->WorkSize.x / 3.0f;
            for (int i = 0; i < 3; ++i) {
                const ImVec2 lo(vp->WorkPos.x + w * static_cast<float>(i), vp->WorkPos.y);
                // A square that fits the pane with a small margin. A work area of 1680 × 940 gives
                // panes 560 wide and a side of 560 * 0.97 = 543.2.
                const float side = std::min(w, vp->WorkSize.y) * 0.97f;
                const ImVec2 c(lo.x + w / 2, lo.y + vp->WorkSize.y / 2);
                dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex[i])),
                             ImVec2(c.x - side / 2, c.y - side / 2), ImVec2(c.x + side / 2, c.y + side / 2));
            }
            ImGui::End();
        }));
    }
    // Drops the first five frames, which carry one-time start-up costs. The min keeps the range
    // valid for shorter runs; with five frames or fewer nothing is left and the figure is 0.
    times.erase(times.begin(), times.begin() + std::min<std::size_t>(5, times.size()));
    std::printf("bare_frame %.3f\n", median(times));
    return 0;
}

// A structure set of nested cylinders and a Gaussian dose over the displayed volume, so that every
// plane shows outlines and isodose lines.
void add_overlays(loader::LoadedStudy& st) {
    const auto& v = *st.volume;
    const volume::Grid g = v.grid();
    // The middle of the lattice in index space, half-way between voxels for an even size: 512
    // columns give index 255.5. The cylinders and the dose share this centre.
    const Vec3 centre = g.position((v.dims[0] - 1) / 2.0, (v.dims[1] - 1) / 2.0, (v.dims[2] - 1) / 2.0);
    rtstruct::StructureSet set;
    set.label = "bench";
    const double radii[] = {150.0, 60.0, 25.0};
    const std::array<std::uint8_t, 3> colours[] = {{0, 200, 0}, {255, 0, 0}, {255, 255, 0}};
    for (int r = 0; r < 3; ++r) {
        rtstruct::Roi roi;
        roi.name = fmt::format("cyl{}", r);
        roi.color = colours[r];
        // Covers the middle two thirds of the slices: with 300 of them k runs from 50 to 249,
        // which makes 200 contours of 128 points for each cylinder.
        for (std::size_t k = v.dims[2] / 6; k < v.dims[2] * 5 / 6; ++k) {
            rtstruct::Contour c;
            const Vec3 z = g.position(0, 0, static_cast<double>(k));
            for (int a = 0; a < 128; ++a) {
                // The points stop one step short of a full turn, so the first point is not
                // repeated at the end of the contour.
                const double t = 2.0 * M_PI * a / 128.0;
                c.points.push_back({centre.x + radii[r] * std::cos(t), centre.y + radii[r] * std::sin(t), z.z});
            }
            roi.contours.push_back(std::move(c));
        }
        set.rois.push_back(std::move(roi));
    }
    st.structure_sets.push_back(std::move(set));

    rtdose::DoseGrid d;
    d.cols = 128;
    d.rows = 128;
    d.frames = 75;
    d.spacing = {4.0, 4.0};
    d.row_dir = {1, 0, 0};
    d.col_dir = {0, 1, 0};
    d.normal = {0, 0, 1};
    // Half the extent of the sample centres on each axis: 127 steps of 4 mm are 508 mm, half of
    // which is 254, and 74 steps are 296 mm, half of which is 148. A change of the size or spacing
    // has to be carried into these offsets and into the loop below.
    d.origin = {centre.x - 254.0, centre.y - 254.0, centre.z - 148.0};
    for (std::size_t f = 0; f < d.frames; ++f) d.frame_offsets.push_back(4.0 * static_cast<double>(f));
    d.dose.resize(d.cols * d.rows * d.frames);
    for (std::size_t f = 0; f < d.frames; ++f)
        for (std::size_t r = 0; r < d.rows; ++r)
            for (std::size_t c = 0; c < d.cols; ++c) {
                const double x = c * 4.0 - 254.0, y = r * 4.0 - 254.0, z = f * 4.0 - 148.0;
                // Columns run fastest, then rows, then frames. The peak of 60 falls between
                // samples in x and y: the nearest ones lie 2 mm off on both axes and hold about
                // 59.9. At 50 mm from the centre the dose is about 36.4.
                d.dose[(f * d.rows + r) * d.cols + c] =
                    static_cast<float>(60.0 * std::exp(-(x * x + y * y + z * z) / (2.0 * 50.0 * 50.0)));
            }
    d.max_dose = 60.0f;
    st.doses.push_back(std::move(d));
}

// Runs its stages in order on one viewer: load, idle, stepping, the plain per-plane work, then
// overlays. The overlays come last because they change the loaded study, and the earlier figures
// are meant to be without them. Returns 1 if the load takes over 300 seconds or ends without a
// volume.
int viewer(Window& win, const std::string& dir, int frames) {
    BenchShell shell;
    app::ViewerApp app = app::ViewerApp::create(shell, std::filesystem::path(dir), std::nullopt, std::nullopt);
    app.open.tree_panel_open = false;
    app.open.modules_panel_open = false;
    const auto load = Clock::now();
    // Frames keep being drawn while the load is running or pending, and the time limit is checked
    // after each of them.
    while (app.model.jobs[qrv::app::kLoadJob] || app.loading.pending_load) {
        win.frame([&] { app.ui(shell); });
        if (std::chrono::duration<double>(Clock::now() - load).count() > 300.0) return 1;
    }
    if (!app.model.slots[0].has_volume()) {
        std::fprintf(stderr, "no volume: %s\n", app.model.status ? app.model.status->c_str() : "");
        return 1;
    }
    for (int i = 0; i < 10; ++i) win.frame([&] { app.ui(shell); });  // the side panel settles
    // Times `frames` viewer frames and prints their median under the given name. `before` runs
    // ahead of each frame and outside its clock; a null one is skipped.
    auto run = [&](const char* name, const std::function<void()>& before) {
        std::vector<double> times;
        for (int f = 0; f < frames; ++f) {
            if (before) before();
            times.push_back(win.frame([&] { app.ui(shell); }));
        }
        std::printf("%s %.3f\n", name, median(times));
        // The draw data stays valid until the next NewFrame, so it can still be read here.
        std::printf("%s_vertices %d\n", name, ImGui::GetDrawData()->TotalVtxCount);  // of the last frame
        return median(times);
    };
    run("idle_frame", nullptr);
    auto& slot = app.model.slots[0];
    const auto vol = slot.study->volume;
    for (int p = 0; p < 3; ++p) {
        auto& view = slot.views[static_cast<std::size_t>(p)];
        const std::size_t n = views::slices_along(*vol, p);
        // Starts a quarter of the way in, and the frame below shows that slice untimed, so the
        // first timed frame is already a single step. With 300 slices the start is 75 and 60
        // frames show 76 to 135; past the last slice the view returns to 75.
        view.slice = n / 4;
        win.frame([&] { app.ui(shell); });
        run(p == 0   ? "step_axial"
            : p == 1 ? "step_sagittal"
                     : "step_coronal",
            [&] { view.slice = view.slice + 1 < n ? view.slice + 1 : n / 4; });
    }
    // The single-threaded extract, grey map and upload of each plane.
    const float lo = app.display.window.first - app.display.window.second / 2.0f;
    // Grey levels per unit of value; the max avoids a division by zero for a window of no width. A
    // centre of 40 and a width of 400 give lo = -160 and k = 0.6375, so the value 40 maps to 127.
    const float k = 255.0f / std::max(app.display.window.second, 1.0f);
    // Both buffers are kept across frames and planes, so most frames reuse their memory instead of
    // allocating.
    std::vector<int16_t> values;
    std::vector<std::uint8_t> rgba;
    for (int p = 0; p < 3; ++p) {
        const auto sz = render::plane_size(*vol, static_cast<std::uint8_t>(p));
        const int w = static_cast<int>(sz[0]), h = static_cast<int>(sz[1]);
        GLuint tex = make_texture(w, h, nullptr);
        std::vector<double> times;
        for (int f = 0; f < frames; ++f) {
            const auto t = Clock::now();
            // The slice changes with each frame and wraps at the end of the axis, so a run longer
            // than the plane's slice count stays in range.
            vol->extract_slice(p, static_cast<std::size_t>(f) % views::slices_along(*vol, p), values);
            rgba.resize(values.size() * 4);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto g = static_cast<std::uint8_t>(std::clamp((values[i] - lo) * k, 0.0f, 255.0f));
                rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = g;
                rgba[i * 4 + 3] = 255;
            }
            upload(tex, w, h, rgba.data());
            // Waits for the upload to finish, so that it counts in this frame's time.
            glFinish();
            times.push_back(ms_since(t));
        }
        glDeleteTextures(1, &tex);
        std::printf("%s %.3f\n", p == 0 ? "plain_axial" : p == 1 ? "plain_sagittal" : "plain_coronal", median(times));
    }
    // Outlines and isodose lines over every plane.
    add_overlays(*slot.study);
    slot.set = 0;
    // One flag for each of the three cylinders of add_overlays.
    slot.roi_visible.assign(3, true);
    slot.ref_dose = 60.0f;
    app.display.dose_display = 0;
    // The study was changed in place, so the model's revision is advanced before the next frame is
    // drawn.
    ++app.model.model_revision;
    // The middle slice of each plane passes through the cylinders and near the dose peak.
    for (auto& v : slot.views) v.slice = views::slices_along(*vol, v.plane) / 2;
    win.frame([&] { app.ui(shell); });
    run("idle_outlines_frame", nullptr);
    // The second overlay run differs from the one before only in this setting, so the gap between
    // their medians is the cost of the change. One untimed frame again comes first.
    app.display.dose_display = 2;
    win.frame([&] { app.ui(shell); });
    run("idle_overlays_frame", nullptr);
    std::size_t segments = 0, lines = 0;
    for (const auto& v : slot.views) {
        segments += v.isodose_segments.size();
        lines += v.isodose_lines.size();
    }
    std::printf("isodose_segments %zu\n", segments);
    std::printf("isodose_lines %zu\n", lines);
    return 0;
}

// Needs no window, since the plane is computed into memory. The volume serves as both images, so
// one directory is enough; a failed load, a missing volume or an empty result returns 1.
int fuse(const std::string& dir, int rounds) {
    progress::Progress progress;
    auto st = loader::load_directory(dir, progress);
    if (!st || !st->volume) return 1;
    const auto& v = *st->volume;
    const volume::Grid g = v.grid();
    const Vec3 c = g.position((v.dims[0] - 1) / 2.0, (v.dims[1] - 1) / 2.0, (v.dims[2] - 1) / 2.0);
    const auto t =
        registration::Transform3::of_rigid(registration::RigidTransform::make({0.03, -0.02, 0.05, 3.5, -2.25, 1.5}, c));
    for (int p = 0; p < 3; ++p) {
        const std::size_t s = views::slices_along(v, p) / 2;
        std::vector<int16_t> own;
        // The plane's own slice is extracted once, ahead of the rounds, so the figure covers the
        // fusion alone.
        v.extract_slice(p, s, own);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = Clock::now();
            const auto px = views::fuse_plane(v, p, s, own, v, t, false, {40.0f, 400.0f}, 0.5f);
            times.push_back(ms_since(t0));
            if (px.empty()) return 1;
        }
        std::printf("fuse_%s %.3f\n", views::plane_name(p), median(times));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Text that is not a number reads as 0 frames, and the medians then print as 0.
    const int frames = std::getenv("QRV_BENCH_FRAMES") ? std::atoi(std::getenv("QRV_BENCH_FRAMES")) : 60;
    // A fused plane gets a quarter of the frames but at least 5 rounds: 60 frames give 15, and 8
    // give 5. Without a directory the mode falls through to the usage message.
    if (mode == "fuse" && argc > 2) return fuse(argv[2], std::max(frames / 4, 5));
    if (mode != "bare" && !(mode == "viewer" && argc > 2)) {
        std::fprintf(stderr, "usage: bench_view_frames bare | viewer DIR | fuse DIR\n");
        return 2;
    }
    Window win;
    if (!win.open()) {
        std::fprintf(stderr, "no OpenGL window\n");
        return 1;
    }
    const int rc = mode == "bare" ? bare(win, frames) : viewer(win, argv[2], frames);
    // _Exit does not flush the standard streams, so figures still buffered, as when the output
    // goes to a pipe, would be lost without this.
    std::fflush(stdout);
    std::_Exit(rc);  // a finished load's thread may still be winding down
}
