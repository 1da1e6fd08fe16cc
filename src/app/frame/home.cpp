// The home screen: logo, name, tagline, version and link, then the "Input" and "Tools" groups of
// large buttons, centred in the central area while every workspace is empty; and the file-choice
// plumbing between the desktop's dialogs and the in-app browser.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/extra_windows.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/pacs_win.hpp"
#include "store/archive.hpp"

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kYear = "2026";
constexpr const char* kSourcePage = "https://github.com/quorvia/quorvia";
constexpr const char* kTagline = "An open-source DICOM workstation for radiotherapy research, analysis, and QA.";

// The texture is made once per ImGui context and kept in that context's memory under a fixed id;
// later calls return the stored handle. An entry of another type under the id gives a null
// `any_cast` pointer, so the texture is made again and the entry overwritten.
ImTextureID logo(ViewerApp& app) {
    ImGuiContext& ctx = *ImGui::GetCurrentContext();
    auto& mem = platform::memory(ctx);
    const ImGuiID id = platform::pair_id("home", "application-logo");
    if (auto it = mem.find(id); it != mem.end())
        if (const auto* t = std::any_cast<ImTextureID>(&it->second)) return *t;
    const ImTextureID t = app.shell->create_texture("application-logo", 256, 256, logo_pixels());
    mem[id] = t;
    return t;
}

// Moves the cursor so that an item `w` wide is centred in the available width.
void centre(float w) {
    // An item wider than the room leaves the cursor where it is instead of pushing it past the
    // left edge. With 800 points of room, an item 524 wide moves the cursor right by 138.
    const float room = ImGui::GetContentRegionAvail().x;
    if (room > w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (room - w) * 0.5f);
}

// `s` in `font` and `colour`, centred; recorded only under a `name` given.
void centred_text(const std::string& s, ImFont* font, ImVec4 colour, std::string_view name = {}) {
    // The font is pushed before the width is taken, because `CalcTextSize` measures with the
    // current font; measuring first would centre the line by the wrong size.
    ImGui::PushFont(font);
    centre(ImGui::CalcTextSize(glyphs::map(s).c_str()).x);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    widgets::text(s, name);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// ImGui adds its own vertical item spacing after a dummy, so the gap is exactly `h` only while
// that spacing is zero, as `empty_state` sets it for the laid-out part.
void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// One framed group: border of the toolkit's non-interactive widgets, 18/14 points of margin.
template <class F>
void home_section(const char* title, float row_w, F&& contents) {
    // Twice the 18 points of side margin: a row 488 wide gets a frame 524 wide.
    const float outer_w = row_w + 36.0f;
    centre(outer_w);
    // Both positions name the same corner in two coordinate systems: the draw list wants screen
    // coordinates, `SetCursorPosX` wants window ones.
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float x0 = ImGui::GetCursorPosX();
    space(14.0f);
    ImGui::SetCursorPosX(x0 + 18.0f);
    // Inside a group each new line starts at the group's left edge, so the title and every row of
    // `contents` keep the margin without setting the cursor again.
    ImGui::BeginGroup();
    ImGui::PushFont(glyphs::font(glyphs::Face::Heading));
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
    space(10.0f);
    contents();
    ImGui::EndGroup();
    space(14.0f);
    // The height is known only after `contents` has run, so the border is drawn last. It is an
    // outline without fill and leaves the buttons under it visible.
    const ImVec2 bottom = ImGui::GetCursorScreenPos();
    const ImGuiStyle& st = ImGui::GetStyle();
    ImGui::GetWindowDrawList()->AddRect(top_left, ImVec2(top_left.x + outer_w, bottom.y),
                                        ImGui::GetColorU32(ImGuiCol_Border), st.FrameRounding, 0,
                                        std::max(1.0f, st.FrameBorderSize));
}

}  // namespace

