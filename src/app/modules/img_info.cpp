// The "Image information" section: the header report of the series a workspace shows, its
// warnings, and what it and another workspace disagree about.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "app/modules/playback_sections.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/sections_internal.hpp"
#include "app/state/playback/state.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"
#include "study/imginfo.hpp"

namespace qrv::app::img_info {

namespace {

using sections::amber;
using sections::green;
using sections::usable;

// Any integer gives a valid slot index: -1 becomes 0, and a number past the end becomes the last
// slot.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

void coloured(const ImVec4& c, std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    widgets::text(s);
    ImGui::PopStyleColor();
}

// The text is measured after its glyphs are mapped and in the font current at the call, so a label
// must be measured under the font it is drawn in.
float text_width(std::string_view s) {
    const std::string m = glyphs::map(s);
    return ImGui::CalcTextSize(m.c_str(), m.c_str() + m.size()).x;
}

float widest(const std::vector<std::string>& labels) {
    float w = 0.0f;
    for (const auto& l : labels) w = std::max(w, text_width(l));
    return w;
}

// Measured in the monospaced face because `value_cell` draws in it; one digit's width then serves
// for each character.
float digit_width() {
    ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
    const float w = ImGui::CalcTextSize("0").x;
    ImGui::PopFont();
    return w;
}

// The remembered choice counts only while that workspace is among the candidates; otherwise the
// first candidate stands in. The choice itself is not overwritten, so it applies again once its
// workspace is back.
std::optional<int> partner(const InfoState& st, const std::vector<int>& others) {
    if (others.empty()) return std::nullopt;
    if (st.against && std::find(others.begin(), others.end(), *st.against) != others.end()) return st.against;
    return others.front();
}

// The first row with the label wins when several carry it. No value means the label is absent,
// which is not the same as an empty value.
std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& rows,
                                       std::string_view label) {
    for (const auto& [l, v] : rows)
        if (l == label) return v;
    return std::nullopt;
}

void comparison(InfoState& st, const Slots& slots, int w, int other) {
    // Each workspace has an entry of its own: fetching the partner's leaves this one in place.
    const imginfo::ImageInfo* here = info_report(st, slots, w);
    if (here == nullptr) return;
    const imginfo::ImageInfo& mine = *here;
    const imginfo::ImageInfo* there = info_report(st, slots, other);
    if (there == nullptr) return;
    // ImGui takes the ID from the part after "###", so the header stays folded or open when the
    // letters before it change.
    const std::string title =
        fmt::format("{} against {}###img_info_compare", workspace_letter(w), workspace_letter(other));
    if (!ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) return;
    const auto diffs = differences(mine, *there);
    if (diffs.empty()) {
        coloured(green(), "The two workspaces agree on all of it");
    } else {
        std::vector<std::string> labels;
        labels.reserve(diffs.size() + 1);
        for (const auto& d : diffs) labels.push_back(std::get<0>(d));
        // The heading shares the first column with the labels, so it takes part in the width.
        labels.emplace_back("Property");
        const float width = value_room(labels, 2);
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.0f));
        if (ImGui::BeginTable("img_info_compare_grid", 3,
                              ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX | ImGuiTableFlags_SizingFixedFit,
                              ImVec2(0.0f, 0.0f))) {
            ImGui::TableNextRow();
            for (const std::string& h : {std::string("Property"), std::string(1, workspace_letter(w)),
                                         std::string(1, workspace_letter(other))}) {
                ImGui::TableNextColumn();
                widgets::text(h);
            }
            for (const auto& [label, a, b] : diffs) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                widgets::text(label);
                ImGui::TableNextColumn();
                // The cell may show only the end of a long value; the tip gives it whole.
                if (value_cell(a, std::nullopt, width)) widgets::tip(a);
                ImGui::TableNextColumn();
                if (value_cell(b, std::nullopt, width)) widgets::tip(b);
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    }
    // Asked apart from the list above, which passes over a label that one of the reports lacks;
    // here such a gap counts as a difference.
    if (frames_differ(mine, *there)) {
        ImGui::Dummy(ImVec2(0.0f, 2.0f));
        widgets::weak_text(
            "Different frames of reference: nothing but a registration relates the two, and a structure set of one "
            "does not belong to the other.");
    }
}

}  // namespace

// The pointer leads into the cache entry of this workspace and holds until that entry is reset or
// rebuilt. Null means there is no volume, or no series at the active index.
const imginfo::ImageInfo* info_report(InfoState& info, const Slots& slots, int ws) {
    const StudySlot& s = slots[at(ws)];
    if (!s.has_volume()) return nullptr;
    const loader::LoadedStudy& st = *s.study;
    if (st.active_series >= st.series.size()) return nullptr;
    const loader::SeriesInfo& series = st.series[st.active_series];
    auto& entry = info.entries[at(ws)];
    // The report is reused only for the same series and the same volume object. Once the old
    // volume is gone its weak pointer locks to null, which cannot equal the present volume, so the
    // report is made anew.
    if (entry && entry->series_uid == series.series_instance_uid && entry->volume.lock() == st.volume)
        return &entry->info;
    entry = InfoEntry{series.series_instance_uid, st.volume, imginfo::describe(series, *st.volume)};
    return &entry->info;
}

