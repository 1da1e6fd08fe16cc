// Workspace rows and panes of the central area.
#include "app/central/rows.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/views/context.hpp"
#include "app/views/cursor.hpp"
#include "app/views/gestures.hpp"
#include "app/views/slice_view.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::views {

// Turns the stored pane lists into the rows of the central area and handles their menu edits,
// drawing and input. The menu and the drawing both read a row through effective_row, so both treat
// an empty list as the standard row and cut a longer one to four panes. The menu records edits
// while it draws and applies them after its loop. central_rows divides the area among the open
// workspaces and passes each rectangle to pane, which draws, takes input and adds the slice
// slider. It drops a maximised pane that no longer has a study or a place in its row.
std::vector<settings::PaneKind> effective_row(const ViewRows& view_rows, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return {};
    const auto& stored = view_rows[static_cast<std::size_t>(ws)];
    if (stored.empty()) return settings::Settings::default_row();
    return {stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(stored.size(), 4))};
}

bool row_shows_scene(const OpenFlags& open, const ViewRows& view_rows, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return false;
    // Workspace 0 is not checked against its open flag, so its row counts whatever the flag says.
    if (ws > 0 && !open[static_cast<std::size_t>(ws)]) return false;
    const auto row = effective_row(view_rows, ws);
    return std::find(row.begin(), row.end(), settings::PaneKind::ThreeD) != row.end();
}

bool apply_layout_edits(const Viewing& ctx, const LayoutEdits& e) {
    // An empty list is written out as the standard row before it is edited. Otherwise ticking 3D
    // on an untouched row would store a list of 3D alone, and unticking a pane would remove
    // nothing. Workspace numbers out of range are clamped.
    auto stored = [&](int ws) -> std::vector<settings::PaneKind>& {
        auto& row = ctx.view_rows[static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1))];
        if (row.empty()) row = settings::Settings::default_row();
        return row;
    };
    bool changed = false;
    if (e.toggle) {
        auto& row = stored(e.toggle->ws);
        if (e.toggle->on) {
            // Neither the limit of four nor a kind already present is checked here. The menu keeps
            // both rules by offering the tick for absent kinds, and only while the row has room.
            row.push_back(e.toggle->kind);
        } else {
            // Removes every entry of the kind. A list emptied this way would read as the standard
            // row again, which is why the menu disables the tick of a row's last pane.
            std::erase(row, e.toggle->kind);
        }
        changed = true;
    }
    if (e.reset) {
        ctx.view_rows[static_cast<std::size_t>(std::clamp(*e.reset, 0, kWorkspaces - 1))] =
            settings::Settings::default_row();
        changed = true;
    }
    if (e.move) {
        auto& row = stored(e.move->ws);
        const std::size_t p = e.move->position;
        const std::size_t q = e.move->left ? p - 1 : p + 1;  // wraps to a huge value left of 0
        // Both positions must lie in the stored row. In a row of three, moving position 2 right
        // gives q = 3, so nothing is swapped and the edit does not count as a change.
        if (p < row.size() && q < row.size()) {
            std::swap(row[p], row[q]);
            changed = true;
        }
    }
    if (changed && ctx.maximised) {
        // Tested on the effective row, so a kind that is stored behind the fourth place also
        // counts as gone and ends the maximised state.
        const auto row = effective_row(ctx.view_rows, ctx.maximised->first);
        if (std::find(row.begin(), row.end(), ctx.maximised->second) == row.end()) ctx.maximised.reset();
    }
    return changed;
}

