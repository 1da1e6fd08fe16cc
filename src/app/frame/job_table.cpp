/*
 * Walks the registered polls in a fixed order, drops results that have gone stale, and passes stop
 * requests to running jobs. Polling goes by the sorted rows, built once; cancelling and leaving go
 * by a sorted snapshot of the entries in `app.model.jobs`, reaching each job through its shared
 * progress and lifetime. There are two ways to leave: `quit` blocks until a deadline, while
 * `Closing` is begun once and then updated repeatedly without blocking. Both sort jobs into
 * finished and left, and `Quit::lines` words the outcome.
 */
#include "app/frame/job_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/autotools/context.hpp"
#include "app/dispatch/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/playback/context.hpp"
#include "app/reg/context.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app::jobs {

namespace {

// Study revisions are bumped by workspace index, so there must be exactly one revision slot for
// each workspace.
static_assert(kWorkspaces == StudyRevisions::kSlots);

using Entries = std::vector<JobEntry>;

// Calls a poll on the context it reads, made from the viewer for the call.
struct PollOn {
    ViewerApp& app;
    // `std::visit` picks the overload by the poll's function pointer type; a new type in the row's
    // variant does not compile until it has an overload here. A context built in the call ends
    // with it, so a poll must not keep a reference to it.
    void operator()(void (*poll)(const windows::Context&)) const { poll(windows::Context(app)); }
    void operator()(void (*poll)(const reg::RegCtx&)) const { poll(reg::RegCtx(app)); }
    void operator()(void (*poll)(const editor::Editing&)) const { poll(editor::editing(app)); }
    void operator()(void (*poll)(const auto_tools::Tooling&)) const { poll(auto_tools::tooling(app)); }
    void operator()(void (*poll)(const play::Playing&)) const { poll(play::playing(app)); }
    void operator()(void (*poll)(const dispatch::DispatchCtx&)) const { poll(dispatch::DispatchCtx(app)); }
    void operator()(void (*poll)(ViewerApp&)) const { poll(app); }
};

}  // namespace

const std::vector<PollRow>& poll_rows() {
    // Built on the first call and never again, so a poll registered after that is not seen.
    static const std::vector<PollRow> rows = [] {
        std::vector<PollRow> out = registered_polls();
        // Sorting makes the order independent of the order of registration, and puts equal kinds
        // side by side so that comparing neighbours finds every duplicate.
        std::stable_sort(out.begin(), out.end(), [](const PollRow& a, const PollRow& b) { return a.kind < b.kind; });
        for (std::size_t i = 1; i < out.size(); ++i)
            if (out[i].kind == out[i - 1].kind) {
                std::fprintf(stderr, "the job kind %s is polled twice\n", std::string(job_name(out[i].kind)).c_str());
                std::abort();
            }
        return out;
    }();
    return rows;
}

void poll(ViewerApp& app, Stage stage) {
    for (const PollRow& row : poll_rows()) {
        // The stage is tested before staleness, so a job's result is dropped or landed only in the
        // stage its row belongs to.
        if (row.stage != stage) continue;
        // A result for a workspace whose study changed or closed since the start is dropped (the
        // table's one rule, `JobTable::drop_stale`); while its worker runs the slot stays
        // occupied and the row is not polled.
        if (app.model.jobs.drop_stale(row.kind, app.model.status) == JobTable::Fate::Waiting) continue;
        std::visit(PollOn{app}, row.poll);  // on an emptied slot it only starts what waited for it
    }
}

std::vector<JobEntry> running(ViewerApp& app) {
    Entries out = app.model.jobs.entries();
    std::stable_sort(out.begin(), out.end(), [](const JobEntry& a, const JobEntry& b) { return a.kind < b.kind; });
    return out;
}

bool cancel(ViewerApp& app, JobKind kind) {
    bool any = false;
    for (const JobEntry& e : running(app)) {
        // A job without a progress object cannot be asked to stop and does not count towards the
        // returned value.
        if (e.kind != kind || !e.progress) continue;
        e.progress->cancel();
        any = true;
    }
    return any;
}

