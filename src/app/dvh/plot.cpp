// The DVH chart, painted anew every frame from the dialog: background, grid and ticks, frame,
// axis titles, the curves (solid, dashed or dotted by dose), the legend and the hover read-out.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/dvh/window.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"

namespace qrv::app::dvh_win {

namespace {

// Multiplies all four channels, alpha included, so a factor below 1 makes a colour both darker and
// more transparent. Each channel is rounded and held to 0..255 before it is shifted back, which
// keeps it from spilling into its neighbour: 200 at 0.25 gives 50, and 255 gives 64.
ImU32 scaled(ImU32 c, float f) {
    auto ch = [&](int shift) {
        const float v = static_cast<float>((c >> shift) & 0xFF) * f;
        return static_cast<ImU32>(std::clamp(std::lround(v), 0L, 255L)) << shift;
    };
    return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

ImU32 weak_colour() {
    const ImGuiStyle& s = ImGui::GetStyle();
    ImVec4 t = s.Colors[ImGuiCol_TextDisabled];
    return ImGui::ColorConvertFloat4ToU32(t);
}

// Text anchored at a point: (ax, ay) in 0, 0.5, 1 of its width and height.
void anchored(ImDrawList* dl, ImFont* font, float size, ImVec2 at, float ax, float ay, ImU32 col,
              const std::string& s) {
    const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.c_str());
    dl->AddText(font, size, ImVec2(at.x - sz.x * ax, at.y - sz.y * ay), col, s.c_str());
}

// Text turned a quarter counter-clockwise, reading upwards, its unrotated top-left at `at`.
void upwards(ImDrawList* dl, ImFont* font, float size, ImVec2 at, ImU32 col, const std::string& s) {
    // The draw list is shared by the whole window, so its length before the text is added marks
    // where this text's vertices begin; the loop turns those and leaves earlier shapes alone.
    const int first = dl->VtxBuffer.Size;
    dl->AddText(font, size, at, col, s.c_str());
    // A quarter turn about the top-left corner: the text's left end stays there, the rest rises.
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
        ImVec2& p = dl->VtxBuffer[i].pos;
        const float dx = p.x - at.x, dy = p.y - at.y;
        // Screen y grows downwards, so subtracting dx sends the text up: a vertex 30 right of and
        // 10 below the corner lands 10 right of and 30 above it.
        p = ImVec2(at.x + dy, at.y - dx);
    }
}

}  // namespace

