/*
 * Draws the structure editor's section for one frame and keeps the workspace it works on valid. A
 * pending open request is taken first, then the header and the volume check decide whether the
 * parts are drawn, and `shown` is raised only past both. The three parts follow with the same
 * context, and a newly picked workspace is applied last.
 */
#include "app/structure/section/section.hpp"

#include <imgui.h>

#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/section/edit.hpp"
#include "app/structure/section/insert.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/section_header.hpp"

namespace qrv::app::structedit {

void structures_editor_section(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    // Taken and cleared before any early return, so a request forces its part open for one frame
    // and the user can fold it again afterwards.
    const auto request = t.open_part;
    t.open_part.reset();
    if (request) ImGui::SetNextItemOpen(true);
    t.shown = false;  // the views' gestures apply while the section is open
    if (!modules::section_header("Structure editor", "Structure editor")) return;
    if (!ctx.model.any_volume()) {
        ImGui::TextDisabled("Load a workspace with an image volume to draw on");
        ImGui::Separator();
        return;
    }
    t.shown = true;
    // An index out of range or a workspace without a volume falls back to the first one that has a
    // volume.
    if (t.ws < 0 || t.ws >= kWorkspaces || !ctx.model.slots[static_cast<std::size_t>(t.ws)].has_volume()) {
        const int first = ctx.model.first_volume_slot();
        if (first >= 0 && first < kWorkspaces) t.ws = first;
    }
    std::array<bool, 4> loaded{};
    for (int i = 0; i < kWorkspaces; ++i)
        loaded[static_cast<std::size_t>(i)] = (i == 0 || ctx.model.open[static_cast<std::size_t>(i)]) &&
                                              ctx.model.slots[static_cast<std::size_t>(i)].has_volume();
    const auto picked = rows::workspace_row(t.ws, loaded, true);

    if (request == 0) ImGui::SetNextItemOpen(true);
    if (ImGui::CollapsingHeader("Insert structure")) {
        ImGui::PushID("insert");
        insert_section(ctx);
        ImGui::PopID();
    }
    if (request == 1)
        ImGui::SetNextItemOpen(true);
    else
        ImGui::SetNextItemOpen(true, ImGuiCond_FirstUseEver);
    if (ImGui::CollapsingHeader("Edit structure")) {
        ImGui::PushID("edit");
        edit_section(ctx);
        ImGui::PopID();
    }
    if (request == 2) ImGui::SetNextItemOpen(true);
    if (ImGui::CollapsingHeader("Combine structures")) {
        ImGui::PushID("combine");
        combine_section(ctx);
        ImGui::PopID();
    }
    ImGui::Separator();
    // The switch waits until the three parts have been drawn for the old index; the preview and
    // message dropped here belong to the workspace left behind.
    if (picked && *picked != t.ws) {
        t.ws = *picked;
        t.interp.reset();
        t.new_roi.message.reset();
        t.new_roi.centre_mm = editor::seed_shape_centre(ctx.model.slots, t.ws);
        follow_workspace(ctx);
    }
}

}  // namespace qrv::app::structedit
