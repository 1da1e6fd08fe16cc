// The features' contexts made from the viewer: the frame's adapters (frame/contexts.cpp). Only the
// frame, and tests and benches that hold a viewer, make them; a feature is handed its context.
#pragma once

#include "app/autotools/context.hpp"
#include "app/edits/context.hpp"
#include "app/playback/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_fwd.hpp"
#include "app/views/context.hpp"

namespace qrv::app {

namespace editor {
Editing editing(ViewerApp& app);
EditingView editing(const ViewerApp& app);
}  // namespace editor

namespace views {
Viewing viewing(ViewerApp& app);
ViewingView viewing(const ViewerApp& app);
}  // namespace views

namespace edits {
Applying applying(ViewerApp& app);
ApplyingView applying(const ViewerApp& app);
}  // namespace edits

namespace play {
Playing playing(ViewerApp& app);
PlayingView playing(const ViewerApp& app);
}  // namespace play

namespace auto_tools {
Tooling tooling(ViewerApp& app);
ToolingView tooling(const ViewerApp& app);
}  // namespace auto_tools

}  // namespace qrv::app
