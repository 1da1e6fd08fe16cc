/*
 * Asks Xlib, through GLFW's display, whether events are waiting; XPending leaves them in the
 * queue.
 */
#include "app/platform/x11_queue.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace qrv::app {

bool x11_events_queued() {
    Display* d = glfwGetX11Display();
    return d != nullptr && XPending(d) > 0;
}

}  // namespace qrv::app
