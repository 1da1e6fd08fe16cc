/*
 * Draws a warning section in the data tree from the lines that `mismatch_lines` returns for the
 * workspace's study, with a button below them. The slot's `draw_unmatched` flag is the shared
 * state: it goes into the making of the lines, picks the wording and is flipped by the button.
 * Without a study or lines, nothing is drawn.
 */
#include "app/tree/unmatched.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/model/shown.hpp"
#include "app/tree/object_rows.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

void unmatched_section(const TreeCtx& ctx, int ws) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study) return;
    const std::vector<std::string> lines = mismatch_lines(*slot.study, slot.draw_unmatched);
    if (lines.empty()) return;
    const char letter = workspace_letter(ws);
    const std::array<int, 3> amber = warning_colour(ctx);
    // The workspace number in the ID keeps the same button label apart between workspaces. Both
    // early returns come before this push, so it is always matched by the `PopID` at the end.
    ImGui::PushID(fmt::format("unmatched/{}", ws).c_str());
    const std::string title =
        slot.draw_unmatched ? "⚠ Drawn although they do not belong to this image" : "⚠ Not drawn on this image";
    // The colour channels run from 0 to 255 and ImGui takes 0 to 1, so 204 becomes 0.8.
    ImGui::PushStyleColor(ImGuiCol_Text,
                          ImVec4(static_cast<float>(amber[0]) / 255.0f, static_cast<float>(amber[1]) / 255.0f,
                                 static_cast<float>(amber[2]) / 255.0f, 1.0f));
    // Shortened with "…" in a narrow panel, its whole text then on hover.
    widgets::fitted_text(title, 0.0f, fmt::format("tree {} unmatched title", letter));
    ImGui::PopStyleColor();
    mark(ctx, fmt::format("tree {} unmatched", letter), title, false, amber);
    ImGui::Indent();
    for (std::size_t n = 0; n < lines.size(); ++n) {
        widgets::push_visible_wrap();
        widgets::text(lines[n]);
        ImGui::PopTextWrapPos();
        mark(ctx, fmt::format("tree {} unmatched {}", letter, n), lines[n]);
    }
    // The label is fixed before the click is handled, so `mark` below records the text that was
    // drawn; the title and lines change on the next pass.
    const char* button = slot.draw_unmatched ? "Hide them again" : "Draw them anyway";
    if (widgets::small_tip_button(button, slot.draw_unmatched
                                              ? "Lay only the objects of the displayed patient and frame over the image"
                                              : "Lay these objects over the image all the same, where their "
                                                "coordinates fall on it"))
        slot.draw_unmatched = !slot.draw_unmatched;
    mark(ctx, fmt::format("tree {} unmatched draw", letter), button);
    ImGui::Unindent();
    ImGui::PopID();
}

}  // namespace qrv::app::tree
