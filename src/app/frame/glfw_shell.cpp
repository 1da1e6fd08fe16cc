#include "app/frame/glfw_shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <vulkan/vulkan.h>  // before GLFW (a block of its own): declares its Vulkan entry points

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/frame/job_table.hpp"
#include "app/platform/glfw_windows.hpp"
#include "app/platform/shell.hpp"
#include "app/platform/vk_gui.hpp"
#include "app/platform/x11_queue.hpp"
#include "app/viewer_app.hpp"
#include "app/windows/state.hpp"
#include "base/fsio.hpp"
#include "store/settings.hpp"

extern char** environ;

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

// How long closing the viewer waits for a job that writes files: long enough for a whole export
// of a large study, and bounded, so that a writer stuck on a dead network share cannot keep a
// closed viewer alive for ever.
constexpr auto kWriterWait = std::chrono::minutes(10);

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error = description ? description : fmt::format("GLFW error {}", code);
}

std::string last_glfw_error(std::string_view fallback) {
    return g_glfw_error.empty() ? std::string(fallback) : g_glfw_error;
}

// The GPU side of the main window: the GUI's draw lists, the textures of ImGui::Image and the
// read-back of a drawn frame.
class Gpu {
public:
    virtual ~Gpu() = default;
    virtual void new_frame() = 0;
    // Draws the frame over `clear` and shows it; with `shot`, the picture is read back first.
    virtual void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) = 0;
    virtual ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void free_texture(ImTextureID id) = 0;
    virtual std::optional<AdapterKind> adapter() const = 0;
};

bool enough(std::span<const std::uint8_t> rgba, int width, int height) {
    return rgba.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// OpenGL 3.3 core through the packaged renderer of ImGui.
class GlGpu final : public Gpu {
public:
    explicit GlGpu(GLFWwindow* w) : window_(w) {}
    void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }
    void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) override {
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window_, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(clear.x, clear.y, clear.z, clear.w);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(data));
        if (shot && fw > 0 && fh > 0) {
            // The back buffer before the swap, bottom row first: turned to rows from the top.
            const std::size_t row = static_cast<std::size_t>(fw) * 4;
            std::vector<std::uint8_t> px(row * static_cast<std::size_t>(fh));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
            shot->width = fw;
            shot->height = fh;
            shot->rgba.resize(px.size());
            for (int y = 0; y < fh; ++y)
                std::copy_n(px.data() + static_cast<std::size_t>(fh - 1 - y) * row, row,
                            shot->rgba.data() + static_cast<std::size_t>(y) * row);
            for (std::size_t i = 3; i < shot->rgba.size(); i += 4) shot->rgba[i] = 255;
        }
        glfwSwapBuffers(window_);
    }
    ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     enough(rgba, width, height) ? rgba.data() : nullptr);
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        if (!enough(rgba, width, height)) return;
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    void free_texture(ImTextureID id) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
        glDeleteTextures(1, &tex);
    }
    std::optional<AdapterKind> adapter() const override {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (!renderer) return std::nullopt;
        const std::string r(renderer);
        if (r.find("llvmpipe") != std::string::npos || r.find("softpipe") != std::string::npos) return AdapterKind::Cpu;
        return AdapterKind::Other;
    }

private:
    GLFWwindow* window_;
};

// Vulkan through the renderer of vk_gui.
class VulkanGpu final : public Gpu {
public:
    VulkanGpu(platform::VkGui& gui, std::unique_ptr<platform::VkTarget> target)
        : gui_(gui), target_(std::move(target)) {}
    void new_frame() override {
        // The font atlas as a texture: at the first frame and whenever the atlas lost it.
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        if (!font_ || atlas->TexID != font_) {
            if (gui_.upload_fonts()) font_ = atlas->TexID;
        }
    }
    void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) override {
        if (auto r = target_->draw(data, clear, shot); !r) {
            // A lost device or surface: the frame is dropped and the message kept for the next one.
            if (!warned_) std::fputs(fmt::format("quorvia: {:#}\n", r.error()).c_str(), stderr);
            warned_ = true;
            return;
        }
        // A swapchain out of date at the present: the picture is drawn again at once (a few times
        // in a row at most, so a surface that cannot be drawn to is no busy loop).
        lost_ = target_->lost() ? lost_ + 1 : 0;
        if (lost_ > 0 && lost_ <= 3) glfwPostEmptyEvent();
    }
    ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) override {
        return gui_.create_texture(width, height, rgba);
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        gui_.update_texture(id, width, height, rgba);
    }
    void free_texture(ImTextureID id) override { gui_.free_texture(id); }
    std::optional<AdapterKind> adapter() const override {
        // Vulkan's enum: a driver may report a value newer than these headers, so the rest share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (gui_.device_type()) {
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return AdapterKind::Integrated;
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return AdapterKind::Discrete;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return AdapterKind::Virtual;
            case VK_PHYSICAL_DEVICE_TYPE_CPU: return AdapterKind::Cpu;
            default: return AdapterKind::Other;
        }
