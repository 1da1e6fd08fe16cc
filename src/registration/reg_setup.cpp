/*
 * Sets the cancellation error's text and kind in one place, built afresh per call.
 */
#include "registration/reg_setup.hpp"

namespace qrv::registration {

Error cancelled_error() { return Error("registration cancelled", ErrorKind::Cancelled); }

}  // namespace qrv::registration
