// The tool-window host: each tool window is an OS window of its own (with a "📌 Keep on top"
// bar) or, where no further OS windows can be opened, a floating window in the main window. The
// owner calls it once per frame while its open flag is set; the host clears the flag on close.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <imgui.h>

namespace qrv::app::detach {

struct Options {
    ImVec2 size{320.0f, 0.0f};  // a height of 0 or less takes the standard height
    bool scroll = false;
};

// The remembered placement of a detached window (toolkit points, desktop coordinates).
struct Geometry {
    std::optional<ImVec2> position;  // outer top-left corner
    std::optional<ImVec2> size;      // inner size
};

inline const ImVec2 kMinSize{320.0f, 200.0f};
inline constexpr float kStandardHeight = 620.0f;

// "Quorvia: " and the title without its leading characters that are neither letters nor digits.
std::string window_title(std::string_view title);
// Width at least 320; a height of 0 or less gives 620.
ImVec2 default_size(ImVec2 given);
Geometry geometry(ImGuiContext& ctx, std::string_view id);
void set_geometry(ImGuiContext& ctx, std::string_view id, const Geometry& g);
// The keep-on-top flag of a window (false when none is stored).
bool on_top(ImGuiContext& ctx, std::string_view id);

// The host without the body's value: true when the body ran.
bool show(ImGuiContext& ctx, std::string_view id, std::string title, bool& open, const Options& options,
          const std::function<void()>& body);

// Shows a tool window; the body's value when it ran in this call (true for a body returning
// nothing), nothing otherwise.
template <class F>
auto tool_window(ImGuiContext& ctx, std::string_view id, std::string title, bool& open, const Options& options,
                 F&& body) {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<V> result;
    show(ctx, id, std::move(title), open, options, [&] {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(body)();
            result = true;
        } else {
            result.emplace(std::forward<F>(body)());
        }
    });
    return result;
}

}  // namespace qrv::app::detach