// Draws the logo as 256 by 256 RGBA pixels, row by row from the top. The buffer starts zeroed, so
// what the loop skips stays fully transparent.
std::vector<std::uint8_t> logo_pixels() {
    constexpr int n = 256;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4), 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // The centre 127.5 lies between pixels 127 and 128, which keeps the disc symmetric.
            // The corner pixel is about 180 away, beyond the radius of 120.
            const double dx = x - 127.5, dy = y - 127.5, r = std::sqrt(dx * dx + dy * dy);
            if (r > 120.0) continue;
            // Four bytes a pixel and 1024 a row: x = 1, y = 0 starts at byte 4, and x = 0, y = 1
            // at byte 1024.
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * n + static_cast<std::size_t>(x)) * 4];
            // The cross is eight pixels thick: 124 to 131 lie within 3.5 of the centre, while 123
            // and 132 are 4.5 away.
            const bool line = std::abs(dx) < 4.0 || std::abs(dy) < 4.0;
            p[0] = line ? 255 : 30;
            p[1] = line ? 200 : 110;
            p[2] = line ? 60 : 170;
            p[3] = 255;
        }
    return px;
}

void ViewerApp::open_pacs_window() { pacs_win::open_pacs_window(*this); }

// Tries the desktop's dialog first and falls back to the in-app browser when the shell did not
// serve the request. With the dialog, `then` runs before this returns, and a dialog closed without
// an answer runs nothing; with the browser, `then` runs in a later `browser_pass`. Callers must
// cope with both timings.
void ViewerApp::choose(std::string title, pick::Ask ask, pick::Then then) {
    // `title` and `ask` are passed without a move here, since the browser below still needs them
    // if the dialog is not served.
    pick::Reply r = shell->dialog(title, ask);
    if (r.served) {
        if (r.answer) then(*this, std::move(*r.answer));
        return;
    }
    // One browser at a time: while it is open a further request is dropped, and its `then` is not
    // called.
    if (features.picker.browser) return;
    features.picker.browser =
        pick::Browser::open(std::move(title), std::move(ask), features.picker.last_folder, std::move(then));
}

void ViewerApp::choose_on_host(std::string title, pick::Ask ask,
                               std::function<void(Host&, std::vector<std::filesystem::path>)> then) {
    // Wraps the callback in one that takes the viewer, which is handed on as a `Host`, so both
    // kinds of caller share the path through `choose`.
    choose(std::move(title), std::move(ask),
           [then = std::move(then)](ViewerApp& app, std::vector<std::filesystem::path> paths) {
               then(app, std::move(paths));
           });
}

void ViewerApp::browser_pass() {
    if (!features.picker.browser) return;
    pick::Outcome o = features.picker.browser->show(*ImGui::GetCurrentContext());
    if (o.kind == pick::Outcome::Kind::Pending) return;
    // The browser is moved out and its slot emptied before the callback runs. A callback that
    // calls `choose` again then finds the slot free; otherwise its request would be dropped, and
    // the function being run would still belong to the slot.
    pick::Browser b = std::move(*features.picker.browser);
    features.picker.browser.reset();
    // The folder is remembered however the browser was closed, so the next one opens there even
    // after a cancel.
    features.picker.last_folder = b.folder;
    if (o.kind == pick::Outcome::Kind::Chosen && b.then) b.then(*this, std::move(o.paths));
}

