#include "qrv-ui/layout_cmds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"

namespace qrv::ui {

namespace {

constexpr std::string_view kFiller =
    " with a description much longer than any panel of the viewer is wide at its smallest";

// The characters (code points) of UTF-8 text.
std::size_t characters(std::string_view s) {
    return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `n` characters of `text` (all of it when shorter).
std::string cut(std::string text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t k = 0; at < text.size(); ++at)
        if ((text[at] & 0xC0) != 0x80 && k++ == n) break;
    text.resize(at);
    return text;
}

// `text` continued with the filler as often as it takes and cut, then `end` put last, so that the
// whole is exactly kLongName characters; a text already longer is cut at a character.
std::string long_name(std::string text, std::string_view end = {}) {
    const std::size_t body = kLongName - characters(end);
    while (characters(text) < body) text += kFiller;
    return cut(std::move(text), body) + std::string(end);
}

// Whether the window is the scroll area `area` itself (its name's last part is the area's id), not
// a window inside it.
bool is_area(std::string_view window, std::string_view area) {
    const std::size_t slash = window.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? window : window.substr(slash + 1);
    return last == area ||
           (last.size() > area.size() && last.substr(0, area.size()) == area && last[area.size()] == '_');
}

// One line of text as drawn: its glyphs' quads read back from the frame's draw lists, with the
// clip rectangle they were drawn in and the window whose draw list holds them.
struct Run {
    std::string text;
    ImVec4 rect{1e9f, 1e9f, -1e9f, -1e9f};
    ImVec4 clip;
    const ImGuiWindow* window = nullptr;
    bool cut_x = false, cut_y = false;  // a glyph crosses the clip's side or top/bottom edge
    bool cut_box = false;               // a glyph was cut to the box of the control it labels
    float size = 0.0f;                  // the font size it is drawn at (points), 0 when unknown
};

// A glyph of a loaded font: its character, its height in the atlas and its font's size.
struct AtlasGlyph {
    unsigned codepoint = 0;
    float height = 0.0f;
    float font_size = 0.0f;
};

// Every line of text of the last frame. A glyph is a quad of the font texture written as
// (v, v+1, v+2, v, v+2, v+3) with its texture corners on a glyph of a loaded font. Glyphs
// of one draw command on one baseline, each starting where the one before ended (within a font
// size), make one line. A text cut to its control's box on the processor leaves a glyph with
// corners on no glyph of the font, shown as "▯".
std::vector<Run> drawn_runs() {
    std::vector<Run> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    if (!dd || !dd->Valid) return out;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::map<std::array<float, 4>, AtlasGlyph> glyphs;
    std::map<std::array<float, 3>, unsigned> sides;
    for (const ImFont* f : atlas->Fonts)
        for (const ImFontGlyph& g : f->Glyphs) {
            glyphs.emplace(std::array{g.U0, g.V0, g.U1, g.V1}, AtlasGlyph{g.Codepoint, g.Y1 - g.Y0, f->FontSize});
            // A glyph cut at its left or right keeps its rows and one of its two columns.
            sides.emplace(std::array{g.U0, g.V0, g.V1}, g.Codepoint);
            sides.emplace(std::array{g.U1, g.V0, g.V1}, g.Codepoint);
        }
    std::map<const ImDrawList*, const ImGuiWindow*> owner;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active) owner[w->DrawList] = w;
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* dl = dd->CmdLists[l];
        const auto found = owner.find(dl);
        for (const ImDrawCmd& cmd : dl->CmdBuffer) {
            if (cmd.UserCallback || cmd.GetTexID() != atlas->TexID) continue;
            const ImVec4 cr = cmd.ClipRect;
            Run run;
            bool open = false;
            float next_x = 0.0f;
            const auto close = [&] {
                if (open) out.push_back(std::move(run));
                run = Run{};
                open = false;
            };
            const ImDrawIdx* idx = dl->IdxBuffer.Data + cmd.IdxOffset;
            for (unsigned k = 0; k + 6 <= cmd.ElemCount;) {
                const unsigned v = idx[k] + cmd.VtxOffset;
                const bool quad = idx[k + 1] + cmd.VtxOffset == v + 1 && idx[k + 2] + cmd.VtxOffset == v + 2 &&
                                  idx[k + 3] + cmd.VtxOffset == v && idx[k + 4] + cmd.VtxOffset == v + 2 &&
                                  idx[k + 5] + cmd.VtxOffset == v + 3;
                if (!quad || v + 3 >= static_cast<unsigned>(dl->VtxBuffer.Size)) {
                    k += 3;
                    continue;
                }
                const ImDrawVert* q = dl->VtxBuffer.Data + v;
                const bool glyph_like = q[0].pos.y == q[1].pos.y && q[1].pos.x == q[2].pos.x &&
                                        q[2].pos.y == q[3].pos.y && q[3].pos.x == q[0].pos.x &&
                                        (q[0].uv.x != q[2].uv.x || q[0].uv.y != q[2].uv.y) &&
                                        (q[0].col & IM_COL32_A_MASK) != 0;
                if (!glyph_like) {
                    k += 3;
                    continue;
                }
                k += 6;
                const auto g = glyphs.find({q[0].uv.x, q[0].uv.y, q[2].uv.x, q[2].uv.y});
                const float x0 = q[0].pos.x, y0 = q[0].pos.y, x1 = q[2].pos.x, y1 = q[2].pos.y;
                const float em = ImGui::GetFontSize();
                if (!open || std::abs(y0 - run.rect.y) > em * 0.6f || x0 < next_x - 1.0f || x0 > next_x + em) {
                    // A new line where the baseline or the pen jumps; glyph tops differ by the
                    // glyph, so the line's top is its first glyph's within part of a font size.
                    close();
                    open = true;
                    run.clip = cr;
                    run.window = found == owner.end() ? nullptr : found->second;
                }
                next_x = x1;
                text::append_utf8(run.text, g == glyphs.end() ? U'\u25AF' : static_cast<char32_t>(g->second.codepoint));
                // The size it is drawn at, from a glyph tall enough to measure it by.
                if (g != glyphs.end() && g->second.height >= 6.0f)
                    run.size = std::max(run.size, (y1 - y0) / g->second.height * g->second.font_size);
                run.rect = ImVec4(std::min(run.rect.x, x0), std::min(run.rect.y, y0), std::max(run.rect.z, x1),
                                  std::max(run.rect.w, y1));
                // A glyph the drawing cut at its side to a control's own box (corners on no glyph,
                // its rows whole): its text is cut by that box, whatever the window's clip. A
                // descender trimmed at a box's bottom is no cut of the text.
                if (g == glyphs.end() && (sides.contains({q[0].uv.x, q[0].uv.y, q[2].uv.y}) ||
                                          sides.contains({q[2].uv.x, q[0].uv.y, q[2].uv.y})))
                    run.cut_box = true;
                if (x1 > cr.z + 0.5f || x0 < cr.x - 0.5f) run.cut_x = true;
                if (y1 > cr.w + 0.5f || y0 < cr.y - 0.5f) run.cut_y = true;
            }
            close();
        }
    }
    return out;
}

