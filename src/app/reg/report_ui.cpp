// The run report's tables.
#include "app/reg/report_ui.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/reg/state.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app::reg {

namespace {

// Columns are sized to their content and are not stretched over the window; the row background
// gives the stripes.
constexpr ImGuiTableFlags kGrid = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;

// The font is pushed and popped around one text, so a caller can mix these figures with ordinary
// labels in the same row.
void mono(std::string_view s) {
    ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
    widgets::text(s);
    ImGui::PopFont();
}

void change_cell(double pct, bool dark, std::string_view unit = "") {
    // The answer is kept because the push and the pop below must agree; a colour pushed without
    // its pop would tint whatever is drawn next.
    const bool amber = amber_change(pct);
    if (amber)
        ImGui::PushStyleColor(ImGuiCol_Text, dark ? ImVec4(240 / 255.f, 190 / 255.f, 60 / 255.f, 1.f)
                                                  : ImVec4(146 / 255.f, 98 / 255.f, 0.f, 1.f));
    mono(fmt::format("{:+.2f}{}", pct, unit));
    if (amber) ImGui::PopStyleColor();
}

// A dash marks a value that was not measured, which a printed 0.00 would hide.
void number_or_dash(const std::optional<double>& v) {
    if (v)
        mono(fmt::format("{:.2f}", *v));
    else
        widgets::weak_text("-");
}

// The height of the scroll area the next grid is drawn in (0: a grid without one).
float g_scroll_height = 0.0f;

// The caller fills the table and calls EndTable only when this returns true, as ImGui requires.
// The padding is popped before returning, so the style stack is balanced in both cases.
bool begin_grid(const std::string& id, int columns) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.0f));  // 10 × 2 between cells
    // Inside a scroll area the grid scrolls itself, so its columns keep their widths.
    const bool scrolls = g_scroll_height > 0.0f;
    const ImGuiTableFlags flags = kGrid | (scrolls ? ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY : 0);
    const bool open = ImGui::BeginTable(id.c_str(), columns, flags, ImVec2(0.0f, g_scroll_height));
    ImGui::PopStyleVar();
    return open;
}

void cells(std::initializer_list<std::string_view> texts) {
    // An empty text still moves on by one column. The two-row heading of the surface and voxel
    // table relies on this to leave blank cells.
    for (auto t : texts) {
        ImGui::TableNextColumn();
        widgets::min_width();
        if (!t.empty()) head(t);
    }
}

}  // namespace

void head(std::string_view text) { widgets::text(text); }

void facts(std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The title is part of the table's id, so grids with different titles in one window keep
    // separate state.
    if (!begin_grid(fmt::format("{}##facts", title), 2)) return;
    for (const auto& [label, value] : rows) {
        // Skipped before the row is begun, so an empty value leaves no blank stripe behind.
        if (value.empty()) continue;
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        head(label);
        ImGui::TableNextColumn();
        widgets::text(value);
    }
    ImGui::EndTable();
}

void name_cell(const RunItem& item) {
    // The RMS value doubles as the mark of a rigid carry: when it is present, the word "rigid" and
    // the longer tip are drawn.
    if (item.rigid_rms_mm) {
        // The group turns the name and the word "rigid" into one ImGui item. Without it the last
        // item before the tip would be the word alone.
        ImGui::BeginGroup();
        // The cut is shorter than the 24 used below because "rigid" shares the cell. The full name
        // remains in the tip.
        widgets::text(ellipsis(item.name, 20));
        ImGui::SameLine();
        widgets::weak_text("rigid");
        ImGui::EndGroup();
        widgets::tip(
            fmt::format("{}\n\nCarried as a rigid body: shape and volume kept. The deformation departs from "
                        "that rigid body by {:.1f} mm RMS over the structure.",
                        item.name, *item.rigid_rms_mm));
    } else {
        widgets::text(ellipsis(item.name, 24));
        widgets::tip(item.name);
    }
}

void table_scroll(const std::pair<std::string, std::string>& id, const std::function<void()>& grid) {
    // Three style variables are pushed here and popped by count at the end, so a further push has
    // to raise that count.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4.0f, 4.0f));
    ImGui::PushID(fmt::format("{}##{}", id.first, id.second).c_str());
    // The height is the smaller of 14 text lines and the fixed cap. If the cap comes to 320
    // pixels, lines of 20 pixels give 280, and lines of 25 would give 350 and are held at 320.
    g_scroll_height = std::min(ImGui::GetTextLineHeightWithSpacing() * 14.0f, widgets::pt(320.0f));
    // The callback's begin_grid reads the height set just above, so a grid has to be begun inside
    // this call to scroll.
    grid();
    // Reset so that a grid drawn later outside a scroll area, such as a grid of facts, does not
    // take over this height and its scroll bars.
    g_scroll_height = 0.0f;
    ImGui::PopID();
    ImGui::PopStyleVar(3);
}

