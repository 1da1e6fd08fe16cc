// Further OS windows for the tool windows. Dear ImGui 1.86 has no viewports, so each extra window
// is a GLFW window of its own with an ImGui context that shares the main context's font atlas and
// textures; the GUI thread draws it inside the main window's frame, with its own input. A GUI
// context without a registered layer embeds its tool windows instead.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace qrv::app::platform {

struct OsWindowSettings {
    std::string title;  // sent every pass
    // Sent on a fresh opening only.
    std::optional<ImVec2> inner_size;
    std::optional<ImVec2> min_inner_size;
    std::optional<ImVec2> position;  // outer top-left corner, desktop coordinates
    bool resizable = true;
};

struct OsWindowReport {
    bool close_requested = false;
    std::optional<ImVec2> outer_min;
    std::optional<ImVec2> outer_size;
    std::optional<ImVec2> inner_size;
};

class ExtraWindows {
public:
    virtual ~ExtraWindows() = default;
    // Shows the OS window `id` in this pass (opening it when it is not open) and draws `content`
    // into it at once, on the calling thread; a window not shown in a pass is closed.
    virtual OsWindowReport show(ImGuiID id, const OsWindowSettings& settings, const std::function<void()>& content) = 0;
    // Always on top, or the normal level.
    virtual void set_on_top(ImGuiID id, bool on_top) = 0;
};

// The layer of a GUI context (null: tool windows are embedded in the main window).
ExtraWindows* extra_windows(ImGuiContext& ctx);
void set_extra_windows(ImGuiContext& ctx, ExtraWindows* layer);

// The context's temporary memory: values of any type by id, for the life of the GUI context.
std::map<ImGuiID, std::any>& memory(ImGuiContext& ctx);
// The id of a (prefix, key) pair.
ImGuiID pair_id(std::string_view prefix, std::string_view key);

}  // namespace qrv::app::platform
