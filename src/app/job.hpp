// Background jobs of the viewer over the job primitive: the per-frame poll of a job slot, the
// repaint a running job asks for, and the generic texts of failed and stale results.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/platform/repaint.hpp"
#include "base/error.hpp"
#include "base/job.hpp"

namespace qrv::app {

using job::Received;

// A job of the viewer. Its start stops the viewer with "failed to spawn thread" when the system
// refuses a thread.
template <class T>
struct Job : job::Job<T> {
    template <class F>
    static Job spawn(std::shared_ptr<progress::Progress> progress, F work, job::Token token = {}) {
        try {
            return Job{job::Job<T>::spawn(std::move(progress), std::move(work), token)};
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
    }
};

// Polls one job slot: an empty slot gives nothing and asks for no repaint; a running job asks for
// a repaint in 100 ms; a worker that ended without a value empties the slot and sets the status to
// "{what} thread terminated unexpectedly". A received value empties the slot and is returned.
template <class T>
std::optional<T> poll_job(Repaint& repaint, std::optional<Job<T>>& slot, std::string_view what,
                          std::optional<std::string>& status) {
    if (!slot) return std::nullopt;
    std::optional<T> value;
    switch (slot->try_receive(value)) {
        case Received::Value: slot.reset(); return value;
        case Received::Running: repaint.repaint_after(0.1); return std::nullopt;
        case Received::Gone:
            slot.reset();
            status = fmt::format("{} thread terminated unexpectedly", what);
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether a failure counts as the user's cancellation: its chain text mentions "cancelled".
bool is_cancellation(const Error& e);
// The generic report of a failed job: nothing for a cancellation, else "{what} failed: {:#}".
void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status);
// "{what} finished, but the workspace changed while it was running - the result was discarded."
std::string discarded_text(std::string_view what);

}  // namespace qrv::app
