#include "app/frame/main_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/frame/job_table.hpp"
#include "app/platform/glfw_shell.hpp"
#include "app/platform/glfw_windows.hpp"
#include "app/platform/gpu.hpp"
#include "app/platform/shell.hpp"
#include "app/platform/vk_gui.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/widgets.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "store/settings.hpp"

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

// How long closing the viewer waits for a job that writes files: long enough for a whole export
// of a large study, and bounded, so that a writer stuck on a dead network share cannot keep a
// closed viewer alive for ever.
constexpr auto kWriterWait = std::chrono::minutes(10);
// How long the outcome of the jobs finished before closing stays on screen (seconds).
constexpr double kOutcomeShown = 3.0;

// The one window drawn while the viewer finishes an export before closing: the progress line and
// bar, then the outcome, in the middle of the program's window, wrapped inside it.
void draw_closing(const jobs::Closing& c) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float room = std::max(120.0f, vp->WorkSize.x - 48.0f - style.WindowPadding.x * 2.0f);
    const std::vector<std::string> lines = c.lines();
    float wrap = 0.0f;
    for (const std::string& line : lines) wrap = std::max(wrap, ImGui::CalcTextSize(line.c_str()).x);
    wrap = std::min(std::max(wrap, 320.0f), room);
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("Closing", nullptr, flags)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        for (const std::string& line : lines) widgets::text(line);
        if (!c.outcome()) {
            ImGui::ProgressBar(c.fraction(), ImVec2(wrap, 0.0f), nullptr);
            if (!c.progress_text().empty()) widgets::weak_text(c.progress_text());
        }
        ImGui::PopTextWrapPos();
    }
    ImGui::End();
}

