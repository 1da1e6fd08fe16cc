#include "app/dispatch/dispatch.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/models_win.hpp"
#include "app/dispatch/dispatch_internal.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/analysis_state.hpp"
#include "app/state/windows/dvh/dialog.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/apply/rename.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/compare_win.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/dvh/window.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/motion_results.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/stats_win.hpp"
#include "app/windows/testdata_win.hpp"
#include "app/windows/transfer_win.hpp"
#include "base/text.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

DispatchCtx::DispatchCtx(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      dialogs(app.features.dialogs),
      row_rects(app.frame.row_rects),
      item_rects(app.frame.item_rects),
      show_generator(app.open.show_generator),
      show_anonymize(app.open.show_anonymize),
      gen_folder(app.prefs.gen_folder),
      gen_patient(app.prefs.gen_patient) {}

void DispatchCtx::choose(std::string title, pick::Ask ask,
                         std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const {
    calls.choose(std::move(title), std::move(ask), std::move(then));
}

void DispatchCtx::start_load(int ws, std::filesystem::path folder) const { calls.start_load(ws, std::move(folder)); }

// ---- drawing helpers ---------------------------------------------------------------------------

namespace {

// The string behind a text field and its limit in characters (0: none).
struct FieldText {
    std::string* s;
    std::size_t max_chars;
};

// The byte length of the first `n` characters of `s` (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) text::next_utf8(s, i);
    return i;
}

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* f = static_cast<FieldText*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        f->s->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = f->s->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && f->max_chars > 0) {
        const std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
        const std::size_t keep = prefix_bytes(now, f->max_chars);
        if (keep < now.size()) data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
    }
    return 0;
}

}  // namespace

bool text_field(const char* id, const char* hint, std::string& s, float width, std::size_t max_chars,
                std::string_view name) {
    if (s.capacity() < 64) s.reserve(64);
    if (width > 0.0f) ImGui::SetNextItemWidth(width);
    FieldText f{&s, max_chars};
    const bool changed = ImGui::InputTextWithHint(id, hint, s.data(), s.capacity() + 1,
                                                  ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit,
                                                  field_callback, &f);
    widgets::record_item(id, name);
    return changed;
}

