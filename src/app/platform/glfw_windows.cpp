/*
 * Draws tool windows as OS windows of their own, each with its own ImGui context, from inside the
 * main window's frame. In a pass, show opens or updates the window of an id, runs its content and
 * marks it shown; end_pass then closes those left unmarked and clears the marks, so it belongs
 * after the last show of the pass. A non-null vk_ selects Vulkan, otherwise the windows use OpenGL
 * contexts that share objects with the main one. The font atlas is shared too, and its texture id
 * is saved and put back around the renderer calls that reset it.
 */
#include "app/platform/glfw_windows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/platform/vk_gui.hpp"

namespace qrv::app::platform {

// GLFW's user pointer refers to this object, so its address must not change; the map therefore
// holds it through a unique_ptr.
struct GlfwWindows::Window {
    GLFWwindow* window = nullptr;
    ImGuiContext* ctx = nullptr;
    std::unique_ptr<VkTarget> target;  // Vulkan's swapchain
    std::string title;
    bool shown = false;
    int lost = 0;  // pictures in a row that did not reach the window
};

namespace {

// Passes asked for in a row for a window whose picture did not reach it: a swapchain made anew
// draws at the next pass; one that cannot be made is not retried in a busy loop.
constexpr int kRedrawsForALostPicture = 3;

// Input of an extra window goes to its own GUI context.
template <class... A>
void with_context(GLFWwindow* w, void (*forward)(GLFWwindow*, A...), A... args) {
    // ImGui's GLFW callbacks write to the current context, whichever window the event came from,
    // hence the switch and the return to the previous one. A null pointer or context means a
    // window being set up or closed, and its event is dropped.
    auto* win = static_cast<GlfwWindows::Window*>(glfwGetWindowUserPointer(w));
    if (!win || !win->ctx) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(win->ctx);
    forward(w, args...);
    ImGui::SetCurrentContext(previous);
}

// These are installed by hand in show, because the backend is initialised with its own callback
// installation off.
void on_focus(GLFWwindow* w, int f) { with_context(w, &ImGui_ImplGlfw_WindowFocusCallback, f); }
void on_enter(GLFWwindow* w, int e) { with_context(w, &ImGui_ImplGlfw_CursorEnterCallback, e); }
void on_button(GLFWwindow* w, int b, int a, int m) { with_context(w, &ImGui_ImplGlfw_MouseButtonCallback, b, a, m); }
void on_scroll(GLFWwindow* w, double x, double y) { with_context(w, &ImGui_ImplGlfw_ScrollCallback, x, y); }
void on_key(GLFWwindow* w, int k, int s, int a, int m) { with_context(w, &ImGui_ImplGlfw_KeyCallback, k, s, a, m); }
void on_char(GLFWwindow* w, unsigned c) { with_context(w, &ImGui_ImplGlfw_CharCallback, c); }

// GLFW needs sizes above zero: 319.6 gives 320 and 0.2 gives 1.
int px(float v) { return std::max(1, static_cast<int>(std::lround(v))); }

}  // namespace

// Hints persist from one window creation to the next, so they are reset first. Vulkan presents
// through a swapchain and needs a window without a GL context.
void window_api_hints(bool vulkan) {
    glfwDefaultWindowHints();
    if (vulkan) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    } else {
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    }
}

GlfwWindows::GlfwWindows(GLFWwindow* main, ImGuiContext* main_ctx, VkGui* vk)
    : main_(main), main_ctx_(main_ctx), vk_(vk) {}

// The main window and its ImGui context must still exist here, since close reads the atlas through
// the current context. close leaves the map alone, so the loop may call it.
GlfwWindows::~GlfwWindows() {
    for (auto& [id, w] : windows_) close(*w);
    windows_.clear();
}

