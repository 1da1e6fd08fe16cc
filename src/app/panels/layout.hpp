// Edge panels over Dear ImGui windows: a rectangle that panels shown at its edges take from, in
// the order they are shown (an earlier panel takes the outer place), and a central area that
// takes the rest. Content-sized panels are measured after drawing and use that height from the
// next frame on.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <imgui.h>

namespace qrv::app::panels {

enum class Edge { Left, Right, Top, Bottom };

// What a collapsible side panel keeps between frames: its width as the user left it, and how far
// it is open (0 collapsed … 1 open), which slides towards its shown flag.
struct SideState {
    float width = -1.0f;     // not set yet
    float openness = -1.0f;  // not set yet
};

// Seconds a side panel takes to slide fully in or out.
inline constexpr float kSlideSeconds = 0.15f;

class Layout {
public:
    Layout(ImVec2 origin, ImVec2 size, std::vector<std::string>& drawn, std::map<std::string, float>& heights,
           std::map<std::string, SideState>& sides, std::function<void()> animating);

    // The menu bar: a panel at the top that holds exactly one menu bar.
    void menu(const char* id, const std::function<void()>& content);
    // A top or bottom panel whose height follows its content (at least `min_height`).
    void band(const char* id, Edge edge, float min_height, const std::function<void()>& content);
    // A left or right panel of a fixed width; `fill` replaces the style's panel fill when given.
    // `padding` is the inner margin (x, y).
    void side(const char* id, Edge edge, float width, ImVec2 padding, const std::function<void()>& content);
    // Everything that is left, without margin, filled with `fill`.
    void central(const char* id, ImVec4 fill, const std::function<void()>& content);

    SideState& side_state(const std::string& id) { return sides_[id]; }
    // Tells the shell that an animation needs the next frame soon.
    void animating() const {
        if (animating_) animating_();
    }

    ImVec2 remaining_min() const { return min_; }
    ImVec2 remaining_max() const { return max_; }

private:
    bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, int extra_flags);

    ImVec2 min_;
    ImVec2 max_;
    std::vector<std::string>& drawn_;
    std::map<std::string, float>& heights_;
    std::map<std::string, SideState>& sides_;
    std::function<void()> animating_;
};

// A collapsible side panel with its 22-point strip at the window's edge: the strip's arrow button
// flips `shown`; its hover text is "Hide the {name} panel ({key})" or "Show the {name} panel ({key})".
// The panel slides in and out with a cubic ease-out and is resized by dragging its inner edge
// (at least 96 points wide).
void edge_panel(Layout& layout, const char* name, const char* key, const char* id, Edge edge, float width, bool& shown,
                const std::function<void()>& content);

}  // namespace qrv::app::panels
