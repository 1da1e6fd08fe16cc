// The "Image simulation" section of the module panel: a transformed copy of one workspace's study,
// moved by a known rigid motion and an optional Gaussian bump centred at the crosshair, made on a
// background job ("Simulation") and installed into another workspace, which it replaces.
#pragma once

#include <vector>

#include "app/model/model.hpp"
#include "app/modules/state.hpp"
#include "app/widgets/rects.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"

namespace qrv::app::windows {
struct Context;
}  // namespace qrv::app::windows

namespace qrv::app::modules {

// What the section reads and writes: the workspaces and the job table, its form and the items it
// notes for scripted clicks.
struct SimCtx {
    Model& model;
    SimState& sim;
    widgets::ItemRects& item_rects;
};

// Source choices: A always, B to D when open.
std::vector<int> sim_sources(const Model& model);
// Target choices: every open workspace other than the source, in order, then the first closed
// one among B to D.
std::vector<int> sim_targets(const Model& model, int source);
// Moves the chosen target onto the first candidate (the source when there is none) when it is
// not among the candidates.
void keep_target_valid(const Model& model, SimState& sim);

// The section: nothing at all while no workspace holds a study; else the header and, unfolded,
// the progress row of a running job or the form. A click on its button starts the job in the
// same call.
void simulation_section(const SimCtx& ctx);

// What a click on the generate button does: refuses (status line) or starts the job with a copy
// of the source study and the form's motion, the bump centred at the source's crosshair. Does
// nothing while a simulation or a load runs, or when source and target are the same.
void request_simulation(const SimCtx& ctx);
// The patient point of a workspace's crosshair (voxel column, row, slice on its volume).
geometry::Vec3 crosshair_patient(const Model& model, int ws);
// Starts the "Simulation" job on its own thread.
void start_simulation(Model& model, loader::LoadedStudy study, const simulate::SimParams& params, int target);
// Once per frame: installs a finished simulation into its target workspace (replacing what it
// held, like a loaded study into an empty workspace) and opens that workspace.
void poll_simulation(const windows::Context& app);

}  // namespace qrv::app::modules