// The whole texts the last frame drew, as the toolkit's log writes them (a line for each row on
// screen, the texts of one row apart by a space): read while the frame is drawn from the log's
// buffer, started after each new frame without opening any tree node and ended before the frame's
// end. A text its clip cuts between two glyphs leaves no glyph across the clip's edge; its whole
// text here tells that it goes on.
std::string& frame_log() {
    static std::string log;
    return log;
}

void log_frames() {
    static bool on = false;
    if (on) return;
    on = true;
    ImGuiContextHook start;
    start.Type = ImGuiContextHookType_NewFramePost;
    start.Callback = [](ImGuiContext*, ImGuiContextHook*) { ImGui::LogToBuffer(0); };
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &start);
    ImGuiContextHook end;
    end.Type = ImGuiContextHookType_EndFramePre;
    end.Callback = [](ImGuiContext* c, ImGuiContextHook*) {
        if (!c->LogEnabled) return;
        frame_log().assign(c->LogBuffer.c_str());
        ImGui::LogFinish();
    };
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &end);
}

// Whether a line of the log holds the glyphs of `run` (no spaces) followed, with no space between,
// by a further character other than "…": the run is the start of a longer word the clip cut.
bool goes_on(const std::string& run, const std::string& log) {
    if (run.size() < 3) return false;
    std::string packed;
    std::vector<bool> after_space;  // before each byte of `packed`: a space or a line's start
    bool space = true;
    for (const char c : log) {
        if (c == ' ' || c == '\n') {
            space = true;
            continue;
        }
        packed += c;
        after_space.push_back(space);
        space = false;
    }
    for (std::size_t at = packed.find(run); at != std::string::npos; at = packed.find(run, at + 1)) {
        const std::size_t next = at + run.size();
        if (next >= packed.size() || after_space[next]) continue;
        // "…" ends a shortened text; "]" is the log's mark after a button's label.
        if (packed.compare(next, 3, "\u2026") == 0 || packed[next] == ']') continue;
        return true;
    }
    return false;
}

