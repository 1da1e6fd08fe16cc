// Frames of the viewer while the anonymiser window shows the review of a folder's scan, in a real
// GLFW + OpenGL window (run it under Xvfb with llvmpipe; bench/app/dispatch_review.py does),
// against the same viewer's frames with the window closed (the bare frame), in the same run.
//
//   bench_dispatch_review DIR    scans DIR once, then 300 frames each way
//
// Prints "name value" lines: the median frame in milliseconds, the scan's file and row counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/viewer_app.hpp"
#include "support/gl_shell.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bench_dispatch_review DIR\n", stderr);
        return 2;
    }
    progress::Progress progress;
    auto scan = anonymize::scan(argv[1], progress);
    if (!scan) {
        std::fprintf(stderr, "scan failed: %s\n", scan.error().chain().c_str());
        return 1;
    }
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* w = glfwCreateWindow(1680, 940, "dispatch review", nullptr, nullptr);
    if (!w) return 1;
    glfwMakeContextCurrent(w);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 330 core")) return 1;
    bench::BenchShell shell;
    {
        app::ViewerApp viewer = app::ViewerApp::create(shell, std::nullopt, std::nullopt, std::nullopt);
        auto frame = [&] {
            glfwPollEvents();
            const auto t = Clock::now();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            viewer.ui(shell);
            ImGui::Render();
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(w, &fw, &fh);
            glViewport(0, 0, fw, fh);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(w);
            glFinish();
            return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        };
        auto run = [&](int n) {
            std::vector<double> ms;
            for (int i = 0; i < 20; ++i) frame();
            for (int i = 0; i < n; ++i) ms.push_back(frame());
            return median(ms);
        };
        const double bare = run(300);
        viewer.dialogs.anon_scan = std::move(*scan);
        viewer.dialogs.anon_folder.set(argv[1]);
        viewer.show_anonymize = true;
        const double review = run(300);
        std::printf("bare_frame %.3f\nreview_frame %.3f\nfiles %zu\nrows %zu\n", bare, review,
                    viewer.dialogs.anon_scan->files.size(), viewer.dialogs.anon_scan->findings.size());
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(w);
    glfwTerminate();
    return 0;
}
