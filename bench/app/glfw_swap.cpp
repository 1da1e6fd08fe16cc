// The peer of the detached tool windows' frames: a bare GLFW window that shows one texture of its
// own size through Dear ImGui's OpenGL 3 backend and swaps, frame after frame (run it under Xvfb
// with llvmpipe; bench/app/detached_frames.py does).
//
//   bench_glfw_swap WIDTH HEIGHT FRAMES    prints "swap_frame MS", the median frame
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/gl_shell.hpp"
#include "support/gl_window.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_glfw_swap WIDTH HEIGHT FRAMES\n", stderr);
        return 2;
    }
    const int w = std::clamp(std::atoi(argv[1]), 16, 4096), h = std::clamp(std::atoi(argv[2]), 16, 4096);
    const int n = std::clamp(std::atoi(argv[3]), 10, 100000);
    qrv::bench::GlBenchWindow window;
    if (!window.open(w, h, "swap")) return 1;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const GLuint tex = qrv::bench::make_texture(w, h, rgba.data());
    const double ms = window.median_frames(n, [&] {
        ImGui::GetBackgroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex)),
                                                 ImVec2(0.0f, 0.0f), ImVec2(float(w), float(h)));
    });
    std::printf("swap_frame %.3f\n", ms);
    return 0;
}
