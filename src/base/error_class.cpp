/*
 * Sorts detailed error kinds into three coarse classes and gives each class a fixed name.
 */
#include "base/error_class.hpp"

namespace qrv {

ErrorClass error_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Cancelled: return ErrorClass::Cancelled;
        case ErrorKind::InvalidArgument:
        case ErrorKind::NotFound:
        case ErrorKind::Unsupported: return ErrorClass::BadRequest;
        case ErrorKind::Failed:
        case ErrorKind::Io: return ErrorClass::Failure;
    }
    // Reached only by a value that matches no case above; it counts as a failure, as class_name
    // also treats it.
    return ErrorClass::Failure;
}

const char* class_name(ErrorClass c) {
    switch (c) {
        case ErrorClass::Cancelled: return "cancelled";
        case ErrorClass::BadRequest: return "bad_request";
        case ErrorClass::Failure: return "failure";
    }
    return "failure";
}

}  // namespace qrv