void plot(const DvhDialog& d, float height) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    // Read before the button is placed, because placing an item moves the cursor. The hover test
    // must likewise follow the button directly, as it asks about the last item.
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##dvh_plot", ImVec2(width, height), ImGuiButtonFlags_None);
    const bool hovered = ImGui::IsItemHovered();
    windows::detail::note("dvh_plot");
    // Where this window's toolkit coordinates start, for probes of its pixels.
    if (auto* sink = windows::detail::rect_sink()) {
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        (*sink)["dvh_origin"] = {vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
    }
    const Rect all{p0.x, p0.y, p0.x + width, p0.y + height};
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Each way out below needs its own PopClipRect, the early return for an empty chart included;
    // a missing pop would leave the window's draw list clipped to this rectangle.
    dl->PushClipRect(ImVec2(all.left, all.top), ImVec2(all.right, all.bottom), true);
    dl->AddRectFilled(ImVec2(all.left, all.top), ImVec2(all.right, all.bottom), ImGui::GetColorU32(ImGuiCol_FrameBg),
                      2.0f);
    ImFont* font = ImGui::GetFont();
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    if (d.curves.empty()) {
        anchored(dl, font, 13.0f, ImVec2((all.left + all.right) * 0.5f, (all.top + all.bottom) * 0.5f), 0.5f, 0.5f,
                 weak_colour(), std::string(kEmptyHint));
        dl->PopClipRect();
        return;
    }
    const Axes ax = axes(d);
    const Rect a = plot_area(all);
    const ImU32 grid = scaled(weak_colour(), 0.25f);
    const double xs = tick_step(ax.x_max, 8);
    for (double t : ticks(ax.x_max, xs)) {
        // The tick's share of the axis becomes the same share of the width: 15 on an axis to 60
        // sits a quarter of the way across. The clamp holds a tick beyond the end on the frame.
        const float x = a.left + (a.right - a.left) * static_cast<float>(std::clamp(t / ax.x_max, 0.0, 1.0));
        dl->AddLine(ImVec2(x, a.top), ImVec2(x, a.bottom), grid, 1.0f);
        anchored(dl, font, 10.0f, ImVec2(x, a.bottom + 3.0f), 0.5f, 0.0f, text, tick_label(t, xs));
    }
    const double ys = tick_step(ax.y_max, 6);
    for (double t : ticks(ax.y_max, ys)) {
        // Measured up from the bottom edge, since screen y grows downwards while volume grows
        // upwards.
        const float y = a.bottom - (a.bottom - a.top) * static_cast<float>(std::clamp(t / ax.y_max, 0.0, 1.0));
        dl->AddLine(ImVec2(a.left, y), ImVec2(a.right, y), grid, 1.0f);
        anchored(dl, font, 10.0f, ImVec2(a.left - 5.0f, y), 1.0f, 0.5f, text, tick_label(t, ys));
    }
    dl->AddRect(ImVec2(a.left, a.top), ImVec2(a.right, a.bottom), scaled(text, 0.6f), 0.0f, 0, 1.0f);
    anchored(dl, font, 10.0f, ImVec2((a.left + a.right) * 0.5f, all.bottom - 2.0f), 0.5f, 1.0f, text,
             fmt::format("Dose [{}]", ax.unit));
    const std::string vt = glyphs::map(d.volume_percent ? "Volume [%]" : "Volume [cm³]");
    const float vw = font->CalcTextSizeA(10.0f, FLT_MAX, 0.0f, vt.c_str()).x;
    // The turned text climbs from its starting point, so it starts half its length below the
    // middle: in an area from 50 to 250, a title 60 long starts at 180 and ends at 120. The min
    // keeps the start within a plot shorter than its title.
    upwards(dl, font, 10.0f, ImVec2(all.left + 2.0f, std::min((a.top + a.bottom) * 0.5f + vw * 0.5f, a.bottom)), text,
            vt);

    // Both buffers live outside the loop, so their storage is reused from curve to curve.
    std::vector<std::array<float, 2>> pts;
    std::vector<ImVec2> line;
    for (const auto& c : d.curves) {
        const ImU32 col = IM_COL32(c.colour[0], c.colour[1], c.colour[2], 255);
        pts.clear();
        for (const auto& [dose, vol] : curve_points(c, d.cumulative)) pts.push_back(map_point(dose, vol, c, d, ax, a));
        // Thinning follows the mapping, so it works on screen positions and not on doses.
        pts = thin_columns(pts);
        // The position of the curve's dose label among the axis groups picks the line style: the
        // first is solid, the second uses lengths 6 and 4, and all later ones share 2 and 3.
        const auto group = static_cast<std::size_t>(
            std::find(ax.dose_groups.begin(), ax.dose_groups.end(), c.dose_label) - ax.dose_groups.begin());
        auto stroke = [&](const std::vector<std::array<float, 2>>& piece) {
            line.clear();
            for (const auto& p : piece) line.emplace_back(p[0], p[1]);
            dl->AddPolyline(line.data(), static_cast<int>(line.size()), col, 0, 1.6f);
        };
        if (group == 0)
            stroke(pts);
        else
            for (const auto& piece : dashed(pts, group == 1 ? 6.0f : 2.0f, group == 1 ? 4.0f : 3.0f)) stroke(piece);
    }
    const auto rows = legend_rows(a, d.curves.size());
    // Row i belongs to curve i, and the row list sets how many curves get a legend entry, so it
    // must not be longer than the curve list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = d.curves[i];
        const float y = rows[i];
        dl->AddRectFilled(ImVec2(a.right - 150.0f, y + 3.0f), ImVec2(a.right - 136.0f, y + 6.0f),
                          IM_COL32(c.colour[0], c.colour[1], c.colour[2], 255));
        const std::string s = glyphs::map(legend_text(c, ax.dose_groups.size()));
        dl->AddText(font, 10.0f, ImVec2(a.right - 132.0f, y), text, s.c_str());
    }
    const ImVec2 m = ImGui::GetIO().MousePos;
    // The button also covers the margins with the tick labels, hence the second test against the
    // plot area itself.
    if (hovered && inside(a, m.x, m.y)) {
        dl->AddLine(ImVec2(m.x, a.top), ImVec2(m.x, a.bottom), scaled(text, 0.5f), 1.0f);
        std::string tip;
        for (const auto& l : hover_lines(d, ax, a, m.x)) {
            if (!tip.empty()) tip += '\n';
            tip += l;
        }
        widgets::tip(tip);  // the plot's button is still the last item
    }
    dl->PopClipRect();
}

}  // namespace qrv::app::dvh_win