// Section titles are dropped, so a label found in two sections appears twice, in section order.
std::vector<std::pair<std::string, std::string>> flatten(const imginfo::ImageInfo& info) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [title, rows] : info.sections)
        for (const auto& r : rows) out.emplace_back(r.label, r.value);
    return out;
}

// Rows follow the order of `kCompared`. "2.5" against "3" under one label gives a row; equal
// values, or a label that only one report has, give none.
std::vector<std::tuple<std::string, std::string, std::string>> differences(const imginfo::ImageInfo& a,
                                                                           const imginfo::ImageInfo& b) {
    const auto fa = flatten(a), fb = flatten(b);
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (std::string_view label : kCompared) {
        const auto va = first_value(fa, label), vb = first_value(fb, label);
        if (!va || !vb || *va == *vb) continue;
        out.emplace_back(std::string(label), *va, *vb);
    }
    return out;
}

// Compares the optional values themselves: two reports without the row agree, and a report with it
// differs from one without.
bool frames_differ(const imginfo::ImageInfo& a, const imginfo::ImageInfo& b) {
    return first_value(flatten(a), "Frame of reference") != first_value(flatten(b), "Frame of reference");
}

// Shortens only a text without white space, such as a long identifier, and keeps its end. One with
// a space comes back whole, since `value_cell` can wrap it.
std::string cell_text(std::string_view s, float width, float digit) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::next_utf8(s, i);
        if (text::is_space(c)) return std::string(s);
        chars.push_back(c);
    }
    // A room of 100 with digits 7 wide holds 14 characters. The digit counts as at least 1, which
    // rules out a division by zero.
    const double q = std::floor(static_cast<double>(width) / std::max(static_cast<double>(digit), 1.0));
    // Converting a double outside the range of the integer type is undefined, so both ends are
    // caught first; the negated test sends a NaN to 0 as well.
    const std::size_t fit = !(q > 0.0) ? 0
                                       : (q >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                              ? std::numeric_limits<std::size_t>::max()
                                              : static_cast<std::size_t>(q));
    const std::size_t limit = std::max<std::size_t>(fit, 6);
    if (chars.size() <= limit) return std::string(s);
    std::string out = "…";
    // The ellipsis takes one of the places: 20 characters with a limit of 14 become "…" and the
    // last 13.
    for (std::size_t i = chars.size() - (limit - 1); i < chars.size(); ++i) text::append_utf8(out, chars[i]);
    return out;
}

// Shares what the label column leaves among the value columns, after 10 points for each and 24
// more. With 600 available, a label of 100 and two columns, each gets (600 - 100 - 44) / 2 = 228.
// A narrow panel still gives 40.
float value_room(const std::vector<std::string>& labels, int columns) {
    const float label = widest(labels);
    const float avail = ImGui::GetContentRegionAvail().x;
    const float n = static_cast<float>(std::max(columns, 1));
    return std::max((avail - label - (10.0f * static_cast<float>(columns) + 24.0f)) / n, 40.0f);
}

// Draws one value and reports whether the mouse is over it, leaving the tip to the caller.
bool value_cell(std::string_view s, std::optional<ImVec4> colour, float width) {
    const std::string shown = cell_text(s, width, digit_width());
    ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopTextWrapPos();
    // Stretches the group to the full width, so a short value still reacts to the mouse across its
    // whole cell.
    ImGui::Dummy(ImVec2(width, 0.0f));
    ImGui::EndGroup();
    if (colour) ImGui::PopStyleColor();
    ImGui::PopFont();
    return ImGui::IsItemHovered();
}

void info_table(std::string_view title, const std::vector<imginfo::Row>& rows) {
    std::vector<std::string> labels;
    labels.reserve(rows.size());
    for (const auto& r : rows) labels.push_back(r.label);
    // The 34 is what `value_room` sets aside for one column, 10 + 24.
    const float width = std::max(ImGui::GetContentRegionAvail().x - widest(labels) - 34.0f, 40.0f);
    ImGui::PushID("img_info_grid");
    // Each section's table is named "grid", so the title in the ID stack is what keeps their
    // states apart.
    ImGui::PushID(title.data(), title.data() + title.size());
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.0f));
    if (ImGui::BeginTable("grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX | ImGuiTableFlags_SizingFixedFit,
                          ImVec2(0.0f, 0.0f))) {
        for (const auto& r : rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            widgets::text(r.label);
            ImGui::TableNextColumn();
            // A row with a note turns amber, and its tip carries the note below the full value.
            if (value_cell(r.value, r.note ? std::optional<ImVec4>(amber()) : std::nullopt, width))
                widgets::tip(r.note ? fmt::format("{}\n\n{}", r.value, *r.note) : r.value);
        }
        // EndTable may only follow a BeginTable that returned true, while the pops after it must
        // run in both cases.
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
    ImGui::PopID();
}