void ViewerApp::empty_state() {
    // 1. The archive check, at most every half second of input time.
    const double now = ImGui::GetTime();
    // Written as "not less than", so a stored time that is NaN also counts as due. Between checks
    // the PACS button uses the stored answer.
    if (!(now - frame.archive_check_time < 0.5)) {
        frame.archive_check_time = now;
        frame.archive_has_patients =
            archive::Archive{archive::root_from_setting(prefs.archive_dir_text)}.has_patients();
    }
    const widgets::RectScope rects(frame.item_rects);  // the home screen's items record themselves
    const bool has_last_session = can_restore();
    const ImGuiStyle& style = ImGui::GetStyle();
    // Two buttons of 240 and the gap between them: with a spacing of 8 the row is 488 wide, so the
    // full-width button lines up with the pairs.
    const float W = 480.0f + style.ItemSpacing.x;

    // The height was measured in an earlier frame, so a change of layout is centred one frame
    // late. With 900 points free and a height of 700 the gap is 100; a window too short gets no
    // gap and starts at the top.
    space(std::max(0.0f, (ImGui::GetContentRegionAvail().y - frame.home_height) * 0.5f));
    // Vertical spacing is zero from here to the pop, so the gaps are those given to `space`. The
    // horizontal spacing is kept, as `W` was computed from it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 0.0f));
    // Taken after the centring gap: a height that included the gap would feed into the next
    // frame's gap and move the screen.
    const float y0 = ImGui::GetCursorPosY();

    centre(128.0f);
    widgets::image(logo(*this), ImVec2(128.0f, 128.0f), "logo");
    space(8.0f);
    // White on the dark theme; the theme's own text colour on the light one, where white is lost.
    const ImVec4 title =
        prefs.theme == settings::Theme::Light ? style.Colors[ImGuiCol_Text] : ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    centred_text("Quorvia", glyphs::font(glyphs::Face::Home32), title, "home title");
    space(6.0f);
    const ImVec4 weak = style.Colors[ImGuiCol_TextDisabled];
    centred_text(kTagline, glyphs::font(glyphs::Face::Home14), weak);
    space(8.0f);
    centred_text(fmt::format("Version {} - {}", kVersion, kYear), glyphs::font(glyphs::Face::Home14), weak);
    space(8.0f);
    {
        centre(ImGui::CalcTextSize("GitHub").x);
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.35f, 0.6f, 1.0f, 1.0f));
        widgets::text("GitHub", "GitHub");
        ImGui::PopStyleColor();
        // The hover and click tests refer to the last item submitted, so they must stay directly
        // after the link's text.
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ImGui::SetTooltip("%s", kSourcePage);
        }
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) shell->open_url(kSourcePage);
    }
    space(35.0f);

    // Clicks are only noted while the layout is drawn and acted on at the end, once groups are
    // closed and the style is popped, because a choice or a restore can run a good deal of code at
    // once.
    bool add = false, pacs = false, restore = false, generate = false, download = false, anonymize = false;
    auto sized = [&](const char* label, ImVec2 size, const char* tip) {
        const bool clicked = widgets::button(label, size, label);
        widgets::tip(tip);
        return clicked;
    };
    // A width of 240, or more when the label needs it: a text of 250 with a padding of 8 gives
    // 266. The mapped label is measured, not the raw one.
    auto at_least = [](const char* label) {
        const float w = ImGui::CalcTextSize(glyphs::map(label).c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
        return ImVec2(std::max(240.0f, w), 34.0f);
    };
    home_section("Input", W, [&] {
        add = sized("📂  Add DICOM folder", ImVec2(W, 34.0f), "Scan a folder of DICOM files into workspace A");
        space(8.0f);
        // The flag given to the widget also picks its tip, so the tip explains why there is
        // nothing to restore.
        restore = widgets::tip_widget(
            has_last_session,
            [&] {
                const char* label = "⟳  Restore last session";
                return widgets::button(label, at_least(label), label);
            },
            has_last_session ? "Load again what was open when QRV was last closed"
                             : "Nothing to restore: no folder was open when QRV was last closed");
        ImGui::SameLine();
        pacs = widgets::tip_widget(
            frame.archive_has_patients,
            [&] {
                const char* label = "🏥  Load data from PACS";
                return widgets::button(label, at_least(label), label);
            },
            frame.archive_has_patients ? "Take a study out of the local patient archive"
                                       : "The local patient archive is empty: import a study into it first");
    });
    space(14.0f);
    home_section("Tools", W, [&] {
        const ImVec2 b(240.0f, 34.0f);
        generate = sized("📐  Generate test data", b, "Generate a synthetic DICOM RT study");
        ImGui::SameLine();
        anonymize = sized("🔏   Anonymize DICOM folder", b, "Remove or replace identifying DICOM information");
        space(8.0f);
        download = sized("📥  Download test data", b, "Fetch the bundled real 4DCT study from GitHub");
        ImGui::SameLine();
        if (sized("📦  Downloaded models", b, "Manage downloaded AI model weights")) open.show_models = true;
    });
    // Stored for the next frame's centring; read before the last lines so that nothing drawn later
    // counts.
    frame.home_height = ImGui::GetCursorPosY() - y0;
    ImGui::PopStyleVar();

    // The callback takes the viewer as an argument, because with the browser it runs long after
    // this call has returned. It loads the last path of the answer into workspace 0 and relies on
    // the answer holding at least one path.
    if (add)
        choose("Select a DICOM folder", pick::Ask{pick::Ask::Folder{}},
               [](ViewerApp& app, std::vector<fs::path> paths) { app.start_load(0, std::move(paths.back())); });
    if (pacs) open_pacs_window();
    if (restore) restore_last_session();
    if (generate) open.show_generator = true;
    if (download) open.show_testdata = true;
    if (anonymize) open.show_anonymize = true;
}

}  // namespace qrv::app
