// The viewer's job table: it keeps the slot of every background job, by kind (and, for a kind that
// runs once per window, by that window's key), starts a job into its slot with one call, lists the
// running jobs for the progress rows, Cancel and quitting, and drops a result whose workspace
// changed while it ran. A feature names its slot once (`JobSlot`), beside its state, and reaches it
// through the model; the frame polls the table in the kinds' order (`app/frame/job_table.hpp`).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/model/job.hpp"

namespace qrv::app {

class JobTable {
public:
    JobTable() = default;
    // A table that stamps its jobs with `revisions`' counts (shared with the caller's copy).
    explicit JobTable(StudyRevisions revisions) : revisions_(std::move(revisions)) {}

    // The slot (for a kind that runs per window, the one of window `key`), empty until a job is
    // started into it or placed there. The reference stays valid while the table lives.
    template <class T>
    std::optional<Job<T>>& operator[](JobSlot<T> slot) {
        return at(slot, 0);
    }
    template <class T>
    const std::optional<Job<T>>& operator[](JobSlot<T> slot) const {
        return at(slot, 0);
    }
    template <class T>
    std::optional<Job<T>>& at(JobSlot<T> slot, std::uint64_t key) {
        auto& held = slots_[Key{slot.kind, key, slot.part}];
        if (!held) held = std::make_unique<Typed<T>>();
        return typed<T>(*held).job;
    }
    template <class T>
    const std::optional<Job<T>>& at(JobSlot<T> slot, std::uint64_t key) const {
        static const std::optional<Job<T>> none;
        const auto it = slots_.find(Key{slot.kind, key, slot.part});
        return it == slots_.end() ? none : typed<T>(*it->second).job;
    }

    // Starts `work(progress)` on a worker into the slot, for the workspaces `owners` (none: its
    // result is never stale), with their study revisions of now as its token; a job the slot held
    // is forgotten (its worker runs on unheard). A fresh progress object when none is given.
    template <class T, class F>
    Job<T>& start(JobSlot<T> slot, Owners owners, F work, std::shared_ptr<progress::Progress> progress = nullptr,
                  std::uint64_t key = 0) {
        if (!progress) progress = std::make_shared<progress::Progress>();
        auto& s = at(slot, key);
        s = Job<T>::spawn(std::move(progress), std::move(work), revisions_.token(owners), owners);
        return *s;
    }

    // Whether a job of the kind occupies its slot (any window's).
    bool running(JobKind kind) const;
    // Whether any slot is occupied.
    bool any() const;
    // Every occupied slot, in the kinds' order (then by key and part).
    std::vector<JobEntry> entries() const;
    // Empties every slot of window `key` of the kind (the window closed; its workers run on unheard).
    void forget(JobKind kind, std::uint64_t key);

    // The one rule for a result that arrives after its workspace changed, for the first occupied
    // slot of the kind: a job for some workspaces whose study revision moved on since its start
    // is `Waiting` while its worker runs (the result may be sent a moment before the worker ends
    // and must never land) and is `Dropped` once it ended: the slot is emptied and, unless the
    // job was asked to stop, `status` says the result was discarded. Else `Fresh`.
    enum class Fate { Fresh, Waiting, Dropped };
    Fate drop_stale(JobKind kind, std::optional<std::string>& status);
    // The same rule for one running job, `revisions` standing as they do now; the caller empties
    // its slot when the answer is `Dropped`.
    static Fate stale_fate(const JobEntry& e, const StudyRevisions& revisions, std::optional<std::string>& status);

private:
    struct Held {
        virtual ~Held() = default;
        virtual std::optional<JobEntry> entry(JobKind kind) const = 0;
        virtual void reset() = 0;
    };
    template <class T>
    struct Typed final : Held {
        std::optional<Job<T>> job;
        std::optional<JobEntry> entry(JobKind kind) const override {
            if (!job) return std::nullopt;
            return entry_of(kind, *job);
        }
        void reset() override { job.reset(); }
    };
    // A slot is used with one value type only; another is a broken invariant.
    template <class T>
    static Typed<T>& typed(Held& h) {
        auto* t = dynamic_cast<Typed<T>*>(&h);
        if (t == nullptr) std::abort();
        return *t;
    }
    template <class T>
    static const Typed<T>& typed(const Held& h) {
        const auto* t = dynamic_cast<const Typed<T>*>(&h);
        if (t == nullptr) std::abort();
        return *t;
    }

    // Each workspace's study revision: the tokens of the jobs started for a workspace.
    StudyRevisions revisions_;
    using Key = std::tuple<JobKind, std::uint64_t, std::uint8_t>;
    std::map<Key, std::unique_ptr<Held>> slots_;
};

}  // namespace qrv::app