// The window of one attempt with one GPU API (OpenGL or Vulkan), running frames until it is closed
// or `step` ends a scripted run.
Status run_window(bool vulkan, std::optional<fs::path> first, std::optional<fs::path> second,
                  const FrameStep* step = nullptr) {
    // Vulkan's device comes first, so that a driver that cannot draw fails before a window shows.
    std::unique_ptr<platform::VkGui> vk;
    if (vulkan) {
        auto opened = platform::VkGui::open();
        if (!opened) return fail(std::move(opened.error()));
        vk = std::move(*opened);
    }
    platform::window_api_hints(vulkan);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "quorvia");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorvia");
    clear_glfw_error();
    GLFWwindow* window = glfwCreateWindow(1680, 940, "Quorvia: Viewer", nullptr, nullptr);
    if (!window) return fail("{}", last_glfw_error("the window could not be created"));
    std::unique_ptr<Gpu> gpu;
    if (vulkan) {
        auto target = vk->attach(window);
        if (!target) {
            glfwDestroyWindow(window);
            return fail(std::move(target.error()));
        }
        gpu = make_vulkan_gpu(*vk, std::move(*target));
    } else {
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
        gpu = make_gl_gpu(window);
    }
    glfwSetWindowSizeLimits(window, 900, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
    auto icon = logo_pixels();
    GLFWimage image{256, 256, icon.data()};
    glfwSetWindowIcon(window, 1, &image);
    restore_geometry(window);

    GlfwShell shell(window, *gpu);
    glfwSetWindowUserPointer(window, &shell);
    glfwSetKeyCallback(window, on_key);  // ImGui's callbacks chain to this one

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    const bool platform_ok =
        vulkan ? ImGui_ImplGlfw_InitForVulkan(window, true) : ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!platform_ok || (!vulkan && !ImGui_ImplOpenGL3_Init("#version 330 core"))) {
        if (platform_ok) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        gpu.reset();
        glfwDestroyWindow(window);
        return fail("the {} renderer of the GUI could not start", vulkan ? "Vulkan" : "OpenGL");
    }
    if (vulkan) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;

    // Tool windows open as OS windows of their own.
    std::optional<platform::GlfwWindows> extra;
    if (vulkan) {
        extra.emplace(window, ImGui::GetCurrentContext(), vk.get());
    } else {
        extra.emplace(window, ImGui::GetCurrentContext());
    }
    platform::set_extra_windows(*ImGui::GetCurrentContext(), &*extra);

    {
        ViewerApp app = ViewerApp::create(shell, std::move(first), std::move(second), gpu->adapter());
        app.prefs.active_backend = vulkan ? gfx::Backend::Vulkan : gfx::Backend::OpenGL;

        const ImVec4 clear(0.04f, 0.04f, 0.04f, 1.0f);
        int frames_due = 2;
        double last_geometry_save = glfwGetTime();
        // Closing while an export runs: the window stays up, showing only the closing window,
        // until the export has ended (or the wait ran out) and its outcome has been read.
        std::optional<jobs::Closing> closing;
        std::optional<double> closes_at;
        bool script_over = false;
        for (;;) {
            if (glfwWindowShouldClose(window)) {
                if (!closing) {
                    closing = jobs::Closing::begin(app, kWriterWait);
                    if (!closing) break;
                    extra->hide_all();
                }
                glfwSetWindowShouldClose(window, GLFW_FALSE);  // a second close request waits as well
            }
            // The screenshot read back in the previous frame belongs to this one (a script step sees it too).
            shell.frame_shot_ = std::move(shell.next_shot_);
            shell.next_shot_.reset();
            if (step && !script_over && shell.idle_until_ && glfwGetTime() < *shell.idle_until_) {
                // A scripted run asked to wait as an interactive run does: the same wait, a frame
                // only for input or for a repaint the viewer asked for, until the wait ends.
                if (!await_frame(shell.repaint_at_, frames_due, shell.idle_until_)) continue;
                ++shell.idle_frames_;
            } else if (step && !script_over) {
                // A scripted run draws frame after frame; one that ends while the viewer finishes
                // an export before closing leaves the closing to go on.
                shell.idle_until_.reset();
                glfwWaitEventsTimeout(0.01);
                if (!(*step)(app, shell)) {
                    if (!closing) break;
                    script_over = true;
                }
            } else if (closing) {
                glfwWaitEventsTimeout(0.1);  // the progress line is drawn again ten times a second
            } else {
                (void)await_frame(shell.repaint_at_, frames_due, std::nullopt);
            }
            if (shell.repaint_at_ && glfwGetTime() >= *shell.repaint_at_) shell.repaint_at_.reset();
            if (glfwWindowShouldClose(window)) continue;  // the closing begins, or closes at once
            if (closing) {
                closing->update(std::chrono::steady_clock::now());
                if (closing->outcome() && !closes_at) closes_at = glfwGetTime() + kOutcomeShown;
                if (closes_at && glfwGetTime() >= *closes_at) break;
            }

            shell.frame_keys_.swap(shell.queued_keys_);
            shell.queued_keys_.clear();
            gpu->new_frame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            if (closing)
                draw_closing(*closing);
            else
                app.ui(shell);
            ImGui::Render();
            if (shell.shot_requested_) {
                // Read back before the frame is shown, handed to the next frame, which comes at once.
                shell.shot_requested_ = false;
                auto shot = std::make_shared<Screenshot>();
                gpu->draw(ImGui::GetDrawData(), clear, shot.get());
                if (shot->width > 0) shell.next_shot_ = std::move(shot);
                frames_due = std::max(frames_due, 2);
            } else {
                gpu->draw(ImGui::GetDrawData(), clear, nullptr);
            }
            extra->end_pass();
            shell.frame_keys_.clear();
            shell.frame_shot_.reset();
            --frames_due;

            if (glfwGetTime() - last_geometry_save >= 30.0) {
                save_geometry(window);
                last_geometry_save = glfwGetTime();
            }
        }
        save_geometry(window);
        // The export, if one ran, has ended or been waited for (its outcome was shown); the other
        // writers asked to stop get what is left of the wait.
        glfwHideWindow(window);
        extra->hide_all();
        const auto left = closing ? std::max(closing->deadline() - std::chrono::steady_clock::now(),
                                             std::chrono::steady_clock::duration::zero())
                                  : std::chrono::steady_clock::duration(kWriterWait);
        for (const std::string& line : jobs::quit(app, left).lines())
            std::fputs(fmt::format("quorvia: {}\n", line).c_str(), stderr);
    }  // the viewer's textures go back to the renderer before it ends
    platform::set_extra_windows(*ImGui::GetCurrentContext(), nullptr);
    extra.reset();
    if (!vulkan) ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwSetWindowUserPointer(window, nullptr);
    gpu.reset();
    vk.reset();
    glfwDestroyWindow(window);
    return {};
}

}  // namespace

