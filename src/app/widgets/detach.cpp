#include "app/widgets/detach.hpp"

#include <algorithm>
#include <cfloat>

#include <imgui_internal.h>

#include "app/platform/extra_windows.hpp"
#include "app/widgets/glyphs.hpp"
#include "base/text.hpp"

namespace qrv::app::detach {

namespace {

using platform::memory;
using platform::pair_id;

template <class T>
std::optional<T> read(ImGuiContext& ctx, ImGuiID id) {
    auto& m = memory(ctx);
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
}

template <class T>
void write(ImGuiContext& ctx, ImGuiID id, T value) {
    memory(ctx)[id] = std::move(value);
}

const char* const kOnTopTip =
    "Keep this window above the main window while it is open. Off whenever a window is opened; not remembered.";

void body_area(const Options& options, const std::function<void()>& body) {
    if (options.scroll) {
        ImGui::BeginChild("##tool_window_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
        body();
        ImGui::EndChild();
    } else {
        body();
    }
}

bool embedded_window(const std::string& title, std::string_view id, bool& open, ImVec2 size, const Options& options,
                     const std::function<void()>& body) {
    ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(kMinSize, ImVec2(FLT_MAX, FLT_MAX));
    const std::string label = glyphs::map(title) + "###tool_window/" + std::string(id);
    bool ran = false;
    if (ImGui::Begin(label.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        body_area(options, body);
        ran = true;
    }
    ImGui::End();
    return ran;
}

}  // namespace

std::string window_title(std::string_view title) {
    std::size_t i = 0;
    while (i < title.size()) {
        std::size_t next = i;
        const char32_t c = text::next_utf8(title, next);
        if (text::is_alphabetic(c) || text::is_numeric(c) || text::is_alnum(c)) break;
        i = next;
    }
    return "Quorvia: " + std::string(title.substr(i));
}

ImVec2 default_size(ImVec2 given) {
    return ImVec2(std::max(given.x, kMinSize.x), given.y > 0.0f ? given.y : kStandardHeight);
}

Geometry geometry(ImGuiContext& ctx, std::string_view id) {
    return read<Geometry>(ctx, pair_id("tool_window_geometry", id)).value_or(Geometry{});
}

void set_geometry(ImGuiContext& ctx, std::string_view id, const Geometry& g) {
    write(ctx, pair_id("tool_window_geometry", id), g);
}

bool on_top(ImGuiContext& ctx, std::string_view id) {
    return read<bool>(ctx, pair_id("tool_window_on_top", id)).value_or(false);
}

bool show(ImGuiContext& ctx, std::string_view id, std::string title, bool& open, const Options& options,
          const std::function<void()>& body) {
    if (!open) return false;
    const std::string os_title = window_title(title);
    title.clear();
    const ImVec2 size = default_size(options.size);
    ImGuiContext* const main = &ctx;
    platform::ExtraWindows* layer = platform::extra_windows(ctx);
    if (!layer) return embedded_window(os_title, id, open, size, options, body);

    // Fresh when this window was not drawn in the previous pass of the main window.
    const auto pass = static_cast<std::uint64_t>(std::max(ctx.FrameCount, 0));
    const ImGuiID marker = pair_id("tool_window_last_pass", id);
    const auto last = read<std::uint64_t>(ctx, marker);
    const bool fresh = !last || (pass > *last ? pass - *last : 0) > 1;
    write(ctx, marker, pass);
    const ImGuiID top_id = pair_id("tool_window_on_top", id);
    if (fresh) write(ctx, top_id, false);

    platform::OsWindowSettings settings;
    settings.title = os_title;
    if (fresh) {
        const Geometry g = geometry(ctx, id);
        settings.inner_size = g.size.value_or(size);
        settings.min_inner_size = kMinSize;
        settings.resizable = true;
        settings.position = g.position;
    }
    const ImGuiID window_id = pair_id("tool_window", id);
    bool ran = false;
    const std::string bar_id = "tool_window_bar/" + std::string(id);
    const platform::OsWindowReport report = layer->show(window_id, settings, [&] {
        const bool top = read<bool>(*main, top_id).value_or(false);
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(vp->WorkPos);
        ImGui::SetNextWindowSize(vp->WorkSize);
        const std::string root = "###tool_window_root/" + std::string(id);
        ImGui::Begin(root.c_str(), nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        // The bar: one button at the right edge.
        const std::string label = glyphs::map("📌 Keep on top");
        const float bar_h = ImGui::GetFrameHeight() + 2.0f * ImGui::GetStyle().WindowPadding.y;
        ImGui::BeginChild(bar_id.c_str(), ImVec2(0.0f, bar_h), false, ImGuiWindowFlags_NoScrollbar);
        const float w = ImGui::CalcTextSize(label.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
        ImGui::SetCursorPos(
            ImVec2(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - w), (bar_h - ImGui::GetFrameHeight()) * 0.5f));
        if (top) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
        const bool clicked = ImGui::Button(label.c_str());
        if (top) ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kOnTopTip);
        ImGui::EndChild();
        ImGui::Separator();
        if (clicked) {
            write(*main, top_id, !top);
            layer->set_on_top(window_id, !top);
        }
        body_area(options, body);
        ran = true;
        ImGui::End();
    });
    if (report.outer_min) {
        Geometry g;
        g.position = report.outer_min;
        if (report.inner_size) {
            g.size = report.inner_size;
        } else if (report.outer_size) {
            g.size = report.outer_size;
        }
        set_geometry(ctx, id, g);
    }
    if (report.close_requested) open = false;
    return ran;
}

}  // namespace qrv::app::detach
