// The menu bar's six menus. File, Tools, Settings and Help close on any click; View and Modules
// stay open while their switches are changed. Effects beyond the switches go into the frame's
// MenuRequests, applied by the frame right after the bar.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/central/rows.hpp"
#include "app/chrome/chrome.hpp"
#include "app/chrome/context.hpp"
#include "app/platform/shell.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"

namespace qrv::app::chrome {

namespace {

// Text for the last Help row, which help_rows() formats a single time, on its first call.
constexpr const char* kVersion = "0.1.0";

// A nested or top-level menu; `path` names its rectangle.
bool begin_menu(const std::string& path, std::string_view label, bool enabled = true) {
    // Adds the "menu " prefix, so callers pass only the path, such as "View/Workspaces". A true
    // result means the menu is open and the caller must finish it with ImGui::EndMenu(); after
    // false, EndMenu() must not be called.
    return widgets::begin_menu(label, enabled, "menu " + path);
}

// Returns true on the frame the row is clicked. The hover text belongs to the item drawn last, so
// the tip call has to follow the row directly, with nothing drawn in between.
bool item(const std::string& path, std::string_view label, std::string_view tip, bool enabled = true) {
    const bool clicked = widgets::menu_item(label, enabled, "menu " + path);
    if (!tip.empty()) widgets::tip(tip);
    return clicked;
}

// A check item that leaves its menu open.
bool check(const std::string& path, std::string_view label, bool& value, std::string_view tip = {}) {
    // The box writes straight into `value`, so a caller that passes one of the viewer's own fields
    // needs no further step. The result matters just to callers that must report the change.
    const bool changed = widgets::checkbox(label, value, "menu " + path);
    if (!tip.empty()) widgets::tip(tip);
    return changed;
}

// The text serves both as the visible row and as the last part of the row's rectangle name, so
// that name changes when the workspace's summary does.
std::string row_label(const Model& model, int ws) {
    return fmt::format("{} · {}", workspace_letter(ws), model.workspace_summary(ws));
}

// The two Add sub-menus and Clear workspace list workspaces, while the plain buttons below them
// act on the program as a whole. Except for Quit, a click just fills a field of `req`; nothing is
// loaded, cleared or written while the menu is being drawn.
void file_menu(const Menus& ctx, MenuRequests& req) {
    const Model& model = ctx.model;
    const auto targets = model.transfer_targets(std::nullopt);
    struct Add {
        const char* label;
        MenuRequests::AddKind kind;
        const char* tip;
    };
    // Both entries offer the same workspaces and differ only in the kind put into the request, so
    // another way of adding data needs a row here and an AddKind to go with it.
    const Add adds[] = {
        {"📂 Add DICOM folder", MenuRequests::AddKind::Folder,
         "Scan a folder and add its patients, studies and series to a workspace. What is already there stays loaded, "
         "and duplicates are skipped."},
        {"📄 Add DICOM file(s)", MenuRequests::AddKind::Files,
         "Open DICOM files directly - RT images, a structure set, a plan, single slices. They do not have to form an "
         "image volume, and they merge into the workspace exactly as a folder does."},
    };
    for (const Add& a : adds) {
        // The label, pictograph included, becomes part of the rectangle name. Rewording it
        // therefore also renames the item for scripted clicks, which find their place through
        // these names.
        const std::string path = std::string("File/") + a.label;
        if (begin_menu(path, a.label)) {
            for (int ws : targets) {
                const std::string label = row_label(model, ws);
                // One request holds one kind and one workspace, for example {Folder, 1} for a
                // click on the row of workspace B under the folder entry.
                if (item(fmt::format("{}/{}", path, label), label, a.tip)) req.add = std::pair{a.kind, ws};
            }
            ImGui::EndMenu();
        }
    }
    ImGui::Separator();
    // Collected by study alone, without looking at the open flags: a workspace that was put aside
    // in the View menu but still holds a study can be cleared from here too.
    std::vector<int> loaded;
    for (int ws = 0; ws < kWorkspaces; ++ws)
        if (model.slots[static_cast<std::size_t>(ws)].study) loaded.push_back(ws);
    // With no study loaded the entry stays visible but greyed out, so the sub-menu cannot open
    // with an empty list.
    if (begin_menu("File/🗑 Clear workspace", "🗑 Clear workspace", !loaded.empty())) {
        for (int ws : loaded) {
            const std::string label = row_label(model, ws);
            if (item("File/🗑 Clear workspace/" + label, label,
                     "Empty this workspace: its patients, studies, series and everything drawn on them. Nothing is "
                     "written to disk"))
                req.close = ws;
        }
        // With a single loaded workspace "All" would do the same as the one row above it, so it
        // appears from two upwards.
        if (loaded.size() >= 2) {
            ImGui::Separator();
            if (item("File/🗑 Clear workspace/All", "All", "Empty every workspace at once")) req.close_all = true;
        }
        ImGui::EndMenu();
    }
    ImGui::Separator();
    // Kept in a named local so that it lasts to the end of the function and covers the plain
    // buttons that follow. The sub-menus above spell out their full path themselves.
    const widgets::ItemNames names("menu File/");
    if (widgets::enabled_tip_button(
            model.any_study(), "💾 Export DICOM",
            "Write any patients, studies, series and RT objects of either workspace as DICOM - with every name and UID "
            "shown and editable, structures as RTSTRUCT or SEG, and the references between the objects kept intact")) {
        req.export_dicom = true;
        // An ImGui button, unlike a menu item, does not close the popup it sits in, so the menu
        // has to be closed by hand after the click.
        ImGui::CloseCurrentPopup();
    }
    ImGui::Separator();
    if (widgets::tip_button("💾 Save image",
                            "A picture of the views as they are on screen - one workspace's row or both - as a PNG or "
                            "a JPEG, at a chosen resolution")) {
        req.save_image = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::Separator();
    // Quit is the one entry that acts at once, through the shell, instead of leaving a request.
    // The shell pointer may be null, and then the click has no effect.
    if (widgets::button("Quit") && ctx.shell) ctx.shell->close_main_window();
}

// The check boxes change the viewer's fields directly through the references in `ctx`. Only a
// change of theme is also reported in `req`, because the frame has to apply it.
void view_menu(const Menus& ctx, MenuRequests& req) {
    if (begin_menu("View/Workspaces", "Workspaces")) {
        for (int ws = 0; ws < kWorkspaces; ++ws) {
            const bool has = ctx.model.slots[static_cast<std::size_t>(ws)].study.has_value();
            // The state is part of the label and so of the rectangle name: the row of workspace B
            // is "B · empty" before loading and "B · loaded" afterwards.
            const std::string label = fmt::format("{} · {}", workspace_letter(ws), has ? "loaded" : "empty");
            bool& flag = ctx.model.open[static_cast<std::size_t>(ws)];
            // Workspace A cannot be put aside. Its box is drawn disabled and ticked from a local
            // value, so open[0] is neither shown nor changed here; details_reference() likewise
            // counts index 0 as open without reading its flag.
            if (ws == 0) {
                bool on = true;
                ImGui::BeginDisabled();
                check("View/Workspaces/" + label, label, on);
                ImGui::EndDisabled();
                continue;
            }
            check("View/Workspaces/" + label, label, flag,
                  has ? "Put this workspace aside or bring it back. What it holds stays loaded either way."
                      : "Open an empty workspace to load into, or close it again.");
        }
        ImGui::EndMenu();
    }
    ImGui::Separator();
    check("View/Contours", "Contours", ctx.show_contours);
    check("View/Crosshair", "Crosshair", ctx.show_crosshair);
    // Without the volumes this asks for, the switch is left out rather than greyed, and
    // sync_workspaces keeps its value until the row returns.
    if (ctx.model.both_volumes())
        check("View/Sync the workspaces", "Sync the workspaces", ctx.sync_workspaces,
              "Move, scroll, zoom or play one workspace and every other open one follows: the crosshair to the same "
              "patient point (through the active registration when there is one), the slice with it, a scrolled or "
              "played slice the same way, the zoom and the pan of a view onto the other workspaces' views of the same "
              "plane, and a 4D run through the groups at once. Off, each workspace is navigated on its own.");
    check("View/Orientation labels", "Orientation labels", ctx.show_orientation_labels);
    check("View/Isocenters", "Isocenters", ctx.show_isocenters);
    ImGui::Separator();
    check("View/Data tree (F9)", "Data tree (F9)", ctx.tree_panel_open,
          "The left panel. Hidden, its arrow stays on the window's left edge to bring it back, and so does F9.");
    // Worked out once and used for both BeginDisabled and EndDisabled below, so the two calls stay
    // paired. The box between them changes the panel flag, not the module switches.
    const bool any_module =
        std::any_of(ctx.module_switches.begin(), ctx.module_switches.end(), [](bool b) { return b; });
    if (!any_module) ImGui::BeginDisabled();
    check("View/Modules (F10)", "Modules (F10)", ctx.modules_panel_open,
          "The right panel. Hidden, its arrow stays on the window's right edge to bring it back, and so does F10.");
    // The reason for the greyed box is asked for after EndDisabled but before another item is
    // drawn, since IsItemHovered speaks of the last item. Without AllowWhenDisabled it would
    // report false for a disabled one.
    if (!any_module) {
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            widgets::tip_always("There is no modules panel until a module is turned on in the Modules menu");
    }
    ImGui::Separator();
    ImGui::TextUnformatted("Appearance:");
    // A copy, not a reference: the chips overwrite ctx.theme, and the comparison after the loop
    // needs the old value.
    const settings::Theme before = ctx.theme;
    struct Choice {
        const char* label;
        settings::Theme theme;
        const char* tip;
    };
    const Choice choices[] = {
        {"💻 System", settings::Theme::System,
         "Follow the system theme preference.\nThe window follows the desktop's light or dark setting."},
        {"🌙 Dark", settings::Theme::Dark, "Use the dark mode theme"},
        {"☀ Light", settings::Theme::Light, "Use the light mode theme"},
    };
    bool first = true;
    for (const Choice& c : choices) {
        // Puts the chips side by side. The first is left out so that the row starts on a new line
        // under "Appearance:" instead of continuing that line.
        if (!first) ImGui::SameLine();
        first = false;
        // A selectable closes its popup on a click by default; the flag keeps the View menu open
        // so that themes can be tried one after another.
        if (widgets::chip(c.label, ctx.theme == c.theme, std::string("menu View/") + c.label,
                          ImGuiSelectableFlags_DontClosePopups))
            ctx.theme = c.theme;
        widgets::tip(c.tip);
    }
    // Clicking the theme already in use sets the same value again and leaves no request. Going
    // from Dark to Light, for example, sets req.theme to Light.
    if (ctx.theme != before) req.theme = ctx.theme;
}

// Each box turns one section of the right panel on or off and reports the change, so the frame can
// act on it after the bar.
void modules_menu(const Menus& ctx, MenuRequests& req) {
    widgets::weak_text("Sections of the right panel (F10):");
    struct Module {
        // The rows are listed in display order, which differs from the storage order: "Image
        // information" comes first but is switch 6, and "Image registration" comes third but is
        // switch 0. Reordering the rows is harmless as long as each keeps its index; changing an
        // index ties the label to another module's saved switch.
        std::size_t index;  // into module_switches, in the settings file's order
        const char* label;
        const char* tip;
    };
    // The indices 0 to 7 each appear once and match the eight elements of module_switches. A
    // further module needs that array enlarged as well, since the index is used without a range
    // check.
    static constexpr Module kModules[] = {
        {6, "Image information",
         "What the displayed series is: voxel spacing, slice thickness and the gap between slices, the number of "
         "slices, the frame of reference and the acquisition settings, with whatever wants a second look named."},
        {7, "Playback",
         "The ▶ buttons on the viewports: how fast they run, what they do at the end of the range, and what a phase "
         "change carries with it. Holds the transport controls and the phase scrubber too."},
        {0, "Image registration",
         "Align two workspaces: direction, method, region, parameters, landmarks, analysis, fusion and the deformation "
         "vector field. Needs two loaded workspaces to run."},
        {1, "Image simulation",
         "Registration QA: apply a known rigid motion and Gaussian deformation to one workspace and generate the "
         "result into the other - the ground truth a registration can be measured against."},
        {3, "Structure editor",
         "Insert, edit and combine structures: empty structures and points, the generators, everything that acts on "
         "the selected structure (interpolation, tidying, moving, the type, the derived recipe), and the structure "
         "algebra."},
        {4, "Structure auto tools",
         "The tools that find a structure by themselves: the body contour, automatic multi-organ segmentation "
         "(TotalSegmentator), prompt segmentation (SegVol) and slice propagation (MedSAM2). Every network runs "
         "locally, inside this program: no image leaves the computer."},
        {2, "Structure propagation",
         "Carry contours and segmentations from one workspace to the other through the active registration - "
         "globally, or refined on an enclosing structure first. Sits next to the registration that drives it."},
        {5, "Dose estimation",
         "Dmean, Dmin, Dmax, D_X% and V_X of every ticked structure against one dose, in a table that follows every "
         "edit of the structures."},
    };
    for (const Module& m : kModules) {
        // The box works on a copy, and the switch is written back together with modules_changed,
        // so the two cannot drift apart.
        bool v = ctx.module_switches[m.index];
        if (check(std::string("Modules/") + m.label, m.label, v, m.tip)) {
            ctx.module_switches[m.index] = v;
            req.modules_changed = true;
        }
    }
    // This is evaluated each time the menu is drawn, not just after a click: while the menu is
    // showing and at least one module is on, the right panel is open. With every module off, the
    // flag is left as it was.
    if (std::any_of(ctx.module_switches.begin(), ctx.module_switches.end(), [](bool b) { return b; }))
        ctx.modules_panel_open = true;
}

// Builds its list anew on each draw: the registered entries for "Tools" and the menu's own one are
// sorted by place, then drawn with separators between the groups.
void tools_menu(const Menus& ctx, MenuRequests& req) {
    auto close = [] { ImGui::CloseCurrentPopup(); };
    const widgets::ItemNames names("menu Tools/");
    // The windows' own entries, each registered from its window's unit, and among them the menu's
    // own entry (a null row) at its place.
    struct Entry {
        // The sort key, which also sets the group: its hundreds decide which entries stand
        // together.
        int place;
        const windows::MenuRow* row;
    };
    std::vector<Entry> entries{{160, nullptr}};
    // The registered rows are kept by address, not copied, so the registry must stay unchanged
    // until the drawing loop below has finished. Entries registered for other menus are passed
    // over.
    for (const auto& r : windows::registered_menu_entries())
        if (std::string_view(r.menu) == "Tools") entries.push_back({r.place, &r});
    // The sort is stable, so entries with equal places keep their order of insertion: at 160 the
    // menu's own entry, inserted first, comes before a registered one, and registered ones follow
    // in registration order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.place < b.place; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Integer division gives the group. Places 120 and 160 both give 1 and stay together; 160
        // followed by 210 gives 1 and 2, so a line is drawn between them. The check on `i` avoids
        // a line above the first entry.
        if (i > 0 && entries[i].place / 100 != entries[i - 1].place / 100) ImGui::Separator();
        if (!entries[i].row) {
            if (widgets::tip_button("📦 Downloaded models",
                                    "What every segmentation engine has downloaded, how much disk it costs, and the "
                                    "buttons to download, update or remove it - one model at a time or all of them")) {
                req.models = true;
                close();
            }
            continue;
        }
        const windows::MenuRow& r = *entries[i].row;
        // A row without an `enabled` test counts as enabled. `choose` has no such check, so each
        // registered row must provide one.
        if (widgets::enabled_tip_button(!r.enabled || r.enabled(ctx.windows), r.label, r.tip)) {
            r.choose(ctx.windows);
            close();
        }
    }
}

// Changes to the layout and to the backend both end in the same settings_changed request. The last
// line shows the settings error, if there is one.
void settings_menu(const Menus& ctx, MenuRequests& req) {
    if (begin_menu("Settings/View layout", "View layout")) {
        if (views::view_layout_menu(ctx.viewing)) req.settings_changed = true;
        ImGui::EndMenu();
    }
    if (begin_menu("Settings/Graphics backend", "Graphics backend")) {
        ImGui::TextUnformatted("Which graphics API the program draws and computes with.");
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        // Kept for the comparison after the loop: picking the backend that is already chosen
        // closes the sub-menu but does not report a change.
        const gfx::Backend before = ctx.graphics_backend;
        static constexpr std::pair<gfx::Backend, const char*> kTips[] = {
            {gfx::Backend::Automatic, "Let the graphics library decide. Right on most machines."},
            {gfx::Backend::Vulkan,
             "Usually the fastest. A few Windows machines advertise a Vulkan driver that does not work - if the "
             "program "
             "will not start, this is why."},
            {gfx::Backend::Dx12,
             "Windows' own. Slightly slower than Vulkan on some cards, and dependable on every machine with Windows 10 "
             "or later."},
            {gfx::Backend::Metal, "Apple's own, and the only one on macOS."},
            {gfx::Backend::OpenGL, "Old and slow. Worth trying only when nothing else starts."},
        };
        // The list of choices comes from gfx::offered(), not from the tips table. A backend that
        // is offered without a row in kTips still gets its button, just without a hover text.
        for (gfx::Backend b : gfx::offered()) {
            const std::string label(gfx::label(b));
            if (widgets::radio_button(label, ctx.graphics_backend == b, "menu Settings/Graphics backend/" + label)) {
                ctx.graphics_backend = b;
                ImGui::CloseCurrentPopup();
            }
            for (const auto& [tb, t] : kTips)
                if (tb == b) widgets::tip(t);
        }
        if (ctx.graphics_backend != before) req.settings_changed = true;
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        // Drawn after the radio buttons, so it sees a choice made in this very frame. While the
        // running backend is known the line goes on naming that one, whatever has been picked.
        widgets::weak_text(backend_status_line(ctx.active_backend, ctx.graphics_backend));
        ImGui::EndMenu();
    }
    if (begin_menu("Settings/MCP server", "MCP server")) {
        widgets::weak_text(mcp_install_line(settings::app_dir() / "qrv-mcp"));
        widgets::weak_text(fmt::format("MCP configuration: {}", (settings::config_dir() / "mcp.toml").string()));
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        if (widgets::tip_button("Copy client configuration",
                                "Copies the JSON entry for claude_desktop_config.json (or an equivalent MCP client) to "
                                "the clipboard.",
                                "menu Settings/MCP server/Copy client configuration")) {
            // Without a shell nothing is copied, but the sub-menu closes all the same.
            if (ctx.shell) ctx.shell->set_clipboard(settings::mcp_client_snippet());
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndMenu();
    }
    if (ctx.settings_error) widgets::weak_text(*ctx.settings_error);
}

void help_menu() {
    for (const HelpRow& r : help_rows()) {
        switch (r.kind) {
            case HelpRow::Kind::Heading: widgets::text(r.text); break;
            case HelpRow::Kind::Line: widgets::weak_text(r.text); break;
            case HelpRow::Kind::Separator: ImGui::Separator(); break;
        }
    }
}

}  // namespace

std::string backend_status_line(const std::optional<gfx::Backend>& active, gfx::Backend chosen) {
    // The three sources in order of precedence: with `active` empty, Vulkan named by the
    // environment and Automatic chosen, the line says Vulkan; with Metal active it says Metal, and
    // the environment is not consulted.
    const gfx::Backend b = active ? *active : gfx::from_env().value_or(chosen);
    return fmt::format("{} is set now. A change takes effect the next time the program starts.", gfx::label(b));
}

// The result is not cached, so the file is looked up on each draw of the sub-menu and the line
// changes as soon as the server program appears or goes away.
std::string mcp_install_line(const std::filesystem::path& server) {
    std::error_code ec;
    // The overload with an error code does not throw. A missing path or a folder that cannot be
    // read gives false and is reported as not installed, instead of an exception in the middle of
    // drawing a menu.
    if (std::filesystem::is_regular_file(server, ec))
        return fmt::format("MCP installed: {}", settings::mcp_client_launch().display());
    return fmt::format("MCP not installed: {} was not found. Build it with: cmake --build build --target qrv-mcp",
                       server.string());
}

// The rows are built on the first call and kept for the rest of the run, so the returned reference
// stays valid and drawing the menu costs no formatting.
const std::vector<HelpRow>& help_rows() {
    using K = HelpRow::Kind;
    static const std::vector<HelpRow> rows = {
        {K::Heading, "MPR views - mouse:"},
        {K::Line, "Left click / drag - move linked crosshair"},
        {K::Line, "Mouse wheel - scroll slices"},
        {K::Line, "Ctrl + wheel / pinch - zoom at cursor"},
        {K::Line, "Middle drag - pan"},
        {K::Line, "Right drag - window / level (x = width, y = center)"},
        {K::Separator, ""},
        {K::Heading, "Drawing tools (✏ Draw structure on the toolbar; they take over the left button):"},
        {K::Line, "Left drag - paint / erase"},
        {K::Line, "Left press + drag ↑↓ - grow / shrink the region (✨)"},
        {K::Line, "Alt - erase while painting"},
        {K::Line, "Shift + wheel, or [ ] - brush radius"},
        {K::Line, "Ctrl + Z - undo the last stroke"},
        {K::Line, "Esc - cancel the running region grow"},
        {K::Separator, ""},
        {K::Heading, fmt::format("{} (the box takes over the left button in its view):", "Slice propagation")},
        {K::Line, "Left drag - draw the box; drag a corner to resize, the middle to move"},
        {K::Line, "Left click - an include / exclude point, with ➕ / ➖ chosen"},
        {K::Separator, ""},
        {K::Heading, "Buttons:"},
        {K::Line, "⟲ (view corner) - reset that view's zoom, pan and slice"},
        {K::Line, "⛶ / ⊞ - maximize that view / restore the layout"},
        {K::Line, "⟲ (toolbar) - reset every view of both workspaces"},
        {K::Line, "✏ Draw structure (toolbar) - unfold or fold the drawing tools"},
        {K::Line, "⌖ - show / hide the crosshair; hidden, left click no longer navigates"},
        {K::Line,
         "Sync - keep workspaces A and B on the same point, the same scale and the same frame of a run (shown with two "
         "workspaces loaded)"},
        {K::Separator, ""},
        {K::Line, fmt::format("quorvia {} - research / QA viewer, not a medical device", kVersion)},
    };
    return rows;
}

// A menu's body runs only while that menu is open, so an entry can leave a request only in a frame
// in which its menu is drawn. Each EndMenu() sits inside its own `if`, as ImGui requires.
void menu_bar(const Menus& ctx, MenuRequests& req) {
    // Must outlive all six menus: it is the scope that ties the names given to the widgets to
    // ctx.item_rects.
    const widgets::RectScope rects(ctx.item_rects);
    opaque_popups();
    // The bar itself is laid out without padding; its menus get a padding of their own, from the
    // font: with none, the menu's clip rectangle (half its padding in from the edge) would cut the
    // pictographs at the start of the rows.
    const float font = ImGui::GetFontSize();
    // Rounded to whole pixels: a font size of 16 gives 8.8 and 7.2, so a padding of 9 by 7. The
    // value is pushed before the first menu because a window takes its padding when it begins.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(std::round(0.55f * font), std::round(0.45f * font)));
    // View and Modules stay open while their switches are changed (check boxes and selectables
    // that do not close the popup); the others close on a click of an item.
    if (begin_menu("File", "File")) {
        file_menu(ctx, req);
        ImGui::EndMenu();
    }
    if (begin_menu("View", "View")) {
        view_menu(ctx, req);
        ImGui::EndMenu();
    }
    if (begin_menu("Modules", "Modules")) {
        modules_menu(ctx, req);
        ImGui::EndMenu();
    }
    if (begin_menu("Tools", "Tools")) {
        tools_menu(ctx, req);
        ImGui::EndMenu();
    }
    if (begin_menu("Settings", "Settings")) {
        settings_menu(ctx, req);
        ImGui::EndMenu();
    }
    if (begin_menu("Help", "Help")) {
        help_menu();
        ImGui::EndMenu();
    }
    // Matches the single push above and stands outside the `if` blocks, so the style stack is
    // balanced whether or not a menu is open.
    ImGui::PopStyleVar();
}

}  // namespace qrv::app::chrome