bool view_layout_menu(const Viewing& ctx) {
    static constexpr std::pair<settings::PaneKind, const char*> kKinds[] = {{settings::PaneKind::Axial, "Axial"},
                                                                            {settings::PaneKind::Sagittal, "Sagittal"},
                                                                            {settings::PaneKind::Coronal, "Coronal"},
                                                                            {settings::PaneKind::ThreeD, "3D"}};
    constexpr std::size_t kRowLimit = 4;
    // Filled during the loop and applied after it, so the stored rows stay the same while their
    // lines are being drawn.
    LayoutEdits edits;
    for (int ws : ctx.model.open_slots()) {
        const auto row = effective_row(ctx.view_rows, ws);
        // The buttons and ticks have the same labels in each row and on each pane line, so the
        // workspace and then the kind go into their ImGui ids.
        ImGui::PushID(ws);
        ImGui::TextUnformatted(fmt::format("Row {}", workspace_letter(ws)).c_str());
        ImGui::SameLine();
        ImGui::BeginDisabled(row == settings::Settings::default_row());
        if (ImGui::Button("⟲ Reset")) edits.reset = ws;
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && row != settings::Settings::default_row())
            ImGui::SetTooltip("Back to the standard row: axial, sagittal and coronal, in that order");
        ImGui::EndDisabled();
        // The row's kinds with their positions, then the absent kinds.
        std::vector<std::pair<settings::PaneKind, std::optional<std::size_t>>> list;
        list.reserve(row.size() + std::size(kKinds));
        // An entry without a position is a pane the row lacks; the tick and both arrows follow
        // from that. A row of Axial and 3D lists Axial at 0 and 3D at 1, then Sagittal and Coronal
        // without a position.
        for (std::size_t i = 0; i < row.size(); ++i) list.emplace_back(row[i], i);
        for (const auto& [kind, label] : kKinds)
            if (std::find(row.begin(), row.end(), kind) == row.end()) list.emplace_back(kind, std::nullopt);
        for (const auto& [kind, position] : list) {
            const char* label = "3D";
            for (const auto& [k, l] : kKinds)
                if (k == kind) label = l;
            ImGui::PushID(static_cast<int>(kind));
            bool ticked = position.has_value();
            // These two conditions hold the limits of one and four panes for apply_layout_edits,
            // which relies on them. A tick is refused when the row is full, and the last pane
            // cannot be unticked.
            const bool full = !ticked && row.size() >= kRowLimit;
            const bool only = ticked && row.size() == 1;
            ImGui::BeginDisabled(full || only);
            if (ImGui::Checkbox(label, &ticked)) edits.toggle = LayoutEdits::Toggle{ws, kind, ticked};
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                if (full) {
                    ImGui::SetTooltip("%s", fmt::format("A row shows at most {} panes", kRowLimit).c_str());
                } else if (only) {
                    ImGui::SetTooltip("A row has to show something");
                } else if (kind == settings::PaneKind::ThreeD) {
                    ImGui::SetTooltip(
                        "Draw this workspace's surfaces in the row instead of in a window; the 3D button in the "
                        "toolbar steps aside while it is here");
                }
            }
            ImGui::EndDisabled();
            ImGui::SameLine();
            // The missing position is tested before it is dereferenced. An absent pane has both
            // arrows disabled, and the first pane of a row its left one.
            ImGui::BeginDisabled(!position || *position == 0);
            if (ImGui::Button("◀") && position) edits.move = LayoutEdits::Move{ws, *position, true};
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Move this pane one place left in the row");
            ImGui::EndDisabled();
            ImGui::SameLine();
            ImGui::BeginDisabled(!position || *position + 1 >= row.size());
            if (ImGui::Button("▶") && position) edits.move = LayoutEdits::Move{ws, *position, false};
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Move this pane one place right in the row");
            ImGui::EndDisabled();
            ImGui::PopID();
        }
        ImGui::PopID();
        if (ws == 0) ImGui::Separator();
    }
    return apply_layout_edits(ctx, edits);
}

