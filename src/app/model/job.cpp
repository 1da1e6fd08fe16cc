/*
 * Settles how a job's end is reported: a cancellation or a fresh result leaves the status as it
 * was, while a failure or a stale result overwrites it.
 */
#include "app/model/job.hpp"

namespace qrv::app {

bool is_cancellation(const Error& e) { return is_cancelled(e); }

void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status) {
    if (is_cancellation(e)) return;
    status = fmt::format("{} failed: {:#}", what, e);
}

bool drop_stale(std::string_view what, const job::Token& token, std::uint64_t now, std::optional<std::string>& status) {
    // False tells the caller to go on and use the result.
    if (!token.stale(now)) return false;
    status = discarded_text(what);
    return true;
}

std::string discarded_text(std::string_view what) {
    return fmt::format("{} finished, but the workspace changed while it was running - the result was discarded.", what);
}

}  // namespace qrv::app
