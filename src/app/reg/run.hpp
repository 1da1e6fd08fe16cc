// Registration runs of the viewer: the run starter (checks the picks, builds the settings, starts
// the job), the job (loads undisplayed series, registers, samples the vector field), the
// installation of its result as the active registration, and the re-sampling of the active
// registration's field when its display settings change. The per-frame update polls both jobs.
#pragma once

#include <memory>

#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "app/reg/state.hpp"
#include "registration/transform3.hpp"

namespace qrv::app::reg {

// Starts a registration of the picked series (continuing from the active registration's transform
// when `refine` is set); ignored while one runs. Refusals go to the viewer's error message and
// start nothing.
void start_registration(const RegCtx& ctx, bool refine);
// Asks the running registration to stop; nothing else changes until it reports.
void cancel_registration(const RegCtx& ctx);
// Makes a finished run the active registration (scores none, no phase label) and bumps
// `reg_revision`.
void install_registration(const RegCtx& ctx, RegOutcome outcome);
// A finished run: installed as the active registration (see `poll_registration`), or held when
// its checks failed.
void receive_registration(const RegCtx& ctx, RegOutcome outcome);
// Makes the held run whose checks failed the active registration, as a finished run is made one
// (fusion on); nothing without one.
void accept_held_registration(const RegCtx& ctx);
// Installs the result the held run offers in its place (the scanner's alignment) instead of it.
void accept_held_alternative(const RegCtx& ctx);
// What the active registration stood as when it was made: the verdict of the module's run it
// came from (held or failed when the user accepted it as it is), else failed where its checks
// failed and sound otherwise.
reg_service::Verdict standing_of(const ActiveRegistration& r, const RegModule& module);
// The status line of a held run: why it is held and what to do.
std::string hold_status(const RegOutcome& outcome);
// Re-samples the active registration's vector field with the current node spacing and
// deform-only switch; nothing while a re-sampling runs or without an active registration.
void rebuild_field(const RegCtx& ctx);
// The frame's step for the "Registration" slot: a finished run is installed (fusion on, the fixed
// workspace's cursor set again so linked crosshairs follow) unless its checks failed, when it is
// held for the user to accept and the active registration stays as it was; a cancelled one is
// dropped without a word, a run that could not finish is reported.
void poll_registration(const RegCtx& ctx);
// The frame's later step for the "Vector field" slot: a re-sampled field replaces the field of the
// registration it was made for and is dropped when that registration was replaced or dropped
// meanwhile.
void poll_field(const RegCtx& ctx);

}  // namespace qrv::app::reg
