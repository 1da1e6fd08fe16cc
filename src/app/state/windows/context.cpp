/*
 * Forwards what a window asks of the viewer to the context's calls, handing the folder over by
 * move.
 */
#include "app/state/windows/context.hpp"

#include <utility>

#include "app/viewer/host.hpp"

namespace qrv::app::windows {

void Context::start_load(int ws, std::filesystem::path folder) const { calls.start_load(ws, std::move(folder)); }
void Context::persist_settings() const { calls.persist_settings(); }

}  // namespace qrv::app::windows
