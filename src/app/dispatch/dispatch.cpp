#include "app/dispatch/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch_internal.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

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
void message_window(const DispatchCtx& ctx, const char* title, std::optional<std::string>& text,
                    std::optional<std::array<float, 4>>& below) {
    if (!text) return;
    if (below) ImGui::SetNextWindowPos(ImVec2((*below)[0], (*below)[3] + 8.0f));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
    bool ok = false;
    if (ImGui::Begin(title, nullptr, flags)) {
        label(*text);
        gap(8.0f);
        ok = button(ctx, title, "OK");
    }
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ImGui::End();
    below = std::array<float, 4>{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    ctx.item_rects[title] = *below;
    ctx.dialogs.drawn.emplace_back(title);
    if (ok) text.reset();
}

// The in-app file browser, while a file choice waits on it.
void browser_turn(const DispatchCtx& ctx) {
    if (!ctx.picker.browser) return;
    ctx.dialogs.drawn.emplace_back("browser");
    ctx.calls.browser_pass();
}

}  // namespace

void message_windows(const DispatchCtx& ctx) {
    std::optional<std::array<float, 4>> below;
    message_window(ctx, "Done", ctx.model.notice, below);
    message_window(ctx, "Error", ctx.model.status, below);
}

const std::vector<windows::TurnRow>& turns_in_order() {
    static const std::vector<windows::TurnRow> all = [] {
        std::vector<windows::TurnRow> out = windows::registered_turns();
        std::stable_sort(out.begin(), out.end(),
                         [](const windows::TurnRow& a, const windows::TurnRow& b) { return a.place < b.place; });
        for (std::size_t i = 1; i < out.size(); ++i)
            if (out[i].place == out[i - 1].place) {
                std::fprintf(stderr, "the windows %s and %s share their place\n", out[i - 1].id, out[i].id);
                std::abort();
            }
        return out;
    }();
    return all;
}

std::vector<std::string> window_order() {
    std::vector<std::string> out;
    for (const windows::TurnRow& p : turns_in_order()) out.emplace_back(p.id);
    return out;
}

void open_requested(const DispatchCtx& ctx, const MenuRequests& req) {
    if (req.generator) ctx.show_generator = true;
    if (req.save_image && !ctx.dialogs.save_image) ctx.dialogs.save_image = SaveImgDialog{};
}

}  // namespace qrv::app::dispatch

// The frame's poll of this feature's jobs and the browser's turn.
namespace qrv::app {
namespace {
const jobs::Poll poll_generation_row{dispatch::kGenerationKind, jobs::Stage::Start, &dispatch::collect_generation};
const jobs::Poll poll_rewrite_row{dispatch::kAnonymizeKind, jobs::Stage::Start, &dispatch::collect_rewrite};
// The browser's turn among the tool windows: over every other window.
const windows::Turn browser_turn_row{"browser", 170, &dispatch::browser_turn};
}  // namespace
}  // namespace qrv::app
