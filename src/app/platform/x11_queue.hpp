// Whether the X connection of the GLFW windows already holds events read from the server (apart
// from the rest of the shell, as Xlib's headers define names such as Status and None).
#pragma once

namespace qrv::app {

// False when GLFW does not run on X11.
bool x11_events_queued();

}  // namespace qrv::app
