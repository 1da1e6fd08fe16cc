#include "app/job.hpp"

namespace qrv::app {

bool is_cancellation(const Error& e) { return e.chain().find("cancelled") != std::string::npos; }

void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status) {
    if (is_cancellation(e)) return;
    status = fmt::format("{} failed: {:#}", what, e);
}

std::string discarded_text(std::string_view what) {
    return fmt::format("{} finished, but the workspace changed while it was running - the result was discarded.", what);
}

}  // namespace qrv::app
