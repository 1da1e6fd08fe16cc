// The Combine part of the structure editor: the dialog (operands with margins, one operator, a
// result margin and clean-up), the background combination, and the landing that files the result
// as a segment or an RT structure, optionally with its recipe.
#pragma once

#include <string>
#include <vector>

#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/section_state.hpp"

namespace qrv::app::structedit {

// The dialog, made with its defaults on that workspace when there is none.
CombineDialog& combine_state(const editor::Editing& ctx, int ws);
// Opens the Combine part with the items as operands (kept as they are while a job runs).
void open_combine_dialog(const editor::Editing& ctx, int ws, const std::vector<ItemRef>& items);
// Moves an idle dialog to the editor's workspace (rows and note emptied).
void follow_workspace(const editor::Editing& ctx);
// "{name} = {expression}".
std::string recipe_line(const CombineDialog& d, const std::vector<std::string>& labels);
// Whether "▶ Combine" is enabled: one row for a union, two for the other operators.
bool combine_enabled(const CombineDialog& d);
// Starts the combination of the dialog (nothing while one runs).
void start_combine(const editor::Editing& ctx);
// Opens a derived structure's recipe in the Combine part (its operands found by name).
void edit_derived(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi);
// Files a finished combination.
void land_combine(const editor::Editing& ctx, int ws, Result<CombineResult> result);
// Polls the combine job and lands what it delivers.
void poll_combine(const editor::Editing& ctx);
// The Combine part's body.
void combine_section(const editor::Editing& ctx);
// Six margin fields R, L, A, P, S, I.
void directional_margin(structops::Margin& margin);

}  // namespace qrv::app::structedit
