// The "Image registration" and "Structure propagation" sections of the module panel. Each draws
// its rows, records what the user asked for and applies those requests after its header, in a
// fixed order, before it returns. GUI thread.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "app/reg/state.hpp"
#include "registration/reg_params.hpp"
#include "rt/rt_writers.hpp"

namespace qrv::app::reg {

// What the registration section's rows asked for in one frame.
struct RegRequests {
    std::optional<int> run;  // 0 Register, 1 Refine
    bool cancel = false;
    std::optional<std::tuple<RegPick, int, std::size_t>> group_run;  // moving pick, group's workspace, group
    bool add_pair = false;
    std::optional<std::size_t> remove_pair;
    bool clear_pairs = false;
    bool apply_matrix = false;
    bool clear_group = false;
    std::optional<std::size_t> show_phase;
    bool hide_phase = false;
    std::optional<int> open_propagation;
    bool clear_registration = false;
    bool accept_held = false;
    bool discard_held = false;
    bool accept_alternative = false;
    bool rebuild_field = false;
    bool save_dicom = false;
    bool score = false;
};

void registration_section(const RegCtx& ctx);
// Applies one frame's requests, in the section's fixed order.
void apply_reg_requests(const RegCtx& ctx, RegRequests& rq);
// The heading of the active registration's result: "✔ {method}  ({moving} ▶ {fixed})", or "✖ …,
// accepted although it failed its checks"; empty without one.
std::string result_heading(const RegCtx& ctx);
// The facts grid of the active registration: (row, value); a value left empty is not shown.
std::vector<std::pair<std::string, std::string>> result_facts(const RegCtx& ctx);
void propagate_section(const RegCtx& ctx);

// The parameter rows of the chosen method (the form "reg_params_form").
void parameter_rows(const RegCtx& ctx, registration::RegMethod method);

// What a Deformable Registration object says of the active registration: the two frames of
// reference, the fixed study and patient, this system's own engine as the creator.
dicom_export::RegMeta field_object_meta(const RegCtx& ctx);
// Writes the active registration's whole mapping (the rigid part included, whatever the display
// samples) on the displayed field's spacing and region; the path written, or the error.
Status save_field_as_dicom(const RegCtx& ctx, const std::filesystem::path& path);

}  // namespace qrv::app::reg