// Records the pane's rectangle, then either hands a 3D pane to the scene or draws a slice view,
// handles its input and adds the slider. The workspace indexes the slots unchecked, so callers
// pass a valid one.
void pane(const Rows& rows, ImDrawList* dl, int ws, settings::PaneKind kind, ImVec2 lo, ImVec2 hi, bool first) {
    const Site& site = rows.site;
    const Viewing& ctx = site.view;
    // There is one entry per workspace and kind. An entry that exists is overwritten in place, so
    // redrawing does not lengthen the list.
    auto it = std::find_if(ctx.pane_rects.begin(), ctx.pane_rects.end(),
                           [&](const PaneRect& r) { return r.ws == ws && r.kind == kind; });
    if (it == ctx.pane_rects.end())
        it = ctx.pane_rects.insert(ctx.pane_rects.end(), PaneRect{ws, kind, {lo.x, lo.y}, {hi.x, hi.y}});
    it->min = {lo.x, lo.y};
    it->max = {hi.x, hi.y};
    if (kind == settings::PaneKind::ThreeD) {
        d3::scene_pane(rows.d3, dl, ws, lo, hi);
        return;
    }
    // The kind's numeric value serves as the index of the view, so the 3D kind has to be dealt
    // with before this point.
    const int view = static_cast<int>(kind);
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    // The highest slice index, 119 for 120 slices. It stays 0 without a volume, for an empty axis
    // and for a single slice, and in those cases there is no slider. The test on n keeps n - 1
    // from wrapping.
    std::size_t last = 0;
    if (slot.has_volume()) {
        const std::size_t n = slices_along(*slot.study->volume, view);
        last = n > 0 ? n - 1 : 0;
    }
    one_view(site, dl, ws, view, lo, hi, last > 0, first);
    // one_view also runs without a volume, but everything below reads the volume's geometry.
    if (!slot.has_volume()) return;
    {
        const ViewState& vs = slot.views[static_cast<std::size_t>(view)];
        const PlaneGeometry g = layout(*slot.study->volume, view, vs.slice, vs.zoom, vs.pan, lo, hi);
        const bool phases = play::fourd_phases(ctx.model.slots, ws).has_value();
        if (const auto target = view_input(site, ws, view, g, lo, hi, last > 0, phases)) {
            // The pane whose button started the run is the one a recording of it captures.
            ctx.playback.play.run_origin = play::RunOrigin{ws, static_cast<std::uint8_t>(view)};
            play::toggle_play(ctx.calls.host().playing(), *target, ctx.shell != nullptr ? ctx.shell->now() : 0.0);
        }
    }
    if (last == 0) return;
    dl->AddRectFilled(ImVec2(lo.x, hi.y - 22.0f), hi, IM_COL32(0, 0, 0, 90));
    ViewState& vs = slot.views[static_cast<std::size_t>(view)];
    // The slider works in int while slices are counted in std::size_t. The cap of 2^30 =
    // 1073741824 keeps the cast within the range of int.
    const int max = static_cast<int>(std::min<std::size_t>(last, 1u << 30));
    // A slice beyond the end is limited for display here; the view's own slice changes only when
    // the slider is moved.
    int value = static_cast<int>(std::min<std::size_t>(vs.slice, last));
    ImGui::SetCursorScreenPos(ImVec2(lo.x + 10.0f, hi.y - 18.0f));
    // Gives each slider its own id as long as view stays below 4: workspace 1 with view 2 gives 6,
    // and workspace 2 starts at 8.
    ImGui::PushID(ws * 4 + view);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 0.0f));
    ImGui::SetNextItemWidth(std::max(1.0f, hi.x - lo.x - 20.0f));
    if (ImGui::SliderInt("##slice", &value, 0, max, "", ImGuiSliderFlags_AlwaysClamp)) {
        vs.slice = static_cast<std::size_t>(std::clamp(value, 0, max));
        carry_slice(Cursors(ctx.model, ctx.sync_workspaces), ws, static_cast<std::size_t>(view), vs.slice);
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

namespace {

// The size of the central area's titles; every other line there is at the UI font's own size.
constexpr float kTitleSize = 15.0f;

// `text` broken at its spaces into lines of at most `room` points at `size` points of the current
// font; empty when a word alone is wider than the room.
std::vector<std::string> word_lines(std::string_view text, float size, float room) {
    ImFont* font = ImGui::GetFont();
    const auto wide = [&](std::string_view t) {
        return font->CalcTextSizeA(size, 1.0e9f, 0.0f, t.data(), t.data() + t.size()).x;
    };
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        // At the last word find returns npos, which min turns into the text's length. The next
        // start then lies past the end and the loop stops. Repeated spaces give empty words, which
        // are skipped.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        // One word wider than the room discards the whole result. lay_out takes the empty list as
        // the sign to shorten the text instead.
        if (wide(word) > room) return {};
        const std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
        // Words are added as long as the line fits. With a room of 100, words 40 wide and spaces
        // of 5, two words take 85; a third would make 130, so it starts the next line.
        if (line.empty() || wide(longer) <= room) {
            line = longer;
        } else {
            lines.push_back(std::exchange(line, std::string(word)));
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// A block of centred lines in the central area: each text broken at its words to the room, or
// shortened with "…" on one line where the block would not fit its height or a word its width;
// a block that shows less than its whole text has it as its hover text.
struct Lines {
    struct Line {
        std::string text;
        float size = 0.0f;
    };
    std::vector<Line> lines;
    std::string whole;  // the texts, a line each
    bool cut = false;
    // The line sizes plus the gaps between them, with no gap after the last line.
    float height = 0.0f;
};

// Tries the full wrapped block first and returns it if everything fits. Otherwise it starts over
// with one shortened line per text and sets cut, which makes draw_lines offer the whole text on
// hover.
Lines lay_out(std::initializer_list<std::pair<std::string_view, float>> texts, float room, float height) {
    Lines out;
    for (const auto& [t, size] : texts) {
        if (t.empty()) continue;
        if (!out.whole.empty()) out.whole += "\n";
        out.whole += t;
    }
    const float gap = ImGui::GetStyle().ItemSpacing.y;
    const auto add = [&](std::string text, float size) {
        // The gap is counted from the second line on: sizes 15 and 13 with a spacing of 4 give 15
        // + 4 + 13 = 32.
        out.height += (out.lines.empty() ? 0.0f : gap) + size;
        out.lines.push_back({std::move(text), size});
    };
    for (const auto& [t, size] : texts) {
        if (t.empty()) continue;
        for (auto& l : word_lines(glyphs::map(t), size, room)) add(std::move(l), size);
    }
    bool whole = out.height <= height;
    // A text that cannot be wrapped added no lines above, so the height alone would not show that
    // it is missing. Each non-empty text therefore has to yield at least one line.
    for (const auto& [t, size] : texts) whole = whole && (t.empty() || !word_lines(glyphs::map(t), size, room).empty());
    if (whole) return out;
    // One line of each text, shortened, as many as the height holds.
    out.lines.clear();
    out.height = 0.0f;
    out.cut = true;
    for (const auto& [t, size] : texts) {
        // A text that does not fit is passed over rather than ending the loop, so a smaller one
        // after it can still be placed.
        if (t.empty() || out.height + (out.lines.empty() ? 0.0f : gap) + size > height) continue;
        add(widgets::fit_end(glyphs::map(t), room, size), size);
    }
    return out;
}

// Draws the block centred on `centre_x` from `top` down, with its hover, and notes it as a drawn
// text under `name`; returns where it ends.
float draw_lines(ImDrawList* dl, const Lines& b, float centre_x, float top, float room, ImU32 colour,
                 const std::string& name) {
    ImFont* font = ImGui::GetFont();
    float y = top;
    float widest = 0.0f;
    std::string shown;
    for (const auto& l : b.lines) {
        const ImVec2 ext = font->CalcTextSizeA(l.size, 1.0e9f, 0.0f, l.text.c_str(), l.text.c_str() + l.text.size());
        dl->AddText(font, l.size, ImVec2(std::round(centre_x - 0.5f * ext.x), std::round(y)), colour, l.text.c_str(),
                    l.text.c_str() + l.text.size());
        widest = std::max(widest, ext.x);
        if (!shown.empty()) shown += "\n";
        shown += l.text;
        // The spacing is also added after the last line, so the returned position lies one spacing
        // below the text. no_volume_message takes it off again before placing its button.
        y += l.size + ImGui::GetStyle().ItemSpacing.y;
    }
    ImGui::SetCursorScreenPos(ImVec2(centre_x - 0.5f * widest, top));
    // Text drawn through the draw list is not an ImGui item, so this invisible one covers the
    // block to give it a hover area. It is at least one point in each direction, even for a block
    // without lines.
    ImGui::Dummy(ImVec2(std::max(1.0f, widest), std::max(1.0f, y - top)));
    if (b.cut) widgets::tip(b.whole);
    widgets::record_item({}, name);
    widgets::note_text(name, b.whole, shown, widest, room);
    return y;
}

// The "Add DICOM folder" button of a workspace at most `width` points wide, its top at `at`.
void add_folder_button(const Viewing& ctx, int ws, ImVec2 at, float width, std::string_view tip) {
    ImGui::SetCursorScreenPos(at);
    if (widgets::fitted_button("📂 Add DICOM folder", ImVec2(width, 28.0f), tip,
                               fmt::format("central {} add folder", workspace_letter(ws))) &&
        ctx.shell) {
        // The callback captures just the workspace number, by value, so it holds no reference to
        // this frame's context. An empty choice starts no load; of several folders the last is
        // taken.
        ctx.calls.choose_on_host(fmt::format("Select DICOM folder to add to workspace {}", workspace_letter(ws)),
                                 pick::Ask{pick::Ask::Folder{}},
                                 [ws](Host& host, std::vector<std::filesystem::path> dirs) {
                                     if (!dirs.empty()) host.start_load(ws, std::move(dirs.back()));
                                 });
    }
}

void empty_row(const Viewing& ctx, ImDrawList* dl, int ws, ImVec2 lo, ImVec2 hi) {
    const bool light = ctx.theme == settings::Theme::Light;
    dl->AddRectFilled(lo, hi, light ? IM_COL32(205, 205, 205, 255) : IM_COL32(14, 14, 14, 255));
    dl->PushClipRect(lo, hi, true);
    const ImVec2 c(0.5f * (lo.x + hi.x), 0.5f * (lo.y + hi.y));
    const float room = std::max(1.0f, hi.x - lo.x - 16.0f);
    const float width = std::min(220.0f, room);
    const std::string letter(1, workspace_letter(ws));
    const Lines title = lay_out({{fmt::format("No workspace {}", letter), kTitleSize}}, room, kTitleSize);
    draw_lines(dl, title, c.x, c.y - 24.0f - 0.5f * kTitleSize, room, ImGui::GetColorU32(ImGuiCol_Text),
               "central " + letter + " title");
    ImGui::PushID(100 + ws);
    // The button is 28 high and centred 10 below the middle, so it spans -4 to 24. The close
    // button, 24 high and centred at 44, spans 32 to 56, which leaves 8 points between them.
    add_folder_button(ctx, ws, ImVec2(c.x - 0.5f * width, c.y + 10.0f - 14.0f), width, {});
    // The load job is not tied to a workspace here, so each empty row shows its progress, in the
    // place where the close button would be. Workspace 0 gets no close button.
    if (ctx.model.jobs[kLoadJob]) {
        const float size = ImGui::GetFontSize();
        const Lines line = lay_out({{fmt::format("⏳ {}", ctx.model.jobs[kLoadJob]->progress->get()), size}}, room,
                                   std::max(size, hi.y - c.y - 44.0f));
        draw_lines(dl, line, c.x, c.y + 44.0f - 0.5f * size, room, ImGui::GetColorU32(ImGuiCol_Text),
                   "central " + letter + " progress");
    } else if (ws > 0) {
        ImGui::SetCursorScreenPos(ImVec2(c.x - 0.5f * width, c.y + 44.0f - 12.0f));
        if (widgets::fitted_button("Close this workspace", ImVec2(width, 24.0f), "Take the row off the screen again",
                                   "central " + letter + " close"))
            ctx.close_workspace(ws);
    }
    ImGui::PopID();
    dl->PopClipRect();
}

// The message of a workspace whose study has no image volume, across the room its slice panes
// take together [lo, hi]: what the study holds and how to give the views slices.
void no_volume_message(const Viewing& ctx, ImDrawList* dl, int ws, ImVec2 lo, ImVec2 hi) {
    const StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    const bool light = ctx.theme == settings::Theme::Light;
    const ImU32 fg = light ? IM_COL32(20, 20, 20, 255) : IM_COL32(255, 255, 255, 255);
    const std::string letter(1, workspace_letter(ws));
    const std::string list = contents_summary(*slot.study);
    const std::string line = list.empty() ? std::string("Nothing in it can be reconstructed into slices.")
                                          : fmt::format("{} - open them from the panel on the left.", list);
    const float room = std::max(1.0f, hi.x - lo.x - 16.0f);
    const float button = 28.0f;
    const float gap = 2.0f * ImGui::GetStyle().ItemSpacing.y;
    // The lines take what the button leaves of the pane's height; the button stays while it fits.
    const float height = hi.y - lo.y - 8.0f;
    // With an item spacing of 4 the gap is 8, and the title with the button needs 15 + 8 + 28 = 51
    // points. In a height of 100 the text may then use 64; below 51 it gets the whole height and
    // the button is left out.
    const bool with_button = height >= kTitleSize + gap + button;
    const Lines text =
        lay_out({{fmt::format("Workspace {} has no image volume", letter), kTitleSize}, {line, ImGui::GetFontSize()}},
                room, with_button ? height - gap - button : height);
    const float total = text.height + (with_button ? gap + button : 0.0f);
    const float top = 0.5f * (lo.y + hi.y) - 0.5f * total;
    const float cx = 0.5f * (lo.x + hi.x);
    dl->PushClipRect(lo, hi, true);
    const float end = draw_lines(dl, text, cx, top, room, fg, "central " + letter + " no volume");
    if (with_button) {
        const float width = std::min(240.0f, room);
        ImGui::PushID(ws);
        // draw_lines returns a position that already includes one spacing, so that is removed
        // before the full gap is added.
        add_folder_button(ctx, ws, ImVec2(cx - 0.5f * width, end - ImGui::GetStyle().ItemSpacing.y + gap), width,
                          "Add an image series to this workspace so the views have slices to show");
        ImGui::PopID();
    }
    dl->PopClipRect();
}

// A row's panes: a study with no image volume shows its slice panes as one, the first slice
// pane's place, as wide as they are together, with one message across it; 3D panes keep theirs.
struct Placed {
    std::vector<settings::PaneKind> kinds;  // the kinds drawn in this place
    float share = 1.0f;                     // of the row's width, in panes
};

// The shares add up to the number of panes, so the places fill the row. Without a volume, Axial,
// 3D, Coronal becomes one place for Axial and Coronal with share 2, followed by 3D with share 1.
std::vector<Placed> places(const std::vector<settings::PaneKind>& row, bool volume) {
    std::vector<Placed> out;
    // Kept as an index because adding to the vector may move its elements.
    std::optional<std::size_t> slices;
    for (const settings::PaneKind k : row) {
        if (volume || k == settings::PaneKind::ThreeD) {
            out.push_back({{k}, 1.0f});
        } else if (slices) {
            out[*slices].kinds.push_back(k);
            out[*slices].share += 1.0f;
        } else {
            slices = out.size();
            out.push_back({{k}, 1.0f});
        }
    }
    return out;
}

}  // namespace

void central_rows(const Rows& rows_ctx, ImVec2 lo, ImVec2 hi) {
    const Viewing& ctx = rows_ctx.site.view;
    const widgets::RectScope scope(ctx.item_rects);  // the messages' and buttons' rectangles, for the checks
    // Cleared on each call, so a workspace that is closed or hidden behind a maximised pane keeps
    // no rectangle from an earlier frame.
    for (auto& r : ctx.row_rects) r.reset();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::vector<int> rows = ctx.model.open_slots();
    if (rows.empty()) return;
    if (ctx.maximised) {
        const auto [ws, kind] = *ctx.maximised;
        // The range test comes first because the later conditions index the flags and the slots
        // with ws.
        const bool shown = ws >= 0 && ws < kWorkspaces && (ws == 0 || ctx.model.open[static_cast<std::size_t>(ws)]) &&
                           ctx.model.slots[static_cast<std::size_t>(ws)].study;
        const auto row = effective_row(ctx.view_rows, ws);
        if (shown && std::find(row.begin(), row.end(), kind) != row.end()) {
            ctx.row_rects[static_cast<std::size_t>(ws)] = std::pair{Vec2{lo.x, lo.y}, Vec2{hi.x, hi.y}};
            const bool volume = ctx.model.slots[static_cast<std::size_t>(ws)].has_volume();
            pane(rows_ctx, dl, ws, kind, lo, hi, volume);
            if (!volume && kind != settings::PaneKind::ThreeD) no_volume_message(ctx, dl, ws, lo, hi);
            return;
        }
        // The maximised pane can no longer be shown, so the state is dropped and the normal rows
        // are drawn in the same frame.
        ctx.maximised.reset();
    }
    const float h = (hi.y - lo.y) / static_cast<float>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int ws = rows[i];
        const ImVec2 rlo(lo.x, lo.y + static_cast<float>(i) * h);
        // The bottom edge uses the same expression as the next row's top, so neighbouring rows
        // meet exactly. An area 600 high with three rows gives edges at 0, 200, 400 and 600 from
        // its top.
        const ImVec2 rhi(hi.x, lo.y + static_cast<float>(i + 1) * h);
        ctx.row_rects[static_cast<std::size_t>(ws)] = std::pair{Vec2{rlo.x, rlo.y}, Vec2{rhi.x, rhi.y}};
        if (!ctx.model.slots[static_cast<std::size_t>(ws)].study) {
            empty_row(ctx, dl, ws, rlo, rhi);
            continue;
        }
        const auto row = effective_row(ctx.view_rows, ws);
        const bool volume = ctx.model.slots[static_cast<std::size_t>(ws)].has_volume();
        const float w = (rhi.x - rlo.x) / static_cast<float>(row.size());
        float x = rlo.x;
        bool first = true;
        for (const Placed& p : places(row, volume)) {
            // A place is as wide as the panes it stands for. In a row 900 wide with three panes w
            // is 300, and a place with share 2 gets 600.
            const ImVec2 plo(x, rlo.y), phi(x + p.share * w, rhi.y);
            x = phi.x;
            // Merged slice panes are all given the same rectangle, so each kind still has its
            // entry in pane_rects. The message follows once, after the last of them, so that it
            // lies on top.
            for (const settings::PaneKind k : p.kinds) {
                pane(rows_ctx, dl, ws, k, plo, phi, first && volume);
                first = false;
            }
            // Looking at the first kind is enough, because places puts a 3D pane in a place of its
            // own.
            if (!volume && p.kinds.front() != settings::PaneKind::ThreeD) no_volume_message(ctx, dl, ws, plo, phi);
        }
    }
}

}  // namespace qrv::app::views
