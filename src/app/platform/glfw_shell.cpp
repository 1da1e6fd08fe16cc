#include "app/platform/glfw_shell.hpp"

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

#include "app/platform/glfw_windows.hpp"
#include "app/platform/x11_queue.hpp"
#include "app/viewer_app.hpp"
#include "base/fsio.hpp"
#include "store/settings.hpp"

extern char** environ;

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error = description ? description : fmt::format("GLFW error {}", code);
}

std::string last_glfw_error(std::string_view fallback) {
    return g_glfw_error.empty() ? std::string(fallback) : g_glfw_error;
}

class GlfwShell final : public Shell {
public:
    explicit GlfwShell(GLFWwindow* w) : window_(w) {}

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

    ImTextureID create_texture(std::string_view, int width, int height, std::span<const std::uint8_t> rgba) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 ? rgba.data()
                                                                                                           : nullptr);
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        if (rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    void free_texture(ImTextureID id) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
        glDeleteTextures(1, &tex);
    }

    // Frame bookkeeping of the run loop.
    std::optional<double> repaint_at_;
    std::vector<int> queued_keys_;
    std::vector<int> frame_keys_;

private:
    GLFWwindow* window_;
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

std::optional<AdapterKind> adapter_of_context() {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!renderer) return std::nullopt;
    const std::string r(renderer);
    if (r.find("llvmpipe") != std::string::npos || r.find("softpipe") != std::string::npos) return AdapterKind::Cpu;
    return AdapterKind::Other;
}

Status run_opengl(std::optional<fs::path> first, std::optional<fs::path> second, const FrameStep* step = nullptr) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "quorvia");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorvia");
    g_glfw_error.clear();
    GLFWwindow* window = glfwCreateWindow(1680, 940, "Quorvia: Viewer", nullptr, nullptr);
    if (!window) return fail("{}", last_glfw_error("the window could not be created"));
    glfwSetWindowSizeLimits(window, 900, 520, GLFW_DONT_CARE, GLFW_DONT_CARE);
    auto icon = logo_pixels();
    GLFWimage image{256, 256, icon.data()};
    glfwSetWindowIcon(window, 1, &image);
    restore_geometry(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    GlfwShell shell(window);
    glfwSetWindowUserPointer(window, &shell);
    glfwSetKeyCallback(window, on_key);  // ImGui's callbacks chain to this one

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        return fail("the OpenGL renderer of the GUI could not start");
    }

    // Tool windows open as OS windows of their own.
    std::optional<platform::GlfwWindows> extra;
    extra.emplace(window, ImGui::GetCurrentContext());
    platform::set_extra_windows(*ImGui::GetCurrentContext(), &*extra);

    ViewerApp app = ViewerApp::create(shell, std::move(first), std::move(second), adapter_of_context());

    int frames_due = 2;
    double last_geometry_save = glfwGetTime();
    while (!glfwWindowShouldClose(window)) {
        if (step) {
            // A scripted run draws frame after frame.
            glfwWaitEventsTimeout(0.01);
            if (!(*step)(app)) break;
        } else if (frames_due <= 0 && x11_events_queued()) {
            // Events that the GL driver's own reads left in the window system's queue: GLFW's
            // wait looks only at the connection, so it would sleep on top of them.
            glfwPollEvents();
            frames_due = 2;
        } else if (frames_due <= 0) {
            if (shell.repaint_at_) {
                const double wait = *shell.repaint_at_ - glfwGetTime();
                if (wait > 0.0)
                    glfwWaitEventsTimeout(wait);
                else
                    glfwPollEvents();
            } else {
                glfwWaitEvents();
            }
            // Input settles over two frames; a timed repaint needs one.
            frames_due = 2;
        } else {
            glfwPollEvents();
        }
        if (shell.repaint_at_ && glfwGetTime() >= *shell.repaint_at_) shell.repaint_at_.reset();
        if (glfwWindowShouldClose(window)) break;

        shell.frame_keys_.swap(shell.queued_keys_);
        shell.queued_keys_.clear();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        app.ui(shell);
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(0.04f, 0.04f, 0.04f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        extra->end_pass();
        shell.frame_keys_.clear();
        --frames_due;

        if (glfwGetTime() - last_geometry_save >= 30.0) {
            save_geometry(window);
            last_geometry_save = glfwGetTime();
        }
    }
    save_geometry(window);
    platform::set_extra_windows(*ImGui::GetCurrentContext(), nullptr);
    extra.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwSetWindowUserPointer(window, nullptr);
    glfwDestroyWindow(window);
    return {};
}

// Whether a Vulkan instance with at least one device can be made (functions reached through
// GLFW's loader, so nothing links the Vulkan library).
Status probe_vulkan() {
    if (!glfwVulkanSupported()) return fail("{}", last_glfw_error("no Vulkan loader or driver was found"));
    auto create = reinterpret_cast<PFN_vkCreateInstance>(glfwGetInstanceProcAddress(nullptr, "vkCreateInstance"));
    if (!create) return fail("the Vulkan loader has no vkCreateInstance");
    uint32_t n_ext = 0;
    const char** ext = glfwGetRequiredInstanceExtensions(&n_ext);
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quorvia";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = n_ext;
    info.ppEnabledExtensionNames = ext;
    VkInstance instance = VK_NULL_HANDLE;
    if (VkResult r = create(&info, nullptr, &instance); r != VK_SUCCESS)
        return fail("the Vulkan instance could not be created (VkResult {})", static_cast<int>(r));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        glfwGetInstanceProcAddress(instance, "vkEnumeratePhysicalDevices"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(glfwGetInstanceProcAddress(instance, "vkDestroyInstance"));
    uint32_t devices = 0;
    const VkResult r = enumerate ? enumerate(instance, &devices, nullptr) : VK_ERROR_INITIALIZATION_FAILED;
    if (destroy) destroy(instance, nullptr);
    if (r != VK_SUCCESS || devices == 0) return fail("no Vulkan device was found");
    return fail("this build draws its window with OpenGL only");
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

Status run_scripted_window(std::optional<fs::path> first, const FrameStep& step) {
    GlfwSession glfw;
    if (!glfw.ready) return glfw.ready;
    return run_opengl(std::move(first), std::nullopt, &step);
}

Status run_main_window(gfx::Backend backend, std::optional<fs::path> first, std::optional<fs::path> second) {
    GlfwSession glfw;
    if (!glfw.ready) return glfw.ready;
    switch (backend) {
        case gfx::Backend::Vulkan: return probe_vulkan();
        case gfx::Backend::OpenGL:
        case gfx::Backend::Automatic:
        // Automatic takes what works here: the OpenGL renderer.
            return run_opengl(std::move(first), std::move(second));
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
