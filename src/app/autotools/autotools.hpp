// The "Structure auto tools" section of the module panel: the workspace the tools work on, the
// body contour and organ auto-segmentation forms, their run starts and result landings, the
// organ results window, and the rows the tool forms share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/autotools/context_fwd.hpp"
#include "app/model/workspace.hpp"
#include "app/state/autotools/state.hpp"
#include "store/models.hpp"

namespace qrv::app::seg_engines {

// The labels of a workspace's structure sets (the file name for an unlabelled set); empty
// without a study.
std::vector<std::string> structure_set_labels(const Slots& slots, int ws);
// The models root of the setting joined with the engine's folder.
std::filesystem::path engine_models_dir(std::string_view models_dir_setting, models::Engine engine);
// The group name and one input per phase of the 4D group the workspace displays; fails with
// "no study in workspace {}", "the displayed series is not a phase of a 4D group", "the 4D group
// '{}' is gone" or the error of resolving the group's phases.
Result<std::pair<std::string, std::vector<PhaseInput>>> phase_inputs(const Slots& slots, int ws);
// With `every_phase`, the phase inputs of the workspace's group into `out` (else none); a failure
// goes to the status line and answers false.
bool resolve_phases(const Slots& slots, std::optional<std::string>& status, int ws, bool every_phase,
                    std::optional<std::pair<std::string, std::vector<PhaseInput>>>& out);
// A group name without a trailing phase-count suffix such as " (10 phases + 2)".
std::string strip_phase_count(std::string_view group);

// ---- the shared rows ----
void device_row(nn::device::DevicePref& pref);
void output_rows(ToolOutput& output, const std::vector<std::string>& set_labels, bool every_phase,
                 std::string_view hint);
void scope_row(bool& every_phase, const std::optional<std::pair<std::string, std::size_t>>& group);
bool models_root_row(std::string& setting);
bool models_dir_row(std::string& setting, models::Engine engine);
void licence_line(std::string_view text, bool warn, std::string_view name = {});
// The native folder dialog "Model folder"; the last folder chosen becomes the models folder setting.
void model_folder_dialog(const auto_tools::Tooling& ctx);

}  // namespace qrv::app::seg_engines

namespace qrv::app::auto_tools {

// A workspace holds a study with a three-dimensional volume, and is open (A always counts).
bool workspace_available(const auto_tools::ToolingView& ctx, int ws);
// A job of the tools, of a structure combination or of a motion run is running.
bool run_lock(const auto_tools::ToolingView& ctx);
// The whole section for this frame.
void auto_tools_section(const auto_tools::Tooling& ctx);

// ---- organ auto-segmentation ----
// "downloads {} MB once" for the models of a variant not yet in `folder`, else "weights cached ✔".
std::string variant_state(autoseg::Variant variant, const autoseg::PartFlags& parts,
                          const std::filesystem::path& folder);
void autoseg_section(const auto_tools::Tooling& ctx);
void start_autoseg(const auto_tools::Tooling& ctx);
void on_autoseg_done(const auto_tools::Tooling& ctx, AutosegDone done);

// ---- the results window ----
// "{} selected · ≈ {} MB of masks{}".
std::string selection_note(std::size_t selected, std::uint64_t voxels, std::size_t runs);
// "Add {} segment(s)", "Add {} structure(s)" or "Add {} segment(s) and structure(s)".
std::string add_label(seg_engines::OutputKind kind, std::size_t selected);
// The dispatcher's turn: draws the window while a result is pending, then files or drops it.
void autoseg_results_turn(const auto_tools::Tooling& ctx);
// Files the ticked organs of the record (on the displayed series or on every phase).
void apply_autoseg_selection(const auto_tools::Tooling& ctx, AutosegPending pending);

// ---- body contour ----
void body_section(const auto_tools::Tooling& ctx);
void start_body(const auto_tools::Tooling& ctx);
void on_body_done(const auto_tools::Tooling& ctx, BodyDone done);

// Poll one job slot each and hand a result to its landing: "Auto-segmentation", "Slice
// propagation", "Prompt segmentation", "Body contour".
void poll_autoseg(const auto_tools::Tooling& ctx);
void poll_medsam2(const auto_tools::Tooling& ctx);
void poll_segvol(const auto_tools::Tooling& ctx);
void poll_body(const auto_tools::Tooling& ctx);

}  // namespace qrv::app::auto_tools

namespace qrv::app::prompt_seg {

// The prompt segmentation form, for `seg_workspace` (segvol_tool.cpp), and the landing of its job.
void segvol_section(const auto_tools::Tooling& ctx);
void on_segvol_done(const auto_tools::Tooling& ctx, auto_tools::SegVolDone done);

}  // namespace qrv::app::prompt_seg

namespace qrv::app::box_seg {

// The slice propagation form, for `seg_workspace` (medsam2_tool.cpp); it starts the runs it asks
// for. The landing of its job.
void medsam2_section(const auto_tools::Tooling& ctx);
void on_medsam2_done(const auto_tools::Tooling& ctx, Medsam2Finished done);

}  // namespace qrv::app::box_seg