// The line's window, or its nearest parent, that scrolls in the direction: a line cut at such a
// window's edge is reached by scrolling.
bool scrolls(const ImGuiWindow* w, bool sideways) {
    for (; w; w = w->ParentWindow)
        if ((sideways ? w->ScrollMax.x : w->ScrollMax.y) > 0.5f) return true;
    return false;
}

// Whether the clip is the window's visible inner area on the side the line is cut at (not a column
// or a control narrower than the window).
bool at_window_edge(const Run& r, bool sideways) {
    if (!r.window) return false;
    const ImRect in = r.window->InnerClipRect;
    if (sideways) return std::abs(r.clip.z - in.Max.x) < 1.0f || std::abs(r.clip.x - in.Min.x) < 1.0f;
    return std::abs(r.clip.w - in.Max.y) < 1.0f || std::abs(r.clip.y - in.Min.y) < 1.0f;
}

// The lines of text of the last frame against their room: each line cut by its clip where no
// scrolling reaches the rest (a column, a button or a bar narrower than its text, or a window
// that does not scroll), each line lying outside the program's window, and each shortened line
// (one that holds "…"), whose hover a script can then try; and whether a hover text is open.
nlohmann::ordered_json text_room(const ImGuiViewport* vp, const std::vector<std::string>& panels) {
    nlohmann::ordered_json j;
    const std::vector<Run> runs = drawn_runs();
    j["lines"] = runs.size();
    j["cut"] = nlohmann::ordered_json::array();
    j["outside"] = nlohmann::ordered_json::array();
    j["shortened"] = nlohmann::ordered_json::array();
    j["small"] = nlohmann::ordered_json::array();
    const auto rect = [](const ImVec4& r) { return nlohmann::ordered_json{r.x, r.y, r.z, r.w}; };
    // The UI font's size: the first font's, the one every panel is drawn with.
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const float ui_size = atlas->Fonts.empty() ? 0.0f : atlas->Fonts[0]->FontSize;
    std::string tooltip_text;
    for (const Run& r : runs) {
        const char* win = r.window ? r.window->Name : "";
        if (r.window && (r.window->Flags & ImGuiWindowFlags_Tooltip)) tooltip_text += r.text;
        // A line drawn smaller than the UI font (a few tenths of a point of rounding aside).
        if (r.size > 0.0f && r.size < ui_size - 0.75f)
            j["small"].push_back({{"text", r.text}, {"window", win}, {"rect", rect(r.rect)}, {"size", r.size}});
        const bool reached_x = r.cut_x && at_window_edge(r, true) && scrolls(r.window, true);
        const bool reached_y = r.cut_y && at_window_edge(r, false) && scrolls(r.window, false);
        // A line ending at its clip's right edge, between glyphs, whose whole text goes on.
        const bool ends_at_edge = r.rect.z > r.clip.z - ImGui::GetFontSize() * 0.6f && r.rect.z <= r.clip.z + 0.5f;
        const bool cut_between = !r.cut_x && ends_at_edge && r.text.find("\u2026") == std::string::npos &&
                                 !(at_window_edge(r, true) && scrolls(r.window, true)) && goes_on(r.text, frame_log());
        // A line cut only where its window's edge hides what scrolling reaches is not cut; a line
        // hidden by the clip top or bottom of a window that does not scroll is.
        if ((r.cut_x && !reached_x) || (r.cut_y && !reached_y) || r.cut_box || cut_between)
            j["cut"].push_back({{"text", r.text}, {"window", win}, {"rect", rect(r.rect)}, {"clip", rect(r.clip)}});
        const float vx0 = vp->Pos.x, vy0 = vp->Pos.y, vx1 = vx0 + vp->Size.x, vy1 = vy0 + vp->Size.y;
        const ImVec4 seen(std::max(r.rect.x, r.clip.x), std::max(r.rect.y, r.clip.y), std::min(r.rect.z, r.clip.z),
                          std::min(r.rect.w, r.clip.w));
        if (seen.z > seen.x && seen.w > seen.y &&
            (seen.x < vx0 - 0.5f || seen.y < vy0 - 0.5f || seen.z > vx1 + 0.5f || seen.w > vy1 + 0.5f))
            j["outside"].push_back({{"text", r.text}, {"window", win}, {"rect", rect(r.rect)}});
        if (r.text.find("\u2026") != std::string::npos)
            j["shortened"].push_back({{"text", r.text}, {"window", win}, {"rect", rect(r.rect)}});
    }
    // The boxes over the panels: message windows, tool windows and pop-ups (menus, drop-downs,
    // modal dialogs), each with its rectangle and its lines of text, in the order they were drawn.
    j["boxes"] = nlohmann::ordered_json::array();
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (!w->Active || (w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip)) ||
            std::string_view(w->Name).starts_with("Debug##") ||
            std::find(panels.begin(), panels.end(), w->Name) != panels.end())
            continue;
        nlohmann::ordered_json lines = nlohmann::ordered_json::array();
        for (const Run& r : runs)
            if (r.window && r.window->RootWindow == w) lines.push_back(r.text);
        // A splitter's handle between the panels draws no text and is no box.
        if (lines.empty() && std::string_view(w->Name).starts_with("##")) continue;
        const ImVec4 box(w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
        j["boxes"].push_back(
            {{"window", w->Name},
             {"kind", (w->Flags & ImGuiWindowFlags_Popup) ? "popup" : "window"},
             {"rect", rect(box)},
             {"inside", box.x >= vp->Pos.x - 0.5f && box.y >= vp->Pos.y - 0.5f &&
                            box.z <= vp->Pos.x + vp->Size.x + 0.5f && box.w <= vp->Pos.y + vp->Size.y + 0.5f},
             {"lines", std::move(lines)}});
    }
    j["tooltip"] = false;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) j["tooltip"] = true;
    // The glyphs the open hover text draws, in order, without spaces (spaces draw no glyph).
    j["tooltip_text"] = tooltip_text;
    return j;
}

}  // namespace

