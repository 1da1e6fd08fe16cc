// Cost of the tool-window dispatcher per frame with every window closed: 10,000 frames of a
// headless Dear ImGui context (no renderer) around `windows::window_pass` of a fresh viewer, against
// the same frames without it (the peer: NewFrame and Render alone), in the same run. Also the
// cost with the generator window open, for scale. Prints one line per figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/context.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/frame/window_pass.hpp"
#include "app/platform/shell.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/drr_win.hpp"

namespace fs = std::filesystem;
using namespace qrv::app;

namespace {

// Stands in for the platform window: pickers return nothing chosen, and output such as the
// clipboard or links is dropped, so no frame waits for a user or the desktop.
class NullShell final : public Shell {
public:
    // Time stands still, so anything timed by the shell's clock never sees it advance.
    double now() const override { return 0.0; }
    void repaint_after(double) override {}
    std::optional<fs::path> pick_folder(std::string_view) override { return std::nullopt; }
    std::vector<fs::path> pick_files(std::string_view) override { return {}; }
    pick::Reply dialog(std::string_view, const pick::Ask&) override { return {true, std::nullopt}; }
    void set_clipboard(std::string_view) override {}
    void open_url(std::string_view) override {}
    void set_theme(qrv::settings::Theme) override {}
    const std::vector<int>& key_presses() const override { return keys_; }
    float pixels_per_point() const override { return 1.0f; }
    ImTextureID create_texture(std::string_view, int, int, std::span<const std::uint8_t>) override {
        // Counting starts at 1, which keeps each handle distinct from the null texture.
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(++textures_));
    }
    void update_texture(ImTextureID, int, int, std::span<const std::uint8_t>) override {}
    void free_texture(ImTextureID) override {}

private:
    std::vector<int> keys_;
    int textures_ = 0;
};

// Mean milliseconds per frame of `frames` frames, with `work` inside each.
template <class F>
double per_frame_ms(int frames, F&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // No platform backend runs here to supply the time step, and ImGui requires a positive
        // one. Render() closes the frame and builds the draw lists, which nobody rasterises.
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        work();
        ImGui::Render();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
}

}  // namespace

int main() {
    // The process number in the name keeps parallel runs out of each other's folders.
    const fs::path home = fs::temp_directory_path() / fmt::format("qrv-bench-dispatch-{}", ::getpid());
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Stops ImGui from reading or writing a layout file, so window positions from an earlier run
    // cannot affect the figures.
    io.IniFilename = nullptr;
    // Without a backend the display size has to be given by hand before the first frame.
    io.DisplaySize = ImVec2(1680.0f, 940.0f);
    // Declared outside the block below because the viewer holds a pointer to it. The viewer in
    // turn is destroyed at the end of that block, before the ImGui context.
    NullShell shell;
    {
        ViewerApp app = ViewerApp::create(shell, std::nullopt, std::nullopt, std::nullopt);
        app.shell = &shell;
        constexpr int kFrames = 10000;
        std::vector<double> closed, bare;
        // Bare and full frames alternate, so a slow drift in machine speed touches both. The
        // smallest of five means is used later, as interruptions can only add time.
        for (int round = 0; round < 5; ++round) {
            bare.push_back(per_frame_ms(kFrames, [] {}));
            closed.push_back(per_frame_ms(kFrames, [&] {
                // The collecting and polling calls are timed together with the window pass, so the
                // figure covers all four.
                dispatch::collect_generation(app);
                dispatch::collect_rewrite(app);
                drr_win::poll_drr(app);
                windows::window_pass(app);
            }));
        }
        const double b = *std::min_element(bare.begin(), bare.end());
        const double c = *std::min_element(closed.begin(), closed.end());
        std::printf("frame without the dispatcher (peer): %.5f ms\n", b);
        std::printf("frame with the dispatcher, every window closed: %.5f ms\n", c);
        // The difference of the two minima is the dispatcher's own share. Noise can make it
        // slightly negative, hence the floor at zero.
        std::printf("dispatcher, every window closed: %.5f ms per frame (target 0.05)\n", std::max(c - b, 0.0));
        app.open.show_generator = true;
        // This figure is the whole frame, with the bare frame not subtracted, and it comes from a
        // single round of 2,000 frames. The collecting calls are left out.
        const double g = per_frame_ms(2000, [&] { windows::window_pass(app); });
        std::printf("frame with the generator window open: %.4f ms\n", g);
    }
    ImGui::DestroyContext();
    // With an error code, remove_all reports a failure instead of throwing, so leftover files do
    // not turn a finished run into a crash.
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
