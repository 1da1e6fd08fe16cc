// The peer of the detached tool windows' frames: a bare GLFW window that shows one texture of its
// own size through Dear ImGui's OpenGL 3 backend and swaps, frame after frame (run it under Xvfb
// with llvmpipe; bench/app/detached_frames.py does).
//
//   bench_glfw_swap WIDTH HEIGHT FRAMES    prints "swap_frame MS", the median frame
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "support/gl_shell.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_glfw_swap WIDTH HEIGHT FRAMES\n", stderr);
        return 2;
    }
    const int w = std::clamp(std::atoi(argv[1]), 16, 4096), h = std::clamp(std::atoi(argv[2]), 16, 4096);
    const int n = std::clamp(std::atoi(argv[3]), 10, 100000);
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* win = glfwCreateWindow(w, h, "swap", nullptr, nullptr);
    if (!win) return 1;
    glfwMakeContextCurrent(win);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    if (!ImGui_ImplGlfw_InitForOpenGL(win, false) || !ImGui_ImplOpenGL3_Init("#version 330 core")) return 1;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const GLuint tex = qrv::bench::make_texture(w, h, rgba.data());
    std::vector<double> ms;
    for (int i = 0; i < n + 20; ++i) {
        glfwPollEvents();
        const auto t = std::chrono::steady_clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::GetBackgroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex)),
                                                 ImVec2(0.0f, 0.0f), ImVec2(float(w), float(h)));
        ImGui::Render();
        glViewport(0, 0, w, h);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(win);
        glFinish();
        if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("swap_frame %.3f\n", ms[ms.size() / 2]);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}