std::uint64_t script_idle(Shell& shell, double until) {
    auto* s = dynamic_cast<GlfwShell*>(&shell);
    if (s == nullptr) return 0;
    const std::uint64_t drawn = s->idle_frames_;
    s->idle_frames_ = 0;
    s->idle_until_ = until;
    return drawn;
}

Status run_scripted_window(std::optional<fs::path> first, const FrameStep& step) {
    GlfwSession glfw;
    if (!glfw.ready) return glfw.ready;
    // The backend WGPU_BACKEND names (Vulkan, or Automatic: Vulkan, then OpenGL); OpenGL otherwise.
    const gfx::Backend b = gfx::from_env().value_or(gfx::Backend::OpenGL);
    if (b == gfx::Backend::Vulkan) return run_window(true, std::move(first), std::nullopt, &step);
    if (b == gfx::Backend::Automatic) {
        auto r = run_window(true, first, std::nullopt, &step);
        if (r) return r;
    }
    return run_window(false, std::move(first), std::nullopt, &step);
}

Status run_main_window(gfx::Backend backend, std::optional<fs::path> first, std::optional<fs::path> second) {
    GlfwSession glfw;
    if (!glfw.ready) return glfw.ready;
    switch (backend) {
        case gfx::Backend::Vulkan: return run_window(true, std::move(first), std::move(second));
        case gfx::Backend::OpenGL: return run_window(false, std::move(first), std::move(second));
        case gfx::Backend::Automatic: {
            // Vulkan, then OpenGL, in this one attempt.
            auto r = run_window(true, first, second);
            if (r) return r;
            auto gl = run_window(false, std::move(first), std::move(second));
            if (gl) return gl;
            return fail("Vulkan: {:#}; OpenGL: {:#}", r.error(), gl.error());
        }
        case gfx::Backend::Dx12:
        case gfx::Backend::Metal: return fail("{} is not available on this platform", gfx::label(backend));
    }
    return fail("unknown graphics backend");
}

int viewer_main(int argc, char** argv) {
    // The toolkit's dictionary is set up before any thread starts: making it sets an environment
    // variable for a moment, which a thread reading the environment at that time must not see.
    qrv::dcmtk_setup::ensure();
    std::optional<fs::path> first, second;
    if (argc > 1) first = fs::path(argv[1]);
    if (argc > 2) second = fs::path(argv[2]);

    std::optional<gfx::Backend> choice = gfx::from_env();
    if (!choice) choice = settings::load().graphics_backend;
    gfx::export_choice(*choice);

    const auto candidates = gfx::candidates(*choice);
    Error last;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto label = gfx::label(candidates[i]);
        if (i > 0)
            std::fputs(
                fmt::format("quorvia: {} did not work, trying {}\n", gfx::label(candidates[i - 1]), label).c_str(),
                stderr);
        Status r;
        try {
            r = run_main_window(candidates[i], first, second);
        } catch (...) {
            r = fail("the {} driver crashed while starting", label);
        }
        if (r) {
            // Workers still running (a load, say) end with the process: leaving without the static
            // destructors keeps them from running into torn-down libraries. Settings are already on disk.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        }
        std::fputs(fmt::format("quorvia: {} failed: {:#}\n", label, r.error()).c_str(), stderr);
        last = std::move(r.error());
    }
    std::fputs(
        "quorvia: no graphics backend on this machine could open a window. Set WGPU_BACKEND=dx12 (or vulkan, or "
        "opengl) to force one, or choose it under Settings > Graphics backend after the program starts.\n",
        stderr);
    std::fputs(fmt::format("{:#}\n", last).c_str(), stderr);
    return 1;
}

}  // namespace qrv::app