#pragma GCC diagnostic pop
    }

private:
    platform::VkGui& gui_;
    std::unique_ptr<platform::VkTarget> target_;
    ImTextureID font_ = nullptr;
    bool warned_ = false;
    int lost_ = 0;  // pictures in a row that did not reach the window
};

class GlfwShell final : public Shell {
public:
    GlfwShell(GLFWwindow* w, Gpu& gpu) : window_(w), gpu_(gpu) {}

    double now() const override { return glfwGetTime(); }
    void repaint_after(double seconds) override {
        const double at = now() + std::max(0.0, seconds);
        if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
    }
    std::optional<fs::path> pick_folder(std::string_view title) override {
        auto a = pick::desktop_dialog(title, pick::Ask{pick::Ask::Folder{}});
        return a ? std::optional<fs::path>(a->back()) : std::nullopt;
    }
    std::vector<fs::path> pick_files(std::string_view title) override {
        auto a = pick::desktop_dialog(title, pick::Ask{pick::Ask::Files{}});
        return a ? std::move(*a) : std::vector<fs::path>{};
    }
    void set_clipboard(std::string_view text) override { glfwSetClipboardString(window_, std::string(text).c_str()); }
    void close_main_window() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
    void open_url(std::string_view url) override {
        // xdg-open as a child without a shell; the waiting thread reaps it.
        std::string u(url);
        char prog[] = "xdg-open";
        char* argv[] = {prog, u.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0)
            std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
    void set_theme(settings::Theme theme) override {
        if (theme == settings::Theme::Light) {
            ImGui::StyleColorsLight();
        } else {
            ImGui::StyleColorsDark();
        }
    }
    const std::vector<int>& key_presses() const override { return frame_keys_; }
    float pixels_per_point() const override {
        float sx = 1.0f, sy = 1.0f;
        glfwGetWindowContentScale(window_, &sx, &sy);
        return sx;
    }
    void request_screenshot() override { shot_requested_ = true; }
    std::shared_ptr<const Screenshot> screenshot() const override { return frame_shot_; }

    ImTextureID create_texture(std::string_view, int width, int height, std::span<const std::uint8_t> rgba) override {
        return gpu_.create_texture(width, height, rgba);
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        gpu_.update_texture(id, width, height, rgba);
    }
    void free_texture(ImTextureID id) override { gpu_.free_texture(id); }

    // Frame bookkeeping of the run loop.
    std::optional<double> repaint_at_;
    std::optional<double> idle_until_;  // a scripted run waiting as an interactive one does
    std::uint64_t idle_frames_ = 0;     // frames drawn during the last such wait
    std::vector<int> queued_keys_;
    std::vector<int> frame_keys_;
    bool shot_requested_ = false;
    std::shared_ptr<const Screenshot> next_shot_;   // read back, for the next frame
    std::shared_ptr<const Screenshot> frame_shot_;  // this frame's

private:
    GLFWwindow* window_;
    Gpu& gpu_;
};

void on_key(GLFWwindow* w, int key, int, int action, int) {
    if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
    if (auto* shell = static_cast<GlfwShell*>(glfwGetWindowUserPointer(w))) shell->queued_keys_.push_back(key);
}

fs::path geometry_file() { return settings::config_dir() / "window_geometry.txt"; }

void save_geometry(GLFWwindow* w) {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(w, &x, &y);
    glfwGetWindowSize(w, &width, &height);
    std::error_code ec;
    fs::create_directories(geometry_file().parent_path(), ec);
    (void)fsio::write_atomic(geometry_file(), fmt::format("{} {} {} {}\n", x, y, width, height));
}

void restore_geometry(GLFWwindow* w) {
    auto text = fsio::read_all(geometry_file());
    if (!text) return;
    std::istringstream in(*text);
    int x = 0, y = 0, width = 0, height = 0;
    if (!(in >> x >> y >> width >> height)) return;
    if (width < 900 || height < 520 || width > 16384 || height > 16384) return;
    glfwSetWindowSize(w, width, height);
    glfwSetWindowPos(w, x, y);
}

// The frames to draw after a wait for events: input settles over two frames; a wait that ran to the
// repaint the viewer asked for (a playback step, say) needs one, so a timed run is not drawn twice
// per step.
int frames_after_wait(const std::optional<double>& repaint_at) {
    return repaint_at && glfwGetTime() >= *repaint_at ? 1 : 2;
}

// The wait before a frame, the same for the interactive viewer and for a scripted run that waits as
// it does: none while frames are due; otherwise until input, the repaint the viewer asked for, or
// `until` (the end of a scripted wait), whichever comes first. False when the wait ran to `until`
// with no repaint due: there is nothing to draw.
bool await_frame(const std::optional<double>& repaint_at, int& frames_due, std::optional<double> until) {
    if (frames_due > 0) {
        glfwPollEvents();
        return true;
    }
    if (x11_events_queued()) {
        // Events that the driver's own reads left in the window system's queue: GLFW's wait
        // looks only at the connection, so it would sleep on top of them.
        glfwPollEvents();
        frames_due = 2;
        return true;
    }
    std::optional<double> at = repaint_at;
    if (until && (!at || *until < *at)) at = until;
    if (at) {
        const double wait = *at - glfwGetTime();
        if (wait > 0.0)
            glfwWaitEventsTimeout(wait);
        else
            glfwPollEvents();
    } else {
        glfwWaitEvents();
    }
    frames_due = frames_after_wait(repaint_at);
    return !(until && glfwGetTime() >= *until && !repaint_at);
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
    g_glfw_error.clear();
    GLFWwindow* window = glfwCreateWindow(1680, 940, "Quorvia: Viewer", nullptr, nullptr);
    if (!window) return fail("{}", last_glfw_error("the window could not be created"));
    std::unique_ptr<Gpu> gpu;
    if (vulkan) {
        auto target = vk->attach(window);
        if (!target) {
            glfwDestroyWindow(window);
            return fail(std::move(target.error()));
        }
        gpu = std::make_unique<VulkanGpu>(*vk, std::move(*target));
    } else {
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
        gpu = std::make_unique<GlGpu>(window);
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
        app.active_backend = vulkan ? gfx::Backend::Vulkan : gfx::Backend::OpenGL;

        const ImVec4 clear(0.04f, 0.04f, 0.04f, 1.0f);
        int frames_due = 2;
        double last_geometry_save = glfwGetTime();
        while (!glfwWindowShouldClose(window)) {
            // The screenshot read back in the previous frame belongs to this one (a script step sees it too).
            shell.frame_shot_ = std::move(shell.next_shot_);
            shell.next_shot_.reset();
            if (step && shell.idle_until_ && glfwGetTime() < *shell.idle_until_) {
                // A scripted run asked to wait as an interactive run does: the same wait, a frame
                // only for input or for a repaint the viewer asked for, until the wait ends.
                if (!await_frame(shell.repaint_at_, frames_due, shell.idle_until_)) continue;
                ++shell.idle_frames_;
            } else if (step) {
                // A scripted run draws frame after frame.
                shell.idle_until_.reset();
                glfwWaitEventsTimeout(0.01);
                if (!(*step)(app, shell)) break;
            } else {
                (void)await_frame(shell.repaint_at_, frames_due, std::nullopt);
            }
            if (shell.repaint_at_ && glfwGetTime() >= *shell.repaint_at_) shell.repaint_at_.reset();
            if (glfwWindowShouldClose(window)) break;

            shell.frame_keys_.swap(shell.queued_keys_);
            shell.queued_keys_.clear();
            gpu->new_frame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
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
        // Files being written are finished before the program ends; the viewer leaves the screen
        // at once, its tool windows with it, so the one close request is seen to have worked.
        glfwHideWindow(window);
        extra->hide_all();
        for (const JobKind k : jobs::quit(app, kWriterWait))
            std::fputs(fmt::format("quorvia: {} was still writing when the viewer closed; its last file may be "
                                   "missing\n",
                                   job_name(k))
                           .c_str(),
                       stderr);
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

namespace {

// GLFW for the length of one attempt.
struct GlfwSession {
    Status ready;
    GlfwSession() {
        glfwSetErrorCallback(on_glfw_error);
        g_glfw_error.clear();
        if (!glfwInit()) ready = fail("{}", last_glfw_error("the window system could not be reached"));
    }
    ~GlfwSession() {
        if (ready) glfwTerminate();
    }
};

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
