// The contexts of the module panel and its sections, of the recordings and of the armed snapshot,
// made from the viewer by the frame for each call (and by the tests from the harness's viewer).
#pragma once

#include "app/modules/panel.hpp"
#include "app/modules/playback_sections.hpp"
#include "app/modules/simulation.hpp"
#include "app/record/capture.hpp"

namespace qrv::app {

class ViewerApp;

modules::PanelCtx panel_context(ViewerApp& app);
modules::SimCtx simulation_context(ViewerApp& app);
play::SectionCtx playback_section_context(ViewerApp& app);
record::RecordCtx recording_context(ViewerApp& app);
snapshot::SnapCtx snapshot_context(ViewerApp& app);

}  // namespace qrv::app
