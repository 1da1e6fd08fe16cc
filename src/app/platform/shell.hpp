// What the viewer asks of the window shell that runs it: the clock, repaint requests, the native
// file and folder dialogs, the clipboard, links, the theme and the keys pressed since the last
// frame. The GLFW shell provides it for the real window; the headless harness provides its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/platform/dialogs.hpp"
#include "app/platform/repaint.hpp"
#include "render/picture.hpp"
#include "store/settings.hpp"

namespace qrv::app {

// A picture of the main window as a frame drew it: RGBA, 8 bits a channel, rows from the top,
// physical pixels.
using Screenshot = picture::Picture;

class Shell : public Repaint {
public:
    // Seconds of the GUI clock (monotonic, starting anywhere).
    virtual double now() const = 0;
    // Asks for one folder; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
    // Asks for files; empty when the user cancels.
    virtual std::vector<std::filesystem::path> pick_files(std::string_view title) = 0;
    // Asks the desktop's dialog service (the dialog programs by default).
    virtual pick::Reply dialog(std::string_view title, const pick::Ask& ask) { return pick::run_dialog(title, ask); }
    virtual void set_clipboard(std::string_view text) = 0;
    // Asks the window layer to close the main window (the program then ends as on a window close).
    virtual void close_main_window() {}
    virtual void open_url(std::string_view url) = 0;
    // Applies a theme preference to the GUI toolkit's style.
    virtual void set_theme(settings::Theme theme) = 0;
    // Keys pressed since the previous frame (GLFW key codes), in order, repeats included.
    virtual const std::vector<int>& key_presses() const = 0;
    virtual float pixels_per_point() const = 0;
    // Asks for a screenshot of the main window as the current frame draws it; the picture is read
    // back before the frame is shown and arrives with the next frame, which comes by itself.
    virtual void request_screenshot() {}
    // The screenshot that arrived with this frame, if one did.
    virtual std::shared_ptr<const Screenshot> screenshot() const { return nullptr; }

    // Textures of the renderer, for ImGui::Image: RGBA, 8 bits a channel, row by row, linear
    // filtering and clamped edges. `name` is for diagnostics only.
    virtual ImTextureID create_texture(std::string_view name, int width, int height,
                                       std::span<const std::uint8_t> rgba) = 0;
    // Replaces the contents of a texture of the same size.
    virtual void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void free_texture(ImTextureID id) = 0;
};

}  // namespace qrv::app
