// The dose section of a study in the data tree ("Dose ({})": one row per dose, the displayed
// dose's maximum and the workspace's reference dose) and the viewer-wide "Dose display" node
// (mode, wash opacity and threshold, isodose levels). Rows record clicks that the section applies
// right after drawing; removals and renames go to the end of the frame.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tree/context.hpp"
#include "app/tree/layout.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"

namespace qrv::app::tree {

// The dose display modes, in order.
inline constexpr const char* kDoseModes[4] = {"Off", "Colorwash", "Isodose lines", "Colorwash + isodose"};

// What a dose is of: its Dose Summation Type ("DOSE" without one), then the number of the beam it
// names and that beam's name in its plan: "PLAN", "BEAM 2 · Slope".
std::string dose_kind_text(const rtdose::DoseGrid& dose, const std::vector<rtplan::PlanInfo>& plans);
// "{kind} · {label}{plan suffix}" of a dose row; the label without the "[{summation}]" it got from
// the reader.
std::string dose_row_text(const rtdose::DoseGrid& dose, const std::vector<rtplan::PlanInfo>& plans);
// The texts of the dose rows `rows` (indices into `doses`): rows that would read the same in
// `room` points, as drawn, end in " #{place in the list, from 1}".
std::vector<std::string> dose_row_texts(const std::vector<rtdose::DoseGrid>& doses,
                                        const std::vector<std::size_t>& rows,
                                        const std::vector<rtplan::PlanInfo>& plans, float room);
// "{summation}  max {:.2} {units in lower case}", the display maximum, with " ({n} saturated voxels
// left out)" when the reader left some out.
std::string dose_max_text(const rtdose::DoseGrid& dose);
// The hover text of a dose row.
std::string dose_row_tip(const rtdose::DoseGrid& dose);
// The display mode after a row click: off turns it "Off"; on keeps a shown mode, else "Colorwash".
int mode_after_click(int mode, bool on);

// The "Dose ({})" node of a study whose node lists doses.
void dose_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node);
// The "Dose display" node, drawn under workspace `ws`.
void dose_display_section(const TreeCtx& ctx, int ws);
// The first open workspace whose study holds a dose, or -1.
int dose_display_workspace(const TreeCtx& ctx);

}  // namespace qrv::app::tree