void warning_line(std::string_view text, bool dark, std::string_view name) {
    // The wrap position pushed here is the one PopTextWrapPos takes off at the end; the colour is
    // pushed inside it and popped first.
    widgets::push_visible_wrap();
    ImGui::PushStyleColor(ImGuiCol_Text, dark ? ImVec4(240 / 255.f, 190 / 255.f, 60 / 255.f, 1.f)
                                              : ImVec4(146 / 255.f, 98 / 255.f, 0.f, 1.f));
    widgets::text(fmt::format("⚠ {}", text), name);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

namespace {

// Per run its metric change, iterations, time, the anchor's Dice and where the results went.
void runs_table(const RunReport& r, const std::string& s, bool multi) {
    ImGui::PushID((s + "runs").c_str());
    table_scroll({s, "runs"}, [&] {
        // This returns from the callback alone, so table_scroll and the code after it still undo
        // what they pushed. The count is the five columns below plus the phase.
        if (!begin_grid(s + "runs_grid", multi ? 6 : 5)) return;
        ImGui::TableNextRow();
        if (multi) cells({"Phase"});
        cells({"Metric ▶", "Iters", "t, s", "Dice", "Filed as"});
        for (const auto& b : r.blocks) {
            ImGui::TableNextRow();
            if (multi) {
                ImGui::TableNextColumn();
                widgets::text(b.name);
            }
            ImGui::TableNextColumn();
            if (b.reg) {
                mono(registration::metric_change_text(b.reg->metric, b.reg->before, b.reg->after));
                widgets::tip(b.method);
                ImGui::TableNextColumn();
                mono(fmt::format("{}", b.reg->iterations));
                ImGui::TableNextColumn();
                mono(fmt::format("{:.1f}", b.reg->seconds));
            } else {
                // Without a registration the method's name stands in the metric column. This
                // branch fills three cells just as the other does, otherwise the Dice and filing
                // columns would shift to the left.
                widgets::weak_text(b.method.empty() ? "-" : b.method);
                ImGui::TableNextColumn();
                widgets::weak_text("-");
                ImGui::TableNextColumn();
                widgets::weak_text("-");
            }
            ImGui::TableNextColumn();
            if (!b.anchor) {
                widgets::weak_text("-");
            } else {
                // An anchor that is present but has no Dice did not land, which is worded
                // differently from the dash of a run without an anchor.
                if (b.anchor->dice)
                    mono(fmt::format("{:.2f} {}", *b.anchor->dice, b.anchor->verdict));
                else
                    mono("did not land");
                widgets::tip(fmt::format("{}: HD95 {:.1f} mm, centroids {:.1f} mm apart", b.anchor->anchor,
                                         b.anchor->hd95_mm, b.anchor->centroid_mm));
            }
            ImGui::TableNextColumn();
            if (!b.filed_as) {
                widgets::weak_text("-");
            } else {
                widgets::text(ellipsis(*b.filed_as, 28));
                widgets::tip(*b.filed_as);
            }
        }
        ImGui::EndTable();
    });
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

// The volumes of the source and the deformed structures, and the filed ones when shown.
void plain_volumes_table(const RunReport& r, const std::string& s, bool multi, bool dark) {
    // The count must equal the cells written per row: 4 for a plain report, 6 when both the phase
    // and the filed volumes are shown.
    const int columns = (multi ? 1 : 0) + 4 + (r.show_landed ? 1 : 0);
    if (!begin_grid(s + "vols_grid", columns)) return;
    ImGui::TableNextRow();
    if (multi) cells({"Phase"});
    cells({"Structure", "Source cm³", "Deformed cm³"});
    if (r.show_landed) cells({"Filed cm³"});
    cells({"Δ"});
    for (const auto& b : r.blocks)
        for (const auto& it : b.items) {
            ImGui::TableNextRow();
            if (multi) {
                ImGui::TableNextColumn();
                widgets::text(b.name);
            }
            ImGui::TableNextColumn();
            name_cell(it);
            ImGui::TableNextColumn();
            mono(fmt::format("{:.2f}", it.source_cm3));
            ImGui::TableNextColumn();
            mono(fmt::format("{:.2f}", it.deformed_cm3));
            if (r.show_landed) {
                ImGui::TableNextColumn();
                mono(fmt::format("{:.2f}", it.landed_cm3));
            }
            ImGui::TableNextColumn();
            // The percentage is taken from the landed volume even when its own column is hidden,
            // as in the text export.
            change_cell(change_pct(it.source_cm3, it.landed_cm3), dark, " %");
        }
    ImGui::EndTable();
}

// The filed structures' volumes both ways: from their surfaces and from their voxels.
void surface_voxel_volumes_table(const RunReport& r, const std::string& s, bool multi, bool dark) {
    // Seven columns are the structure's name and two groups of three; the phase makes an eighth.
    if (!begin_grid(s + "vols_contours", (multi ? 1 : 0) + 7)) return;
    ImGui::TableNextRow();
    // The first heading row names the two groups. No cell spans several columns here, so each
    // title stands over the first column of its group and two blank cells fill the rest.
    if (multi) cells({""});
    cells({""});
    ImGui::TableNextColumn();
    head("Surface-based, cm³");
    widgets::tip(
        "Surface-based: the volume enclosed by a closed triangle surface reconstructed from the contours - "
        "neighbouring slices joined by strips of triangles, the ends closed by caps half a slice beyond "
        "the last contours. See docs/volumes.md for the formulas.");
    cells({"", ""});
    ImGui::TableNextColumn();
    head("Voxels-based, cm³");
    widgets::tip(
        "Voxels-based: the contours rasterized on the image's lattice, counted and multiplied by the voxel "
        "volume - the figure every tool that works on a mask uses.");
    cells({"", ""});
    ImGui::TableNextRow();
    if (multi) cells({"Phase"});
    cells({"Structure", "Source", "Deformed", "Δ %", "Source", "Deformed", "Δ %"});
    for (const auto& b : r.blocks)
        for (const auto& it : b.items) {
            ImGui::TableNextRow();
            if (multi) {
                ImGui::TableNextColumn();
                widgets::text(b.name);
            }
            ImGui::TableNextColumn();
            name_cell(it);
            // Empty both for a structure that was not filed and for a filed one without a surface
            // volume, so one test below covers the two cases.
            std::optional<double> surface;
            if (it.filed) surface = it.filed->surface_cm3;
            ImGui::TableNextColumn();
            number_or_dash(it.source_surface_cm3);
            ImGui::TableNextColumn();
            number_or_dash(surface);
            ImGui::TableNextColumn();
            // A change needs both ends, so a missing source surface or a missing filed one gives a
            // dash and not a change of 0.
            if (it.source_surface_cm3 && surface)
                change_cell(change_pct(*it.source_surface_cm3, *surface), dark);
            else
                widgets::weak_text("-");
            ImGui::TableNextColumn();
            mono(fmt::format("{:.2f}", it.source_cm3));
            ImGui::TableNextColumn();
            if (it.filed)
                mono(fmt::format("{:.2f}", it.filed->voxel_cm3));
            else
                widgets::weak_text("-");
            ImGui::TableNextColumn();
            // The source voxel volume is there for every row, so filing alone decides whether a
            // change can be shown.
            if (it.filed)
                change_cell(change_pct(it.source_cm3, it.filed->voxel_cm3), dark);
            else
                widgets::weak_text("-");
        }
    ImGui::EndTable();
}

}  // namespace

void report_ui(const RunReport& r, std::string_view salt, bool dark) {
    const std::string s(salt);
    if (!r.note.empty()) {
        widgets::push_visible_wrap();
        widgets::text(r.note);
        ImGui::PopTextWrapPos();
    }
    // The phase column needs two blocks and at least one name. A lone named block gets no such
    // column, though its warning lines still begin with its name.
    const bool multi = r.blocks.size() >= 2 &&
                       std::any_of(r.blocks.begin(), r.blocks.end(), [](const RunBlock& b) { return !b.name.empty(); });
    const bool runs = std::any_of(r.blocks.begin(), r.blocks.end(),
                                  [](const RunBlock& b) { return b.reg || b.anchor || b.filed_as; });
    if (runs) runs_table(r, s, multi);
    // What the runs and the landings said of themselves, above the volumes they qualify.
    const auto warnings = r.warning_lines();
    // The index goes into the recorded name, so two warnings with the same text remain distinct.
    for (std::size_t i = 0; i < warnings.size(); ++i)
        warning_line(warnings[i], dark, fmt::format("{}warning {}", s, i));
    const bool items =
        std::any_of(r.blocks.begin(), r.blocks.end(), [](const RunBlock& b) { return !b.items.empty(); });
    // Returns before the id is pushed, so nothing is left to undo and no empty table is drawn.
    if (!items) return;
    bool any_filed = false;
    // One filed structure anywhere selects the surface and voxel table for the whole report. The
    // text export applies the same rule, so the copied columns match those on screen.
    for (const auto& b : r.blocks)
        for (const auto& it : b.items) any_filed = any_filed || it.filed.has_value();
    ImGui::PushID((s + "vols").c_str());
    table_scroll({s, "vols"}, [&] {
        if (!any_filed) {
            plain_volumes_table(r, s, multi, dark);
            // Leaves the callback only; the scroll area is still closed and the id popped
            // afterwards.
            return;
        }
        surface_voxel_volumes_table(r, s, multi, dark);
    });
    ImGui::PopID();
}

}  // namespace qrv::app::reg
