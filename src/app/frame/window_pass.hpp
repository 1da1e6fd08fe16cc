// The windows' pass, the frame's last step: every registered window's turn in the order of its
// place (`dispatch::turns_in_order`), each on the context it reads, made from the viewer for the
// call, then the "Done" and "Error" message windows.
#pragma once

namespace qrv::app {
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::windows {

void window_pass(ViewerApp& app);

}  // namespace qrv::app::windows
