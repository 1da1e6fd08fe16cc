// A coarser reading of an error's kind, for a front end that only needs to tell a stop asked
// for, a request the caller can mend and work that failed apart.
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

}  // namespace qrv
