#include "app/platform/glfw_shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/platform/dialogs.hpp"
#include "app/platform/x11_queue.hpp"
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

fs::path geometry_file() { return settings::config_dir() / "window_geometry.txt"; }

// The frames to draw after a wait for events: input settles over two frames; a wait that ran to the
// repaint the viewer asked for (a playback step, say) needs one, so a timed run is not drawn twice
// per step.
int frames_after_wait(const std::optional<double>& repaint_at) {
    return repaint_at && glfwGetTime() >= *repaint_at ? 1 : 2;
}

}  // namespace

std::string last_glfw_error(std::string_view fallback) {
    return g_glfw_error.empty() ? std::string(fallback) : g_glfw_error;
}

void clear_glfw_error() { g_glfw_error.clear(); }

void GlfwShell::open_url(std::string_view url) {
    // xdg-open as a child without a shell; the waiting thread reaps it.
    std::string u(url);
    char prog[] = "xdg-open";
    char* argv[] = {prog, u.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0)
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void on_key(GLFWwindow* w, int key, int, int action, int) {
    if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
    if (auto* shell = static_cast<GlfwShell*>(glfwGetWindowUserPointer(w))) shell->queued_keys_.push_back(key);
}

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

GlfwSession::GlfwSession() {
    glfwSetErrorCallback(on_glfw_error);
    g_glfw_error.clear();
    if (!glfwInit()) ready = fail("{}", last_glfw_error("the window system could not be reached"));
}

GlfwSession::~GlfwSession() {
    if (ready) glfwTerminate();
}

}  // namespace qrv::app