void gap(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

void label(std::string_view s) { widgets::text(s); }

void strong(std::string_view s) {
    ImGui::PushFont(glyphs::font(glyphs::Face::Heading));
    widgets::text(s);
    ImGui::PopFont();
}

void weak(std::string_view s) { widgets::weak_text(s); }

bool button(const DispatchCtx& ctx, std::string_view window, std::string_view text, bool enabled) {
    const widgets::RectScope scope(ctx.item_rects);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = widgets::button(text, fmt::format("{}/{}", window, text));
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}

// ---- the message windows ---------------------------------------------------------------------

namespace {

// "Done" or "Error": the text, 8 points, "OK" (which clears the text: the window is gone from the
// next frame). `below` places the window under a message window drawn earlier in the frame.
void message_window(ViewerApp& app, const char* title, std::optional<std::string>& text,
                    std::optional<std::array<float, 4>>& below) {
    if (!text) return;
    if (below) ImGui::SetNextWindowPos(ImVec2((*below)[0], (*below)[3] + 8.0f));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
    bool ok = false;
    if (ImGui::Begin(title, nullptr, flags)) {
        label(*text);
        gap(8.0f);
        ok = button(app, title, "OK");
    }
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ImGui::End();
    below = std::array<float, 4>{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    app.frame.item_rects[title] = *below;
    app.features.dialogs.drawn.emplace_back(title);
    if (ok) text.reset();
}

using Turn = void (*)(ViewerApp&);

void rename_turn(ViewerApp& app) {
    if (!app.tree_ui.rename) return;
    rename::rename_window(app);
    app.features.dialogs.drawn.emplace_back("rename");
}

void testdata_turn(ViewerApp& app) {
    if (!app.open.show_testdata) return;
    app.features.dialogs.drawn.emplace_back("testdata");
    testdata_win::testdata_window(app);
}

void pacs_turn(ViewerApp& app) {
    if (!app.features.windows.pacs) return;
    app.features.dialogs.drawn.emplace_back("pacs");
    pacs_win::pacs_window(app);
}

void export_turn(ViewerApp& app) {
    if (!app.features.windows.export_.open) return;
    app.features.dialogs.drawn.emplace_back("export");
    export_win::export_window(app);
}

void dvh_turn(ViewerApp& app) {
    if (!app.open.dvh_open || !app.features.dvh_dialog) return;
    app.features.dialogs.drawn.emplace_back("dvh");
    dvh_win::dvh_window(app);
}

void drr_turn(ViewerApp& app) {
    if (!app.features.drr_dialog) return;
    app.features.dialogs.drawn.emplace_back("drr");
    drr_win::drr_window(app);
}

void stats_turn(ViewerApp& app) {
    if (!app.features.stats_dialog) return;
    app.features.dialogs.drawn.emplace_back("structure_details");
    stats_win::stats_window(app);
}

void compare_turn(ViewerApp& app) {
    if (!compare_win::open_dialog(app)) return;
    app.features.dialogs.drawn.emplace_back("compare");
    compare_win::compare_window(app);
}

void motion_turn(ViewerApp& app) {
    if (app.features.windows.motion.dialog) app.features.dialogs.drawn.emplace_back("motion");
    motion_win::motion_window(app);
}

void motion_results_turn(ViewerApp& app) {
    if (!app.features.windows.motion.results_open) return;
    app.features.dialogs.drawn.emplace_back("motion_results");
    motion_results::motion_results_window(app);
}

void browser_turn(ViewerApp& app) {
    if (!app.features.picker.browser) return;
    app.features.dialogs.drawn.emplace_back("browser");
    app.browser_pass();
}

// The fixed order of the windows. A null turn is a window whose turn comes with its own feature:
// the merge puts that turn here, in this place of the order.
struct Row {
    const char* id;
    Turn turn;
};
constexpr Row kOrder[] = {
    {"generator", [](ViewerApp& a) { generator_turn(a); }},
    {"testdata", testdata_turn},
    {"save_image", [](ViewerApp& a) { save_image_turn(a); }},
    {"anonymize", [](ViewerApp& a) { anonymize_turn(a); }},
    {"models", [](ViewerApp& a) { models_win::models_window(auto_tools::tooling(a)); }},
    {"pacs", pacs_turn},
    {"drr", drr_turn},
    {"export", export_turn},
    {"rename", rename_turn},         //
    {"structure_details", stats_turn},
    {"dvh", dvh_turn},
    {"motion", motion_turn},         // the structure-motion window (draws itself when open)
    {"motion_results", motion_results_turn},
    {"transfer", transfer_win::transfer_window},
    {"compare", compare_turn},
    {"autoseg_results", [](ViewerApp& a) { auto_tools::autoseg_results_turn(auto_tools::tooling(a)); }},
    {"browser", browser_turn},
};

}  // namespace

void modals(ViewerApp& app) {
    app.features.dialogs.drawn.clear();
    for (const Row& r : kOrder)
        if (r.turn) r.turn(app);
    std::optional<std::array<float, 4>> below;
    message_window(app, "Done", app.model.notice, below);
    message_window(app, "Error", app.model.status, below);
}

void poll_generation(ViewerApp& app) { collect_generation(app); }
void poll_rewrite(ViewerApp& app) { collect_rewrite(app); }

void open_requested(ViewerApp& app, const MenuRequests& req) {
    if (req.generator) app.open.show_generator = true;
    if (req.drr) drr_win::open_drr_dialog(app);
    if (req.save_image && !app.features.dialogs.save_image) app.features.dialogs.save_image = SaveImgDialog{};
}

}  // namespace qrv::app::dispatch

// The frame's poll of this feature's jobs.
namespace qrv::app {
namespace {
const jobs::Poll poll_generation_row{JobKind::TestdataGeneration, jobs::Stage::Start, &dispatch::poll_generation};
const jobs::Poll poll_rewrite_row{JobKind::Anonymize, jobs::Stage::Start, &dispatch::poll_rewrite};
}  // namespace
}  // namespace qrv::app
