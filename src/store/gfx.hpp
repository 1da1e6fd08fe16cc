// The graphics backend vocabulary: the keys of the settings file and of WGPU_BACKEND, the labels
// of the Settings menu, the order in which backends are tried, and the export of the choice to
// the process environment.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qrv::gfx {

// In the order the Settings menu lists them.
enum class Backend { Automatic, Vulkan, Dx12, Metal, OpenGL };

// The key written in the settings file and in WGPU_BACKEND: "auto", "vulkan", "dx12", "metal", "opengl".
std::string_view key(Backend b);
// The label shown to the user: "Automatic", "Vulkan", "DirectX 12", "Metal", "OpenGL".
std::string_view label(Backend b);

// The backend named by a key or one of its aliases (trimmed, ASCII case ignored); empty text,
// "auto" and "default" name Automatic. Nothing for any other text.
std::optional<Backend> from_key(std::string_view text);
// WGPU_BACKEND through from_key; nothing when the variable is unset or not valid UTF-8.
std::optional<Backend> from_env();
// Puts the choice into WGPU_BACKEND unless the variable is already set (to anything, the empty
// text included) or the choice is Automatic. Call before any other thread exists.
void export_choice(Backend b);
// The backends to try in turn: the choice, then Vulkan, OpenGL and Automatic, each once.
std::vector<Backend> candidates(Backend chosen);
// The backends this platform can provide, in enumeration order (Linux: Automatic, Vulkan, OpenGL).
std::vector<Backend> offered();

}  // namespace qrv::gfx
