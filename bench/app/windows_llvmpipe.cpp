// Frames of the viewer with the Export DICOM window open on a 10-phase 4D CT of 1,500 files, and
// with the archive window listing 1,000 studies, in a real GLFW + OpenGL window (run it under Xvfb
// with llvmpipe; bench/app/windows_llvmpipe.py does), against the same viewer's bare frame on the
// same data in the same run. The export tree is drawn as the window opens it (workspace, patient,
// study and 4D group nodes open, the series rows closed).
//
//   bench_windows_llvmpipe
//
// Prints "name value" lines: median frames in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/viewer_app.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/windows.hpp"
#include "support/bench_ct.hpp"
#include "support/gl_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool loading(const app::ViewerApp& a) {
    return a.load_job || a.pending_load || a.pending_files || a.pending_series || !a.restore_queue.empty();
}

}  // namespace

int main() {
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-windows-llvmpipe";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    const fs::path fourd = qrv_bench::ensure_4d_folder(10, 150);

    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* w = glfwCreateWindow(1680, 940, "windows llvmpipe", nullptr, nullptr);
    if (!w) return 1;
    glfwMakeContextCurrent(w);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 330 core")) return 1;
    bench::BenchShell shell;
    int status = 0;
    {
        app::ViewerApp viewer = app::ViewerApp::create(shell, fourd, std::nullopt, std::nullopt);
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
        const auto end = Clock::now() + std::chrono::minutes(10);
        frame();
        while (loading(viewer) && Clock::now() < end) frame();
        if (loading(viewer) || !viewer.slots[0].study) {
            std::fputs("the 4D CT did not load\n", stderr);
            status = 1;
        } else {
            std::printf("bare_frame_4d %.3f\n", run(300));
            viewer.scripted_menu = app::MenuRequests{};
            viewer.scripted_menu->export_dicom = true;
            const double open = run(300);
            std::printf("export_window_frame %.3f\nexport_window_open %d\n", open, viewer.windows.export_.open ? 1 : 0);
            viewer.windows.export_.open = false;
            viewer.windows.export_.plan.reset();

            std::printf("bare_frame_archive %.3f\n", run(300));
            viewer.archive_dir_text = (scratch / "archive").string();
            viewer.open_pacs_window();
            for (int i = 0; i < 600 && viewer.windows.pacs_job; ++i) frame();
            std::vector<archive::PatientEntry> list(1000);
            for (std::size_t i = 0; i < list.size(); ++i) {
                list[i].name = fmt::format("PATIENT^{}", i);
                list[i].id = fmt::format("ID{}", i);
                list[i].dir = scratch / "archive" / list[i].id;
                archive::StudyEntry s;
                s.uid = fmt::format("1.2.3.{}", i);
                s.date = "20240102";
                s.description = "Chest";
                s.modalities = {"CT", "RTSTRUCT"};
                s.files = 120;
                s.dir = list[i].dir / s.uid;
                list[i].studies.push_back(std::move(s));
            }
            if (!viewer.windows.pacs) {
                std::fputs("the archive window did not open\n", stderr);
                status = 1;
            } else {
                viewer.windows.pacs->patients = std::move(list);
                viewer.windows.pacs->expanded = 500;
                std::printf("archive_window_1000_frame %.3f\n", run(300));
            }
        }
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(w);
    glfwTerminate();
    fs::remove_all(scratch);
    return status;
}
