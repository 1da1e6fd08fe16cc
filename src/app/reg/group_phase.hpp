// Showing one phase of the last group registration as the active registration: the phase's image
// comes on display (a series switch, noted and finished by the frame), then its transform links
// the group's workspace (fixed) with the source workspace (moving), labelled "{group} · {phase}".
#pragma once

#include <cstddef>

#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "registration/reg_params.hpp"
#include "registration/transform3.hpp"

namespace qrv::app::reg {

// Shows phase `index` of the group registration; nothing without one, out of range, or with the
// group's workspace empty. "Phase {} is no longer in workspace {}." when its series is gone.
void show_group_phase(const RegCtx& ctx, std::size_t index);
// The frame's step for a phase waiting for its series: once no load runs or waits, the note is
// cleared and the phase shown when its series is the one on display.
void poll_pending_group_phase(const RegCtx& ctx);
// Whether the volume arriving in `ws` for series `index` is the switch a noted phase asked for,
// so the group registration survives it.
bool switch_keeps_group(const RegCtx& ctx, int ws, std::size_t index);

}  // namespace qrv::app::reg
