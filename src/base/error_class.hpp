// What a front end makes of an error's kind: the MCP server's results and the viewer's job
// landing both read the kind through this, so a stop asked for is never reported as a failure
// and a request the caller can mend is told apart from work that failed.
#pragma once

#include "base/error.hpp"

namespace qrv {

enum class ErrorClass {
    Cancelled,   // Cancelled: a stop that was asked for; report it as stopped, not failed
    BadRequest,  // InvalidArgument, NotFound, Unsupported: the request itself needs changing
    Failure,     // Failed, Io: the work failed on a request that was fine
};

ErrorClass error_class(ErrorKind kind);
inline ErrorClass error_class(const Error& e) { return error_class(e.kind()); }
// "cancelled", "bad_request", "failure".
const char* class_name(ErrorClass c);
// Whether the error reports a stop that was asked for rather than a failure.
inline bool is_cancelled(const Error& e) { return e.kind() == ErrorKind::Cancelled; }

}  // namespace qrv
