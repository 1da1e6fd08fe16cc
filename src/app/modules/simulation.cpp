/*
 * Draws a form for a known motion, hands the resampling to the job table and installs the finished
 * study. The form edits SimState in place and only raises a start flag; simulation_section acts on
 * it once drawing is done, through request_simulation, which checks the model, and
 * start_simulation, which launches the job. The job carries its own study value, parameters and
 * target, so later edits to the form do not reach it. Once a frame, poll_simulation picks up the
 * finished value and passes it to the app's load callback.
 */
#include "app/modules/simulation.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/modules/state.hpp"
#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/section_header.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::modules {

namespace {

constexpr const char* kJob = "Simulation";

std::string letter_text(int ws) { return std::string(1, workspace_letter(ws)); }

// One selectable letter per workspace in `choices`, bound to `chosen`.
void letter_choices(const char* id, const std::vector<int>& choices, int& chosen) {
    // The source and target rows can show the same letters, so each row needs its own id scope to
    // keep the ImGui ids apart.
    ImGui::PushID(id);
    for (int ws : choices) {
        ImGui::SameLine();
        const std::string l = letter_text(ws);
        // The explicit size keeps the letters side by side; with a zero width a Selectable would
        // stretch over the rest of the row.
        if (ImGui::Selectable(l.c_str(), chosen == ws, 0, ImGui::CalcTextSize(l.c_str()))) chosen = ws;
    }
    ImGui::PopID();
}

// A labelled row of three drag values over a vector of millimetres or degrees.
void drag3(const char* label, geometry::Vec3& v, float speed, double lo, double hi) {
    widgets::text(label);
    ImGui::SameLine(80.0f);
    std::array<double, 3> a{v.x, v.y, v.z};
    ImGui::PushID(label);
    ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x));
    // ImGui reads the bounds through untyped pointers, so they must be doubles like the data.
    // AlwaysClamp also holds values typed with Ctrl+click to the range.
    ImGui::DragScalarN("##v", ImGuiDataType_Double, a.data(), 3, speed, &lo, &hi, "%.1f", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopID();
    v = {a[0], a[1], a[2]};
}

void form(const SimCtx& ctx, bool& start) {
    const widgets::RectScope rects(ctx.item_rects);
    SimState& sim = ctx.sim;
    widgets::text("Source");
    letter_choices("source", sim_sources(ctx.model), sim.source);
    // The target choices depend on the source, which the row above may just have changed. With A
    // to B chosen, picking B as source makes both equal; this moves the target to a valid
    // candidate before its row is drawn.
    keep_target_valid(ctx.model, sim);
    widgets::text("▶ generates workspace");
    letter_choices("target", sim_targets(ctx.model, sim.source), sim.target);

    widgets::text("Rigid motion:");
    drag3("t (mm)", sim.params.translation_mm, 0.5f, -200.0, 200.0);
    drag3("r (°)", sim.params.rotation_deg, 0.2f, -45.0, 45.0);
    widgets::text("Gaussian deformation (0 = off):");
    drag3("amp (mm)", sim.params.bump_mm, 0.5f, -40.0, 40.0);
    widgets::text("σ (mm)");
    ImGui::SameLine(80.0f);
    const double lo = 5.0, hi = 200.0;
    ImGui::SetNextItemWidth(80.0f);
    widgets::drag_double("##sigma", sim.params.sigma_mm, 1.0f, lo, hi, "%.0f", ImGuiSliderFlags_AlwaysClamp,
                         "sim sigma");
    ImGui::SameLine();
    widgets::weak_text("centered at the crosshair");

    const int src = std::clamp(sim.source, 0, kWorkspaces - 1);
    const bool enabled = ctx.model.slots[static_cast<std::size_t>(src)].has_volume() && sim.target != sim.source &&
                         !ctx.model.jobs[kLoadJob];
    const std::string label = fmt::format("⚙ Generate transformed workspace ▶ {}", workspace_letter(sim.target));
    ImGui::BeginDisabled(!enabled);
    if (widgets::button(label, "sim generate") && enabled) start = true;
    ImGui::EndDisabled();
    if (sim.status) widgets::weak_text(fmt::format("Ground truth {}", *sim.status));
}

}  // namespace

// Workspace 0 is listed without looking at its open flag, so the list is never empty.
std::vector<int> sim_sources(const Model& model) {
    std::vector<int> out{0};
    for (int ws = 1; ws < kWorkspaces; ++ws)
        if (model.open[static_cast<std::size_t>(ws)]) out.push_back(ws);
    return out;
}

