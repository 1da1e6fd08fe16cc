/*
 * Both members pass straight through to `calls`, adding no check or state.
 */
#include "app/reg/context.hpp"

namespace qrv::app::reg {

bool RegCtx::loading() const { return calls.loading(); }

void RegCtx::start_series_switch(int ws, std::size_t index) const { calls.start_series_switch(ws, index); }

}  // namespace qrv::app::reg
