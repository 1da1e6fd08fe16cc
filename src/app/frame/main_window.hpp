// The main window on GLFW 3.3 with Dear ImGui drawn by Vulkan (our own renderer) or OpenGL 3.3 core
// (ImGui's): one attempt with one graphics backend, which returns when the window is closed or
// could not be opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "store/gfx.hpp"

namespace qrv::app {

// Opens "Quorvia: Viewer" (1680 × 940, at least 900 × 520) with `backend`, builds the viewer with
// the two start-up paths and runs its frames until the window is closed. An error when the
// window, its GPU context or the GUI renderer cannot be made.
Status run_main_window(gfx::Backend backend, std::optional<std::filesystem::path> first,
                       std::optional<std::filesystem::path> second);

class ViewerApp;
class Shell;
// Called before each frame of a scripted run; false ends the run.
using FrameStep = std::function<bool(ViewerApp&, Shell&)>;
// The window of `run_main_window`, drawing frame after frame with `step` before each (the
// headless harness's scripts on a real display): OpenGL, or the backend that WGPU_BACKEND names
// (Vulkan, or Automatic: Vulkan, then OpenGL).
Status run_scripted_window(std::optional<std::filesystem::path> first, const FrameStep& step);
// From a step of that run: the window waits as an interactive run does (a frame only for input or
// for a repaint the viewer asks for) until `until` on the shell's clock, then calls the step
// again. Returns the frames drawn during the previous such wait.
std::uint64_t script_idle(Shell& shell, double until);

// The viewer's entry: backend choice, the attempts in turn with their messages on standard error,
// and the exit status (0 after the window was closed, 1 when no backend could open it).
int viewer_main(int argc, char** argv);

}  // namespace qrv::app
