#include "app/dispatch/dispatch.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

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

// The room the message windows stand in: the central area's rows drawn this frame when they are
// wide enough to read a message in, else the program's window; a margin inside either.
ImRect message_room(const DispatchCtx& ctx) {
    constexpr float kMargin = 12.0f, kLeast = 200.0f;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImRect whole(vp->WorkPos, ImVec2(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y));
    ImRect rows(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const auto& r : ctx.row_rects)
        if (r) rows.Add(ImRect(r->first.x, r->first.y, r->second.x, r->second.y));
    rows.ClipWith(whole);
    ImRect room = rows.GetWidth() >= kLeast && rows.GetHeight() > 0.0f ? rows : whole;
    room.Expand(-kMargin);
    if (room.GetWidth() < 1.0f || room.GetHeight() < 1.0f) room = whole;
    return room;
}

// One message window: its text wrapped at the room's width, 8 points, "OK" (which clears the
// text: the window is gone from the next frame). The first stands at the top of the room, centred
// across it, each further one under the one drawn before it (`top`: where the next one starts).
void message_window(const DispatchCtx& ctx, const char* title, std::optional<std::string>& text, const ImRect& room,
                    float& top) {
    if (!text) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string shown = glyphs::map(*text);
    const float pad = style.WindowPadding.x * 2.0f;
    const float natural = ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size()).x;
    const float least_wrap = ImGui::CalcTextSize(title).x + style.FramePadding.x * 2.0f;
    const float wrap = std::max(1.0f, std::min(std::max(natural, least_wrap), room.GetWidth() - pad));
    const float width = wrap + pad;
    ImGui::SetNextWindowPos(ImVec2(room.Min.x + std::max(0.0f, (room.GetWidth() - width) * 0.5f), top),
                            ImGuiCond_Always);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(room.GetWidth(), std::max(1.0f, room.Max.y - top)));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
    bool ok = false;
    if (ImGui::Begin(title, nullptr, flags)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
        ImGui::PopTextWrapPos();
        widgets::note_text(fmt::format("message/{}", title), *text, *text, ImGui::GetItemRectSize().x, wrap);
        gap(8.0f);
        ok = button(ctx, title, "OK");
    }
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ImGui::End();
    ctx.item_rects[title] = {pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    ctx.dialogs.drawn.emplace_back(title);
    top = pos.y + size.y + 8.0f;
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
    const ImRect room = message_room(ctx);
    float top = room.Min.y;
    message_window(ctx, "Done", ctx.model.notice, room, top);
    message_window(ctx, "Held", ctx.model.hold, room, top);
    message_window(ctx, "Not started", ctx.model.refusal, room, top);
    message_window(ctx, "Error", ctx.model.status, room, top);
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