void image_info_section(InfoState& info, const Slots& slots, const OpenFlags& open, widgets::ItemRects& rects,
                        Shell* shell) {
    const bool unfolded = ImGui::CollapsingHeader("Image information");
    // Pushed after the header is drawn, so it enters the IDs of the body but not that of the
    // header.
    ImGui::PushID("modules");
    if (unfolded) {
        ImGui::Indent();
        image_info_body(info, slots, open, rects, shell);
        ImGui::Unindent();
    }
    ImGui::PopID();
    ImGui::Separator();
}

void image_info_body(InfoState& st, const Slots& slots, const OpenFlags& open, widgets::ItemRects& rects,
                     Shell* shell) {
    if (!any_volume(slots, open)) {
        widgets::weak_text("Load a workspace with an image volume");
        return;
    }
    // The remembered workspace may have been closed or emptied since the last frame. An open one
    // with a volume is sure to exist here, because the check above has passed.
    if (!usable(slots, open, st.workspace)) st.workspace = first_volume_slot(slots, open);
    std::array<bool, 4> avail{};
    for (int ws = 0; ws < kWorkspaces; ++ws) avail[at(ws)] = usable(slots, open, ws);
    if (const auto chosen = rows::workspace_row(st.workspace, avail, true)) st.workspace = *chosen;
    const int w = st.workspace;
    std::vector<int> others;
    for (int ws : open_slots(open))
        if (ws != w && usable(slots, open, ws)) others.push_back(ws);

    const widgets::RectScope scope(rects);
    const widgets::ItemNames names("info.");
    const bool again = widgets::small_tip_button("Read again",
                                                 "Read the series' headers again, after replacing the "
                                                 "files on disk",
                                                 "read_again");
    ImGui::SameLine();
    const bool copy = widgets::small_tip_button("Copy", "Put the whole report on the clipboard", "copy");
    if (!others.empty()) {
        ImGui::SameLine();
        widgets::checkbox("Compare", st.compare, "compare");
        widgets::tip("Show what this workspace and another disagree about");
        // With a single candidate there is nothing to choose, and `partner` takes it.
        if (st.compare && others.size() >= 2) {
            ImGui::SameLine();
            widgets::text("against");
            const auto current = partner(st, others);
            for (int o : others) {
                ImGui::SameLine();
                const char letter[2] = {workspace_letter(o), '\0'};
                if (widgets::chip(letter, current == o, fmt::format("against.{}", letter))) st.against = o;
            }
        }
    }
    // Dropping the entry before the fetch below makes the new report appear in this same frame.
    if (again) st.entries[at(w)].reset();
    const imginfo::ImageInfo* found = info_report(st, slots, w);
    if (found == nullptr) {
        widgets::weak_text("This workspace shows no image series");
        return;
    }
    const imginfo::ImageInfo& info = *found;
    if (copy && shell != nullptr) shell->set_clipboard(info.text());
    widgets::text(info.title);
    // The total is the sum of both counts: 97 read and 3 failed show as "3 of 100".
    if (info.files_failed != 0)
        coloured(amber(), fmt::format("{} of {} files could not be read", info.files_failed,
                                      info.files_read + info.files_failed));
    const auto warned = info.warnings();
    for (const imginfo::Row* r : warned) {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, ImGui::GetStyle().ItemSpacing.y));
        // The group joins the sign and the wrapped text into one item, so the tip after it belongs
        // to both.
        ImGui::BeginGroup();
        coloured(amber(), "⚠");
        ImGui::SameLine();
        widgets::push_visible_wrap();
        widgets::text(fmt::format("{}: {}", r->label, r->value));
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        ImGui::PopStyleVar();
        if (r->note) widgets::tip(*r->note);
        ImGui::Indent(14.0f);
        widgets::push_visible_wrap();
        widgets::weak_text(r->note.value_or(""));
        ImGui::PopTextWrapPos();
        ImGui::Unindent(14.0f);
    }
    if (warned.empty()) coloured(green(), "Nothing unusual");
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    for (const auto& [title, rows] : info.sections) {
        // Applied once only, so "Sampling" starts unfolded and the user's later folding is left
        // alone.
        ImGui::SetNextItemOpen(title == "Sampling", ImGuiCond_Once);
        if (ImGui::CollapsingHeader(title.c_str())) info_table(title, rows);
    }
    // The partner is worked out again here, after the chips, so a click on one changes the
    // comparison in the same frame.
    if (!others.empty() && st.compare)
        if (const auto p = partner(st, others)) comparison(st, slots, w, *p);
}

}  // namespace qrv::app::img_info
