// Background jobs of the viewer over the job primitive: the per-frame poll of a job slot, the
// repaint a running job asks for, the generic texts of failed and stale results, and what the
// viewer's one job table knows of a running job whatever its value (`JobKind`, `JobEntry`); each
// feature names its own kinds.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/platform/repaint.hpp"
#include "base/error.hpp"
#include "base/job.hpp"

namespace qrv::app {

using job::Received;

// The workspaces whose studies a job reads, as a set (bit `ws` for workspace `ws`); converts from
// one workspace index, -1 (or any index outside the viewer's four) giving the empty set.
struct Owners {
    std::uint8_t bits = 0;
    constexpr Owners() = default;
    constexpr Owners(int ws) : bits(ws >= 0 && ws < 4 ? static_cast<std::uint8_t>(1u << ws) : 0) {}
    constexpr Owners with(int ws) const {
        Owners o = *this;
        o.bits |= Owners(ws).bits;
        return o;
    }
    constexpr bool empty() const { return bits == 0; }
    constexpr bool has(int ws) const { return (bits & Owners(ws).bits) != 0; }
    bool operator==(const Owners&) const = default;
};

// A job of the viewer, with the workspaces it was started for (none: such a job is never stale).
// Its start stops the viewer with "failed to spawn thread" when the system refuses a thread.
template <class T>
struct Job : job::Job<T> {
    Owners owners;

    template <class F>
    static Job spawn(std::shared_ptr<progress::Progress> progress, F work, job::Token token = {}, Owners owners = {}) {
        try {
            return Job{job::Job<T>::spawn(std::move(progress), std::move(work), token), owners};
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
    }
};

// Each workspace's study revision: counted up whenever the workspace's study is replaced, its
// series switched, merged into or emptied. A job started for some workspaces carries the revision
// of that moment as its token (`token`); its result is stale once the count moved on. For several
// workspaces the revision is the sum of theirs: the counts only grow, so the sum is unchanged
// exactly when none of them moved. Copies share one set of counts: the model's and its job table's
// are the same counts wherever the model moves.
class StudyRevisions {
public:
    static constexpr int kSlots = 4;
    std::uint64_t now(Owners owners) const {
        std::uint64_t sum = 0;
        for (int ws = 0; ws < kSlots; ++ws)
            if (owners.has(ws)) sum += (*counts_)[static_cast<std::size_t>(ws)];
        return sum;
    }
    job::Token token(Owners owners) const { return job::Token{now(owners)}; }
    void bump(int ws) {
        if (valid(ws)) ++(*counts_)[static_cast<std::size_t>(ws)];
    }

private:
    static bool valid(int ws) { return ws >= 0 && ws < kSlots; }
    std::shared_ptr<std::array<std::uint64_t, kSlots>> counts_ = std::make_shared<std::array<std::uint64_t, kSlots>>();
};

// How often a running job is looked at: the repaint it asks for while it works, in seconds.
inline constexpr double kJobPollSeconds = 0.1;

// Polls one job slot: an empty slot gives nothing and asks for no repaint; a running job asks for
// a repaint in `kJobPollSeconds`; a worker that ended without a value empties the slot and sets the status to
// "{what} thread terminated unexpectedly". A received value empties the slot and is returned.
template <class T>
std::optional<T> poll_job(Repaint& repaint, std::optional<Job<T>>& slot, std::string_view what,
                          std::optional<std::string>& status) {
    if (!slot) return std::nullopt;
    std::optional<T> value;
    switch (slot->try_receive(value)) {
        case Received::Value: slot.reset(); return value;
        case Received::Running: repaint.repaint_after(kJobPollSeconds); return std::nullopt;
        case Received::Gone:
            slot.reset();
            status = fmt::format("{} thread terminated unexpectedly", what);
            return std::nullopt;
    }
    return std::nullopt;
}

// A kind of background job, named once by the feature that starts it, beside its slot
// (`inline constexpr JobKind kDvhKind{.rank = 140, .name = "DVH"};`): its place among the kinds in
// the frame's polls and the job lists (`rank`, lower first), its name (the text of its messages,
// "Loading", "Export", "Reading the phases", …), whether its jobs write files that must not be
// left half-written when the viewer quits, and whether a job of it, stopped before its end, would
// leave part of its result in place (a folder of which some files are written): quitting then lets
// it finish instead of asking it to stop, and one that does not finish in time leaves nothing, as
// its result takes its place only when whole. The model lists no kind; two kinds are one when their
// rank and name agree.
struct JobKind {
    std::uint16_t rank = 0;
    std::string_view name = "Job";
    bool writes_files = false;
    bool whole_on_quit = false;
    friend constexpr auto operator<=>(const JobKind&, const JobKind&) = default;
};

// The kind's name: the text of its messages.
constexpr std::string_view job_name(JobKind kind) { return kind.name; }

// Whether jobs of the kind write files that must not be left half-written when the viewer quits.
constexpr bool writes_files(JobKind kind) { return kind.writes_files || kind.whole_on_quit; }

// Where the viewer's job table (`app/model/jobs.hpp`) keeps the jobs of one kind whose value is
// `T`: a feature names its slot once, beside its state. A kind with several slots per window tells
// them apart by `part`.
template <class T>
struct JobSlot {
    JobKind kind;
    std::uint8_t part = 0;
};

// The Cancel clicks made while a frame draws: the kinds whose running jobs are to be asked to
// stop. Drawing code records them; the job table asks the jobs at the end of the frame.
class CancelRequests {
public:
    void ask(JobKind kind) {
        if (!asked(kind)) kinds_.push_back(kind);
    }
    bool asked(JobKind kind) const { return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end(); }
    bool empty() const { return kinds_.empty(); }
    void clear() { kinds_.clear(); }

private:
    std::vector<JobKind> kinds_;
};

// A running job as the job table sees it: its kind, the workspaces it was started for (none when
// it reads no workspace's study), its token, its progress and its end.
struct JobEntry {
    JobKind kind;
    Owners owners;
    job::Token token;
    std::shared_ptr<progress::Progress> progress;
    std::shared_ptr<const job::Lifetime> lifetime;
};

template <class T>
JobEntry entry_of(JobKind kind, const Job<T>& j) {
    return JobEntry{kind, j.owners, j.token, j.progress, j.receiver};
}

// The one rule for a result that arrives after its workspace or study changed: when the job's
// token no longer matches the revision `now`, the result is dropped, the status says
// `discarded_text(what)` and the answer is true.
bool drop_stale(std::string_view what, const job::Token& token, std::uint64_t now, std::optional<std::string>& status);

// Whether a failure counts as the user's cancellation: its kind is Cancelled (the text is not
// read, so a failure whose message happens to mention a cancel is still reported).
bool is_cancellation(const Error& e);
// The generic report of a failed job: nothing for a cancellation, else "{what} failed: {:#}".
void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status);
// "{what} finished, but the workspace changed while it was running - the result was discarded."
std::string discarded_text(std::string_view what);

}  // namespace qrv::app
