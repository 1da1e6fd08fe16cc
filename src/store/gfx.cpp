/*
 * Turns backend choices into text and back, and decides which backends are tried. from_key does
 * the matching of names, from_env feeds it the value of WGPU_BACKEND, and key supplies the word
 * that export_choice puts into that variable, so an exported choice reads back as the same
 * backend. The process environment is the only state shared between calls.
 */
#include "store/gfx.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/text.hpp"

namespace qrv::gfx {

std::string_view key(Backend b) {
    switch (b) {
        case Backend::Automatic: return "auto";
        case Backend::Vulkan: return "vulkan";
        case Backend::Dx12: return "dx12";
        case Backend::Metal: return "metal";
        case Backend::OpenGL: return "opengl";
    }
    return "auto";
}

std::string_view label(Backend b) {
    switch (b) {
        case Backend::Automatic: return "Automatic";
        case Backend::Vulkan: return "Vulkan";
        case Backend::Dx12: return "DirectX 12";
        case Backend::Metal: return "Metal";
        case Backend::OpenGL: return "OpenGL";
    }
    return "Automatic";
}

std::optional<Backend> from_key(std::string_view text) {
    std::string k(text::trim(text));
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Empty text is a choice here, not an unknown name: a variable that is set but blank yields
    // Automatic, while an unset one yields nothing in from_env.
    if (k.empty() || k == "auto" || k == "default") return Backend::Automatic;
    if (k == "vk" || k == "vulkan") return Backend::Vulkan;
    if (k == "dx" || k == "dx12" || k == "d3d12" || k == "directx" || k == "directx12") return Backend::Dx12;
    if (k == "mtl" || k == "metal") return Backend::Metal;
    if (k == "gl" || k == "gles" || k == "opengl") return Backend::OpenGL;
    return std::nullopt;
}

std::optional<Backend> from_env() {
    const char* v = std::getenv("WGPU_BACKEND");
    if (v == nullptr) return std::nullopt;
    const std::string_view s(v);
    if (text::lossy_utf8(s) != s) return std::nullopt;
    return from_key(s);
}

void export_choice(Backend b) {
    if (std::getenv("WGPU_BACKEND") != nullptr) return;
    // Leaving the variable unset keeps from_env answering nothing afterwards.
    if (b == Backend::Automatic) return;
    ::setenv("WGPU_BACKEND", std::string(key(b)).c_str(), 1);
}

std::vector<Backend> candidates(Backend chosen) {
    std::vector<Backend> out{chosen};
    // The search keeps the choice from being listed twice: OpenGL gives OpenGL, Vulkan, Automatic,
    // while Dx12 gives Dx12 followed by all three.
    for (Backend b : {Backend::Vulkan, Backend::OpenGL, Backend::Automatic})
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    return out;
}

std::vector<Backend> offered() {
    std::vector<Backend> out;
    for (Backend b : {Backend::Automatic, Backend::Vulkan, Backend::Dx12, Backend::Metal, Backend::OpenGL}) {
#if defined(__linux__)
        if (b == Backend::Dx12 || b == Backend::Metal) continue;
#endif
        out.push_back(b);
    }
    return out;
}

}  // namespace qrv::gfx
