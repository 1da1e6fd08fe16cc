#include "base/error.hpp"

#include "base/error_class.hpp"

namespace qrv {

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Failed: return "failed";
        case ErrorKind::InvalidArgument: return "invalid_argument";
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::Io: return "io";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::Cancelled: return "cancelled";
    }
    return "failed";
}

ErrorClass error_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Cancelled: return ErrorClass::Cancelled;
        case ErrorKind::InvalidArgument:
        case ErrorKind::NotFound:
        case ErrorKind::Unsupported: return ErrorClass::BadRequest;
        case ErrorKind::Failed:
        case ErrorKind::Io: return ErrorClass::Failure;
    }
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

std::string Error::chain() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

}  // namespace qrv
