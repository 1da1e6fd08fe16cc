// The viewer's frame: poll the jobs, draw the menu bar and handle its requests, lay out the tool
// bar, data tree, module panel, status bar and central area, and keep the planar windows in step.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/models_win.hpp"
#include "app/chrome/chrome.hpp"
#include "app/d3/d3.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/dose_est/section.hpp"
#include "app/editing/deferred.hpp"
#include "app/editing/keys.hpp"
#include "app/editing/rename.hpp"
#include "app/editing/sets.hpp"
#include "app/editor/filing.hpp"
#include "app/panels/layout.hpp"
#include "app/playback/play.hpp"
#include "app/record/capture.hpp"
#include "app/tree/panel.hpp"
#include "app/viewer_app.hpp"
#include "app/views/rows.hpp"
#include "app/widgets/detach.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/windows.hpp"
#include "base/text.hpp"

namespace qrv::app {

namespace {


// Draws the modules that are switched on, one below the other. With switches 0 and 6 on, "Image
// information" comes first and "Image registration" second, because kOrder reaches 6 before 0.
void modules_panel(ViewerApp& app) {
    // The position in this list is the index into module_switches, so moving a name would put it
    // on another module's switch. To change the order on screen, change kOrder instead.
    static constexpr const char* kNames[] = {
        "Image registration",   "Image simulation", "Structure propagation", "Structure editor",
        "Structure auto tools", "Dose estimation",  "Image information",     "Playback"};
    // The sections in the Modules menu's order, whatever order the switches were turned on in.
    static constexpr std::size_t kOrder[] = {6, 7, 0, 1, 3, 4, 2, 5};
    for (std::size_t i : kOrder) {
        if (!app.module_switches[i]) continue;
        // This module draws its own section, so it skips the shared heading and the rectangle
        // recorded for it below.
        if (i == 5) {
            dose_est::dose_est_section(app);  // the Dose estimation module
            continue;
        }
        ImGui::CollapsingHeader(kNames[i]);
        // ImGui reports the rectangle of the last item submitted, so both corners must be read
        // before anything else is drawn.
        const ImVec2 a = ImGui::GetItemRectMin();
        const ImVec2 b = ImGui::GetItemRectMax();
        app.item_rects[std::string("module ") + kNames[i]] = {a.x, a.y, b.x, b.y};
    }
}

void central_views(ViewerApp& app) {
    // Reset before the early return, so that without a study no row keeps a rectangle from an
    // earlier frame.
    for (auto& r : app.row_rects) r.reset();
    if (!app.any_study()) {
        app.empty_state();
        return;
    }
    const ImVec2 lo = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // The rows take corners, not a size: a window at (300, 40) of 800 by 600 gives the lower right
    // corner (1100, 640).
    views::central_rows(app, lo, ImVec2(lo.x + size.x, lo.y + size.y));
}

}  // namespace

// Each request is tested on its own, so several set in one frame are all handled, in the order
// written here. Adding comes first, then closing, then opening windows and saving settings.
// `shell` must be set before a theme request is handled; ui() does so at its start.
void ViewerApp::handle_menu_requests(MenuRequests& req) {
    if (req.add) {
        const auto [kind, ws] = *req.add;
        const char letter = workspace_letter(ws);
        if (kind == MenuRequests::AddKind::Files) {
            // The callback gets the viewer as a parameter and holds its own copy of `ws`, so it
            // does not depend on `req`, which lives only as long as one call of ui().
            choose(fmt::format("Select DICOM file(s) to add to workspace {}", letter), pick::Ask{pick::Ask::Files{}},
                   [ws](ViewerApp& app, std::vector<std::filesystem::path> files) {
                       app.open[static_cast<std::size_t>(ws)] = true;
                       app.start_load_files(ws, std::move(files));
                   });
        } else {
            choose(fmt::format("Select DICOM folder to add to workspace {}", letter), pick::Ask{pick::Ask::Folder{}},
                   [ws](ViewerApp& app, std::vector<std::filesystem::path> dirs) {
                       app.open[static_cast<std::size_t>(ws)] = true;
                       // Needs at least one folder in the answer; of several, only the last is
                       // loaded.
                       app.start_load(ws, std::move(dirs.back()));
                   });
        }
    }
    if (req.close) {
        // Workspace 0 is emptied but never closed; any other index goes to close_workspace.
        if (*req.close == 0) {
            clear_slot(0);
        } else {
            close_workspace(*req.close);
        }
    }
    if (req.close_all) {
        // The indices are written out from the highest down, with workspace 0 cleared last, so a
        // change in the number of workspaces has to be made here too.
        close_workspace(3);
        close_workspace(2);
        close_workspace(1);
        clear_slot(0);
    }
    // The windows (save image and generator through the dispatcher), then the export tree from
    // the workspaces as they are now, then the saves.
    dispatch::open_requested(*this, req);
    if (req.testdata) show_testdata = true;
    if (req.pacs) open_pacs_window();
    if (req.models) show_models = true;
    if (req.export_dicom && any_study()) export_win::open_export(*this);
    if (req.theme) {
        // The new theme is stored before the settings are saved, so the save finds the new value
        // in the field.
        theme = *req.theme;
        shell->set_theme(theme);
        persist_settings();
    }
    if (req.settings_changed) persist_settings();
    if (req.modules_changed) persist_settings();
}

// Runs one whole frame. The rectangles and panel list of the previous frame are dropped first,
// then the jobs are polled so that finished work can show in this same frame, then the keys, the
// menu and the panels follow. The shell's address is kept in the viewer because members such as
// handle_menu_requests use it without receiving it.
void ViewerApp::ui(Shell& sh) {
    shell = &sh;
    drawn_panels.clear();
    item_rects.clear();
    poll_loading();
    dispatch::poll_jobs(*this);
    editor::poll_phases_copy(*this);
    windows::poll_jobs(*this);
    auto_tools::poll_jobs(*this);
    models_win::poll_model_fetch(*this);
    play::poll_phase_cache(*this);
    play::playback_tick(*this);
    record::recording_capture_step(*this);
    snapshot::snapshot_capture_step(*this);
    // WantTextInput is true while an ImGui text field is being edited, which lets the key handling
    // tell typing from shortcuts.
    keys::keyboard_step(*this, sh.key_presses(), ImGui::GetIO().KeyCtrl, ImGui::GetIO().WantTextInput);

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    panels::Layout layout(vp->WorkPos, vp->WorkSize, drawn_panels, panel_heights, panel_sides,
                          [&sh] { sh.repaint_after(0.0); });

    MenuRequests req;
    layout.menu("menu_bar", [&] { chrome::menu_bar(*this, req); });
    if (scripted_menu) {
        // Copied and reset before use, so a scripted request acts in one frame only. Its optional
        // values replace those of the menu bar when set, while its flags are only added: a
        // scripted close of 2 wins over a clicked close of 1, but a clicked `pacs` stays on when
        // the script leaves it off.
        const MenuRequests s = *scripted_menu;
        scripted_menu.reset();
        if (s.add) req.add = s.add;
        if (s.close) req.close = s.close;
        req.close_all |= s.close_all;
        req.export_dicom |= s.export_dicom;
        req.pacs |= s.pacs;
        req.testdata |= s.testdata;
        if (s.theme) req.theme = s.theme;
        req.modules_changed |= s.modules_changed;
        req.settings_changed |= s.settings_changed;
        req.generator |= s.generator;
        req.save_image |= s.save_image;
    }
    // Handled before the panels are laid out, so the study tests below already see workspaces that
    // were closed or cleared here.
    handle_menu_requests(req);

    if (any_study()) {
        layout.band("top_bar", panels::Edge::Top, 20.0f, [&] { chrome::top_bar(*this); });
        // Asked again after the top bar, and once more after the tree, because drawing runs code
        // that may act on the workspaces; the later panels then go by the state as it is now.
        if (any_study()) {
            panels::edge_panel(layout, "data tree", "F9", "side", panels::Edge::Left, 280.0f, tree_panel_open,
                               [&] { tree::side_panel(*this); });
            const bool any_module =
                std::any_of(module_switches.begin(), module_switches.end(), [](bool b) { return b; });
            if (any_study() && any_module)
                panels::edge_panel(layout, "modules", "F10", "modules", panels::Edge::Right, 320.0f, modules_panel_open,
                                   [&] { modules_panel(*this); });
        }
    }
    // Drawn with or without a study, unlike the bar and panels above.
    layout.band("status", panels::Edge::Bottom, 20.0f, [&] { chrome::status_bar(*this); });
    const bool light = theme == settings::Theme::Light;
    // ImGui colours run from 0 to 1, so the grey level 190 becomes about 0.745 and the level 10
    // about 0.039.
    const ImVec4 fill = light ? ImVec4(190.0f / 255.0f, 190.0f / 255.0f, 190.0f / 255.0f, 1.0f)
                              : ImVec4(10.0f / 255.0f, 10.0f / 255.0f, 10.0f / 255.0f, 1.0f);
    layout.central("central", fill, [&] { central_views(*this); });

    planar_windows_step(sh);
    {  // 3D views: their mesh jobs and floating windows
        // One flag per workspace telling the 3D step which central rows show a scene.
        std::array<bool, kWorkspaces> rows{};
        for (int i = 0; i < kWorkspaces; ++i) rows[static_cast<std::size_t>(i)] = views::row_shows_scene(*this, i);
        d3::d3_windows_ui(*this, rows);
    }

    // Comes after the panels, the central area and the floating windows, so what it changes cannot
    // alter a frame halfway through its drawing. The modals follow it and see the result.
    deferred::apply_end_of_frame(*this);
    dispatch::modals(*this);
}

// Maps grey values to opaque RGBA through a display window given as centre and width. For centre
// 100 and width 200 the lower end is 0: a pixel of 50 gives 63.75, cut to 63, and a pixel of 300
// is clamped to 255.
std::vector<std::uint8_t> planar_pixels(const extras::PlanarImage& image, std::pair<float, float> window) {
    // A width below 1 is raised to 1, so the division below never meets zero. Centre 100 with
    // width 0 then starts at 99.5.
    const float width = std::max(window.second, 1.0f);
    const float low = window.first - width / 2.0f;
    std::vector<std::uint8_t> rgba(image.rows * image.cols * 4);
    // The pixel list may be shorter or longer than rows times columns; the smaller count keeps
    // both the read and the write inside their vectors.
    const std::size_t n = std::min(image.pixels.size(), image.rows * image.cols);
    for (std::size_t i = 0; i < n; ++i) {
        const float g = std::clamp((image.pixels[i] - low) * 255.0f / width, 0.0f, 255.0f);
        const auto v = static_cast<std::uint8_t>(g);
        rgba[i * 4 + 0] = v;
        rgba[i * 4 + 1] = v;
        rgba[i * 4 + 2] = v;
        rgba[i * 4 + 3] = 255;
    }
    // The vector starts as zeros, so positions without a pixel are already black and need only
    // their alpha.
    for (std::size_t i = n; i < image.rows * image.cols; ++i) rgba[i * 4 + 3] = 255;
    return rgba;
}

// Planar-image windows: closed when their workspace or image is gone, their texture made again
// only when the display window changed, shown, and removed with their texture once closed.
void ViewerApp::planar_windows_step(Shell& sh) {
    // The loop works on its own list, so a window added to `planar_windows` while these are drawn
    // does not disturb it and stays in the member. The clear is needed because a moved-from vector
    // has no guaranteed content.
    std::vector<PlanarWindow> list = std::move(planar_windows);
    planar_windows.clear();
    for (auto& w : list) {
        // Keeps the index valid for `slots` whatever number the window carries.
        const int ws = std::clamp(w.ws, 0, kWorkspaces - 1);
        const auto& st = slots[static_cast<std::size_t>(ws)].study;
        // Must come before the image is looked up below. The window is only marked here; the last
        // loop frees its texture.
        if (!st || w.image >= st->planar_images.size()) {
            w.open = false;
            continue;
        }
        if (!w.open) continue;
        const extras::PlanarImage& img = st->planar_images[w.image];
        // Sides are capped at 16384. An image 20000 wide gets 16384 here, its product no longer
        // equals the image's own pixel count, and no texture is made: the pixels are packed for
        // the full width and would be read with shifted rows.
        const int cols = static_cast<int>(std::min<std::size_t>(img.cols, 16384));
        const int rows = static_cast<int>(std::min<std::size_t>(img.rows, 16384));
        // An image without rows or columns is not drawn, but its window stays in the list.
        if (cols == 0 || rows == 0) continue;
        if (!w.texture || w.made_with != w.window) {
            const auto rgba = planar_pixels(img, w.window);
            // A texture of the same size is refilled in place. Otherwise the old one is freed
            // before a new one is made, so a window never holds two.
            if (w.texture && w.texture->width == cols && w.texture->height == rows &&
                static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) == img.cols * img.rows) {
                sh.update_texture(w.texture->id, cols, rows, rgba);
            } else {
                if (w.texture) sh.free_texture(w.texture->id);
                w.texture.reset();
                if (static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) == img.cols * img.rows)
                    w.texture = Texture{sh.create_texture(fmt::format("planar{}_{}", ws, w.image), cols, rows, rgba),
                                        cols, rows};
            }
            w.made_with = w.window;
        }
        detach::tool_window(*ImGui::GetCurrentContext(), fmt::format("planar_{}_{}", ws, w.image),
                            fmt::format("{}: {} [{}]", workspace_letter(ws), img.label, img.modality), w.open,
                            detach::Options{ImVec2(560.0f, 640.0f), false}, [&] {
                                if (!w.texture) return;
                                const ImVec2 avail = ImGui::GetContentRegionAvail();
                                const float sx = static_cast<float>(img.spacing[0] * img.cols);
                                const float sy = static_cast<float>(img.spacing[1] * img.rows);
                                // Fits the image by its physical size, so unequal spacing keeps
                                // its true shape. With 1000 by 800 pixels at spacing 0.4 the size
                                // is 400 by 320; in a space of 600 by 600 the factors are 1.5 and
                                // 1.875, and the smaller one gives 600 by 480. A size of zero
                                // gives scale 0 and no picture.
                                const float scale =
                                    (sx > 0.0f && sy > 0.0f) ? std::min(avail.x / sx, avail.y / sy) : 0.0f;
                                if (scale > 0.0f) ImGui::Image(w.texture->id, ImVec2(sx * scale, sy * scale));
                            });
    }
    // A second pass, so that it catches both the windows closed for a missing image and those
    // whose `open` was cleared while they were drawn. Kept windows take their texture with them.
    for (auto& w : list) {
        if (w.open) {
            planar_windows.push_back(std::move(w));
        } else if (w.texture) {
            sh.free_texture(w.texture->id);
        }
    }
}

}  // namespace qrv::app
