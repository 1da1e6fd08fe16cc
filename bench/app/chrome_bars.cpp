// Cost of the three bars (menu bar, tool bar, status bar) per frame with four loaded workspaces:
// 5,000 frames of the harness's headless Dear ImGui context around the bars drawn in a window
// each, against the same frames without them (the peer: NewFrame and Render alone), in the same
// run; then the same with the File menu open and with the MCP server sub-menu open. Prints one
// line per figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/chrome/chrome.hpp"
#include "app/frame/bar_contexts.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "qrv-ui/harness.hpp"
#include "rt/gen_test_data.hpp"

namespace fs = std::filesystem;
using namespace qrv::app;

namespace {

template <class F>
double per_frame_ms(int frames, F&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        work();
        ImGui::Render();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
}

void bars(ViewerApp& app) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1680, 60));
    ImGui::Begin("bars", nullptr, ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoDecoration);
    MenuRequests req;
    if (ImGui::BeginMenuBar()) {
        chrome::menu_bar(menus_context(app), req);
        ImGui::EndMenuBar();
    }
    chrome::top_bar(bars_context(app));
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(0, 900));
    ImGui::SetNextWindowSize(ImVec2(1680, 40));
    ImGui::Begin("status", nullptr, ImGuiWindowFlags_NoDecoration);
    chrome::status_bar(bars_context(app));
    ImGui::End();
}

}  // namespace

int main() {
    const fs::path home = fs::temp_directory_path() / fmt::format("qrv-bench-bars-{}", ::getpid());
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path phantom = home / "phantom";
    qrv::gen_test_data::GenParams params;
    if (!qrv::gen_test_data::generate(phantom, params, [](std::string_view) {})) {
        std::fprintf(stderr, "cannot write the phantom\n");
        return 1;
    }
    {
        qrv::ui::Harness h;
        h.start();
        ViewerApp& app = h.app();
        for (int ws = 0; ws < kWorkspaces; ++ws) {
            app.model.open[static_cast<std::size_t>(ws)] = true;
            app.start_load(ws, phantom);
            if (!h.settle(600.0)) {
                std::fprintf(stderr, "the phantom did not load\n");
                return 1;
            }
        }
        app.features.struct_tools.tools_open = true;
        app.features.struct_tools.seg_tool = 4;  // Polygon: the target row and the mode buttons
        constexpr int kFrames = 5000;
        std::vector<double> with, bare;
        for (int round = 0; round < 5; ++round) {
            bare.push_back(per_frame_ms(kFrames, [] {}));
            with.push_back(per_frame_ms(kFrames, [&] { bars(app); }));
        }
        const double b = *std::min_element(bare.begin(), bare.end());
        const double w = *std::min_element(with.begin(), with.end());
        std::printf("frame without the bars (peer): %.5f ms\n", b);
        std::printf("frame with the three bars, four loaded workspaces: %.5f ms\n", w);
        std::printf("the three bars: %.5f ms per frame (target 0.5)\n", std::max(w - b, 0.0));
        // The File menu, then the MCP server sub-menu, held open by the pointer.
        auto held_open = [&](const char* menu, const char* nested) {
            ImGuiIO& io = ImGui::GetIO();
            per_frame_ms(2, [&] { bars(app); });
            auto at = [&](const std::string& name) {
                const auto r = app.frame.item_rects.at(name);
                io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
            };
            at(std::string("menu ") + menu);
            io.MouseDown[0] = true;
            per_frame_ms(1, [&] { bars(app); });
            io.MouseDown[0] = false;
            per_frame_ms(2, [&] { bars(app); });
            if (nested) {
                at(std::string("menu ") + menu + "/" + nested);
                per_frame_ms(3, [&] { bars(app); });
            }
            const double ms = per_frame_ms(2000, [&] { bars(app); });
            io.MousePos = ImVec2(800, 500);
            io.MouseDown[0] = true;
            per_frame_ms(1, [&] { bars(app); });
            io.MouseDown[0] = false;
            per_frame_ms(2, [&] { bars(app); });
            return ms - b;
        };
        std::printf("the bars with the File menu open: %.5f ms per frame\n", held_open("File", nullptr));
        std::printf("the bars with the MCP server sub-menu open: %.5f ms per frame\n",
                    held_open("Settings", "MCP server"));
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