std::vector<int> sim_targets(const Model& model, int source) { return model.transfer_targets(source); }

void keep_target_valid(const Model& model, SimState& sim) {
    const auto cands = sim_targets(model, sim.source);
    // With no candidates the target becomes the source, a pair that both the form's button and
    // request_simulation refuse.
    if (std::find(cands.begin(), cands.end(), sim.target) == cands.end())
        sim.target = cands.empty() ? sim.source : cands.front();
}

void simulation_section(const SimCtx& ctx) {
    if (!ctx.model.any_study()) return;
    bool start = false;
    if (section_header("Image simulation", "Image simulation")) {
        ImGui::Separator();
        ImGui::Indent();
        if (ctx.model.jobs[kSimulationJob]) {
            // The resampling cannot be stopped part-way: a bar without Cancel.
            static constexpr std::array<widgets::JobPart, 2> kParts{widgets::JobPart::Bar, widgets::JobPart::Text};
            widgets::job_progress_row(*ctx.model.jobs[kSimulationJob]->progress,
                                      {.parts = kParts, .bar_name = "simulation/progress"});
        } else {
            form(ctx, start);
        }
        ImGui::Unindent();
    }
    ImGui::Separator();
    if (start) request_simulation(ctx);
}

geometry::Vec3 crosshair_patient(const Model& model, int ws) {
    const StudySlot& s = model.slots[static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1))];
    // Without a study or volume there is no grid to convert with, so the result is a
    // value-initialised vector.
    if (!s.study || !s.study->volume) return {};
    return s.study->volume->grid().position(s.cursor[0], s.cursor[1], s.cursor[2]);
}

void request_simulation(const SimCtx& ctx) {
    SimState& sim = ctx.sim;
    if (ctx.model.jobs[kSimulationJob] || ctx.model.jobs[kLoadJob]) return;
    // Indices above 3 are pulled down to 3 and negative ones refused below, before any slot is
    // read. Source 5 with target 3 becomes 3 and 3, so nothing starts.
    const int source = std::min(sim.source, 3);
    const int target = std::min(sim.target, 3);
    if (source == target || source < 0 || target < 0) return;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(source)];
    // A study without an image volume has nothing to move either.
    if (!s.study || !s.has_volume()) {
        ctx.model.status = fmt::format("Load something into workspace {} first", workspace_letter(source));
        return;
    }
    // The bump centre goes into a copy, which leaves the form's parameters alone and fixes the
    // crosshair as it was at the click.
    simulate::SimParams params = sim.params;
    params.bump_centre_mm = crosshair_patient(ctx.model, source);
    // Written at the start of the job; the form that shows it gives way to the progress row until
    // the job ends.
    sim.status = fmt::format("{} ▶ {}: {}", workspace_letter(source), workspace_letter(target), params.describe());
    start_simulation(ctx.model, *s.study, params, target);
}

void start_simulation(Model& model, loader::LoadedStudy study, const simulate::SimParams& params, int target) {
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The study is moved into the closure and the target returns inside SimDone, so the result
    // goes to the workspace chosen at the click even if the form's choice changes meanwhile.
    model.jobs.start(
        modules::kSimulationJob, {},
        [study = std::move(study), params, target](progress::Progress& p) {
            return SimDone{target, simulate::generate_transformed_study(study, params, p)};
        },
        progress);
}

void poll_simulation(const windows::Context& app) {
    if (app.shell == nullptr) return;
    auto done = poll_job(*app.shell, app.model.jobs[modules::kSimulationJob], kJob, app.model.status);
    if (!done) return;
    const int ws = std::clamp(done->target, 0, kWorkspaces - 1);
    // The new study replaces what the target held: its views, selections, windows and cache go
    // with the old study, as when the workspace is emptied and then loaded.
    if (app.model.slots[static_cast<std::size_t>(ws)].study) app.calls.clear_slot(ws);
    app.calls.on_study_loaded(ws, std::move(done->study));
    // sim_targets can offer a closed workspace, so it has to be opened for the new study to show.
    app.model.open[static_cast<std::size_t>(ws)] = true;
}

}  // namespace qrv::app::modules

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_simulation_row{modules::kSimulationKind, jobs::Stage::Start, &modules::poll_simulation};
}  // namespace
}  // namespace qrv::app