void GlfwWindows::close(Window& w) {
    if (!w.window) return;
    ImGuiContext* const previous = ImGui::GetCurrentContext();
    ImGuiContext* const ctx = w.ctx;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImTextureID font_texture = atlas->TexID;
    // The swapchain goes before the window it draws to.
    w.target.reset();
    // The GL renderer's shutdown deletes objects of this window's context, which must be current
    // for that.
    if (!vk_) glfwMakeContextCurrent(w.window);
    ImGui::SetCurrentContext(ctx);
    if (!vk_) ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    // Comes after the backends, whose data hangs on the context. The atlas survives, as a context
    // created with a given atlas does not own it.
    ImGui::DestroyContext(ctx);
    w.ctx = nullptr;
    glfwSetWindowUserPointer(w.window, nullptr);
    glfwDestroyWindow(w.window);
    w.window = nullptr;
    // If the closed context was the current one, going back to it would leave a dangling pointer.
    ImGui::SetCurrentContext(previous == ctx ? main_ctx_ : previous);
    if (!vk_) glfwMakeContextCurrent(main_);
    // The GL renderer's shutdown dropped the shared font texture's id from the atlas.
    atlas->SetTexID(font_texture);
}

OsWindowReport GlfwWindows::show(ImGuiID id, const OsWindowSettings& settings, const std::function<void()>& content) {
    OsWindowReport report;
    // Whatever context is current on entry is taken as the main one, so show is to be called
    // within the main pass, not from another window's content.
    ImGuiContext* const main_ctx = ImGui::GetCurrentContext();
    ImFontAtlas* const atlas = ImGui::GetIO().Fonts;
    const ImTextureID font_texture = atlas->TexID;
    // Copied before any switch and applied in every pass, so a change of theme reaches open
    // windows too.
    const ImGuiStyle style = ImGui::GetStyle();
    auto& slot = windows_[id];
    if (!slot) slot = std::make_unique<Window>();
    Window& w = *slot;
    if (!w.window) {
        window_api_hints(vk_ != nullptr);
        // Created hidden, so that the size is set before the window appears.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, settings.resizable ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, "quorvia");
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorvia");
        const ImVec2 size = settings.inner_size.value_or(ImVec2(320.0f, 200.0f));
        // Sharing with the main window lets this context draw textures created there, the font's
        // included.
        w.window = glfwCreateWindow(px(size.x), px(size.y), settings.title.c_str(), nullptr, vk_ ? nullptr : main_);
        if (w.window && vk_) {
            auto target = vk_->attach(w.window, false);
            if (target) {
                w.target = std::move(*target);
            } else {
                glfwDestroyWindow(w.window);
                w.window = nullptr;
            }
        }
        if (!w.window) {
            // This destroys `w`. A later show with the same id starts afresh.
            windows_.erase(id);
            // No further window here: the request counts as closed so the owner stops asking.
            report.close_requested = true;
            return report;
        }
        w.title = settings.title;
        glfwSetWindowUserPointer(w.window, &w);
        glfwSetWindowFocusCallback(w.window, on_focus);
        glfwSetCursorEnterCallback(w.window, on_enter);
        glfwSetMouseButtonCallback(w.window, on_button);
        glfwSetScrollCallback(w.window, on_scroll);
        glfwSetKeyCallback(w.window, on_key);
        glfwSetCharCallback(w.window, on_char);
        if (vk_) {
            // The main context's font texture stays the atlas's TexID.
            w.ctx = ImGui::CreateContext(atlas);
            ImGui::SetCurrentContext(w.ctx);
            ImGui::GetIO().IniFilename = nullptr;
            ImGui_ImplGlfw_InitForVulkan(w.window, false);
            // Tells ImGui that the renderer honours vertex offsets, which lets a draw list with
            // 16-bit indices pass 65535 vertices.
            ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
            ImGui::SetCurrentContext(main_ctx);
        } else {
            glfwMakeContextCurrent(w.window);
            // Swaps do not wait for the display's refresh; otherwise each extra window could add a
            // wait to the main frame.
            glfwSwapInterval(0);
            w.ctx = ImGui::CreateContext(atlas);
            ImGui::SetCurrentContext(w.ctx);
            ImGui::GetIO().IniFilename = nullptr;
            ImGui_ImplGlfw_InitForOpenGL(w.window, false);
            ImGui_ImplOpenGL3_Init("#version 330 core");
        // The shaders of this context, but the main context's font texture (shared): drop the copy.
            ImGui_ImplOpenGL3_CreateDeviceObjects();
            // Creating the device objects at once matters: left to the first NewFrame, the
            // renderer would upload its own font texture then and replace the shared id.
            // Destroying the copy clears the id, so it is set again.
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            atlas->SetTexID(font_texture);
            ImGui::SetCurrentContext(main_ctx);
            glfwMakeContextCurrent(main_);
        }
    }
    // Settings of a fresh opening, then the title of every pass.
    if (settings.min_inner_size)
        glfwSetWindowSizeLimits(w.window, px(settings.min_inner_size->x), px(settings.min_inner_size->y),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    // Applied in any pass that carries a size, so a caller that keeps sending one overrides the
    // user's resizing.
    if (settings.inner_size) glfwSetWindowSize(w.window, px(settings.inner_size->x), px(settings.inner_size->y));
    // Also brings back a window that hide_all has hidden.
    if (!glfwGetWindowAttrib(w.window, GLFW_VISIBLE)) glfwShowWindow(w.window);
    if (settings.position) {
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(w.window, &left, &top, &right, &bottom);
        // GLFW places the content area, while the setting names the outer corner: (100, 100) with
        // a frame of 1 left and 30 on top puts the content at (101, 130).
        glfwSetWindowPos(w.window, static_cast<int>(std::lround(settings.position->x)) + left,
                         static_cast<int>(std::lround(settings.position->y)) + top);
    }
    if (settings.title != w.title) {
        glfwSetWindowTitle(w.window, settings.title.c_str());
        w.title = settings.title;
    }
    w.shown = true;

    // The window's own pass.
    if (vk_) {
        ImGui::SetCurrentContext(w.ctx);
        ImGui::GetStyle() = style;
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // Runs in this window's context, so input, ids and layout seen by `content` are this
        // window's, not the main one's.
        content();
        ImGui::Render();
        // A failure costs this window's picture, not the pass; a picture that did not reach the
        // window (a fresh window resized by the window manager as it maps it) wakes the main loop
        // for another pass at once, or the window would stay empty until the next input.
        const Status drawn = w.target->draw(ImGui::GetDrawData(), ImVec4(0.06f, 0.06f, 0.06f, 1.0f), nullptr);
        // Counts failures in a row: the first three each wake the loop, a fourth does not, and one
        // picture that arrives sets the count back to 0.
        w.lost = !drawn || w.target->lost() ? w.lost + 1 : 0;
        if (w.lost > 0 && w.lost <= kRedrawsForALostPicture) glfwPostEmptyEvent();
        ImGui::SetCurrentContext(main_ctx);
    } else {
        glfwMakeContextCurrent(w.window);
        ImGui::SetCurrentContext(w.ctx);
        ImGui::GetStyle() = style;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        content();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w.window, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(0.06f, 0.06f, 0.06f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(w.window);
        ImGui::SetCurrentContext(main_ctx);
        // The main window's later GL calls rely on its context being current again.
        glfwMakeContextCurrent(main_);
    }

    // The flag is cleared, so one click is reported once. The window stays open until the owner
    // stops showing it and end_pass closes it.
    if (glfwWindowShouldClose(w.window)) {
        report.close_requested = true;
        glfwSetWindowShouldClose(w.window, GLFW_FALSE);
    }
    int x = 0, y = 0, iw = 0, ih = 0, left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowPos(w.window, &x, &y);
    glfwGetWindowSize(w.window, &iw, &ih);
    glfwGetWindowFrameSize(w.window, &left, &top, &right, &bottom);
    // The reverse of the placement above: content at (101, 130) with that frame gives (100, 100)
    // again.
    report.outer_min = ImVec2(static_cast<float>(x - left), static_cast<float>(y - top));
    report.outer_size = ImVec2(static_cast<float>(iw + left + right), static_cast<float>(ih + top + bottom));
    report.inner_size = ImVec2(static_cast<float>(iw), static_cast<float>(ih));
    return report;
}

// Does nothing for an id that is not open and remembers nothing, so it has to follow the show that
// opens the window.
void GlfwWindows::set_on_top(ImGuiID id, bool on_top) {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second->window)
        glfwSetWindowAttrib(it->second->window, GLFW_FLOATING, on_top ? GLFW_TRUE : GLFW_FALSE);
}

// A mark lasts one pass: a window survives only if show runs for it again before the next call.
void GlfwWindows::end_pass() {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!it->second->shown) {
            close(*it->second);
            it = windows_.erase(it);
        } else {
            it->second->shown = false;
            ++it;
        }
    }
}

// Windows keep their contexts and map entries here; only end_pass or the destructor closes them.
void GlfwWindows::hide_all() {
    for (auto& [id, w] : windows_)
        if (w->window) glfwHideWindow(w->window);
}

}  // namespace qrv::app::platform