nlohmann::ordered_json make_names_long(app::ViewerApp& a) {
    nlohmann::ordered_json made{{"patients", nlohmann::ordered_json::array()},
                                {"series", nlohmann::ordered_json::array()},
                                {"rois", nlohmann::ordered_json::array()}};
    for (auto& slot : a.model.slots) {
        if (!slot.study) continue;
        auto& st = *slot.study;
        st.meta.patient_name = long_name(st.meta.patient_name);
        st.meta.study_description = long_name(st.meta.study_description);
        made["patients"].push_back(st.meta.patient_name);
        for (auto& s : st.series) {
            // The shared start, the filler, and the series' own description last.
            std::string end(1, ' ');
            end += cut(s.description, kLongName / 2);
            s.description = long_name(std::string(kSharedHead), end);
            s.patient_name = long_name(s.patient_name);
            s.study_description = long_name(s.study_description);
            made["series"].push_back(s.description);
        }
        for (auto& set : st.structure_sets)
            for (auto& roi : set.rois) {
                roi.name = long_name(roi.name);
                made["rois"].push_back(roi.name);
            }
        st.warnings.push_back(
            "A warning as long as a planning system's own can be, naming the files it is about"
            " and what was left out of the load because of it" +
            std::string(kFiller));
    }
    return {{"long_names", std::move(made)}};
}