void apply_cancels(ViewerApp& app) {
    if (app.frame.job_cancels.empty()) return;
    for (const JobEntry& e : running(app))
        if (e.progress && app.frame.job_cancels.asked(e.kind)) e.progress->cancel();
    // Every click is forgotten, also one whose job has already ended; a kept click would stop the
    // next job of that kind.
    app.frame.job_cancels.clear();
}

Quit quit(ViewerApp& app, std::chrono::steady_clock::duration limit, Wait wait) {
    // One deadline for all the jobs together: with a limit of 5 seconds and three slow jobs the
    // wait is about 5 seconds, not 15.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both loops use this one snapshot. All jobs are asked to stop before the first wait, so they
    // wind down side by side.
    const Entries now = running(app);
    // A whole-on-quit job asked to stop would leave part of its result in place: it goes on.
    for (const JobEntry& e : now)
        if (e.progress && !e.kind.whole_on_quit) e.progress->cancel();
    Quit out;
    for (const JobEntry& e : now) {
        if (wait != Wait::All && !writes_files(e.kind)) continue;
        // A job that ended in time and is not whole-on-quit goes into neither list, so nothing is
        // reported for it.
        if (!e.lifetime->wait_closed(deadline)) {
            out.left.push_back(e.kind);
        } else if (e.kind.whole_on_quit) {
            out.finished.push_back(e.kind);
        }
    }
    return out;
}

std::optional<Closing> Closing::begin(ViewerApp& app, std::chrono::steady_clock::duration limit) {
    Closing c;
    for (const JobEntry& e : running(app)) {
        if (e.kind.whole_on_quit)
            c.jobs_.push_back(e);
        else if (e.progress)
            e.progress->cancel();
    }
    // By now the other jobs have been asked to stop, even when nothing is returned. The check also
    // guarantees `update` a non-empty list to divide by.
    if (c.jobs_.empty()) return std::nullopt;
    c.deadline_ = std::chrono::steady_clock::now() + limit;
    // A first look at once, so progress and text are there for the first drawing; the outcome may
    // already be fixed by it.
    c.update(std::chrono::steady_clock::now());
    return c;
}

void Closing::update(std::chrono::steady_clock::time_point now) {
    // A fixed outcome never changes, even if a job listed as left ends afterwards.
    if (outcome_) return;
    float sum = 0.0f;
    Quit q;
    progress_text_.clear();
    for (const JobEntry& e : jobs_) {
        const bool ended = e.lifetime->closed();
        (ended ? q.finished : q.left).push_back(e.kind);
        // Jobs weigh the same: one ended, one at half and one without progress give (1 + 0.5 + 0)
        // / 3 = 0.5.
        sum += ended ? 1.0f : (e.progress ? std::clamp(e.progress->fraction(), 0.0f, 1.0f) : 0.0f);
        // The text comes from the first job in table order that still runs and has something to
        // say.
        if (!ended && e.progress && progress_text_.empty()) progress_text_ = e.progress->get();
    }
    fraction_ = sum / static_cast<float>(jobs_.size());
    // Once every job has ended, or the wait ran out: the outcome, each job finished or left.
    if (q.left.empty() || now >= deadline_) outcome_ = std::move(q);
}

std::vector<std::string> Closing::lines() const {
    if (!outcome_) return {"Finishing the export before closing\u2026"};
    std::vector<std::string> out = outcome_->lines();
    out.emplace_back("The viewer closes now.");
    return out;
}

std::vector<std::string> Quit::lines() const {
    std::vector<std::string> out;
    out.reserve(finished.size() + left.size());
    for (const JobKind k : finished)
        out.push_back(
            fmt::format("{} was running when the viewer closed and was finished first: it is whole", job_name(k)));
    for (const JobKind k : left) {
        if (k.whole_on_quit) {
            out.push_back(
                fmt::format("{} had not finished when the viewer stopped waiting for it: nothing of it "
                            "was kept",
                            job_name(k)));
        } else if (writes_files(k)) {
            // A job left that is neither whole-on-quit nor a writer gets no sentence; `quit` can
            // list such a job when it waits for all.
            out.push_back(
                fmt::format("{} was still writing when the viewer closed; its last file may be missing", job_name(k)));
        }
    }
    return out;
}

}  // namespace qrv::app::jobs
