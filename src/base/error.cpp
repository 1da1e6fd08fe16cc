/*
 * Turns error kinds into fixed names and an error's stored contexts into one line.
 */
#include "base/error.hpp"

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
    // Reached only by a value that is no enumerator.
    return "failed";
}

std::string Error::chain() const {
    std::string out;
    // Walks backwards: "c" wrapped in "b", then in "a", gives "a: b: c".
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

}  // namespace qrv