bool layout_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (!w.empty() && w[0] == "modules-open") {
        a.prefs.module_switches.fill(true);
        a.prefs.modules_open.assign(w.begin() + 1, w.end());
        a.prefs.restore_modules = true;
        return true;
    }
    if (w.size() == 3 && w[0] == "edit-roi" && w[1].size() == 1 && w[1][0] >= 'A' && w[1][0] <= 'D') {
        a.model.slots[static_cast<std::size_t>(w[1][0] - 'A')].edit_roi = std::stoul(w[2]);
        return true;
    }
    if (w.size() == 2 && w[0] == "editor-part") {
        a.features.struct_tools.open_part = static_cast<std::uint8_t>(std::stoul(w[1]));
        return true;
    }
    if (w.size() == 1 && w[0] == "long-names") {
        std::cout << make_names_long(a).dump() << '\n' << std::flush;
        return true;
    }
    if (w.size() == 2 && w[0] == "open-row" && w[1].size() == 1 && w[1][0] >= 'B' && w[1][0] <= 'D') {
        // The workspace's row opened, empty, as the View menu's Workspaces entry opens it.
        a.model.open[static_cast<std::size_t>(w[1][0] - 'A')] = true;
        return true;
    }
    if (w.size() == 3 && w[0] == "scroll-panel") {
        // The panel's scroll area AREA (modules_scroll, tree_scroll) scrolled down to its page PAGE
        // (0: the top; a page is nine tenths of what the area shows), from the next frame on.
        for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
            if (win->Active && is_area(win->Name, w[1]))
                ImGui::SetScrollY(win, std::stof(w[2]) * win->InnerRect.GetHeight() * 0.9f);
        return true;
    }
    if (w.size() == 2 && w[0] == "draw-bar") {
        // The drawing bar unfolded with tool N in hand (0: the bar without a tool).
        a.features.struct_tools.tools_open = true;
        a.features.struct_tools.seg_tool = std::stoi(w[1]);
        return true;
    }
    if (w.empty() || w[0] != "layout") return false;
    log_frames();  // from the next frame on
    nlohmann::ordered_json j;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    j["window"] = {vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
    j["panels"] = nlohmann::ordered_json::object();
    for (const auto& name : a.frame.drawn_panels)
        if (const ImGuiWindow* win = ImGui::FindWindowByName(name.c_str()))
            j["panels"][name] = {win->Pos.x, win->Pos.y, win->Pos.x + win->Size.x, win->Pos.y + win->Size.y};
    j["panes"] = nlohmann::ordered_json::array();
    for (const auto& p : a.frame.pane_rects) j["panes"].push_back({p.min.x, p.min.y, p.max.x, p.max.y});
    // Whose and which each pane is, in the same order: its workspace and its kind (0 axial, 1
    // sagittal, 2 coronal, 3 the 3D scene).
    j["pane_kinds"] = nlohmann::ordered_json::array();
    for (const auto& p : a.frame.pane_rects) j["pane_kinds"].push_back({p.ws, static_cast<int>(p.kind)});
    j["popups"] = ImGui::GetCurrentContext()->OpenPopupStack.Size;
    // The panels' scroll areas: their rectangle, how far they scroll sideways and whether they
    // show a horizontal scroll bar to do it with.
    j["scrolls"] = nlohmann::ordered_json::object();
    for (const ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
        for (const char* area : {"modules_scroll", "tree_scroll"})
            if (win->Active && is_area(win->Name, area))
                j["scrolls"][area] = {
                    {"rect", {win->Pos.x, win->Pos.y, win->Pos.x + win->Size.x, win->Pos.y + win->Size.y}},
                    {"scroll_max_x", win->ScrollMax.x},
                    {"scroll_y", win->Scroll.y},
                    {"scroll_max_y", win->ScrollMax.y},
                    {"scrollbar_x", win->ScrollbarX}};
    j["tables"] = nlohmann::ordered_json::object();
    const int frame = ImGui::GetFrameCount();
    for (const auto& [id, t] : app::widgets::drawn_tables())
        if (t.frame >= frame - 2) j["tables"][id] = {{"min", t.min_points}, {"least", t.least}, {"widths", t.widths}};
    // The named texts drawn in the last frames: whole and shown text, the shown text's width and
    // the room it was given, in points.
    j["texts"] = nlohmann::ordered_json::object();
    for (const auto& [id, t] : app::widgets::drawn_texts())
        if (t.frame >= frame - 2)
            j["texts"][id] = {{"whole", t.whole}, {"shown", t.shown}, {"width", t.width}, {"room", t.room}};
    j["text_room"] = text_room(vp, a.frame.drawn_panels);
    std::cout << j.dump() << std::endl;
    return true;
}

}  // namespace qrv::ui
