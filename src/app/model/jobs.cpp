/*
 * Answers questions about the background jobs by walking the slot map in key order, and drops
 * results whose workspaces changed. A key stays in the map after its job is reset, so each query
 * asks the held slot for an entry and takes an empty answer as no job. The staleness rule itself
 * lives in one static function, which the table's own check calls with its current revisions.
 */
#include "app/model/jobs.hpp"

namespace qrv::app {

bool JobTable::running(JobKind kind) const {
    for (const auto& [key, held] : slots_)
        if (std::get<0>(key) == kind && held->entry(kind)) return true;
    return false;
}

bool JobTable::any() const {
    for (const auto& [key, held] : slots_)
        if (held->entry(std::get<0>(key))) return true;
    return false;
}

std::vector<JobEntry> JobTable::entries() const {
    std::vector<JobEntry> out;
    for (const auto& [key, held] : slots_)
        if (auto e = held->entry(std::get<0>(key))) out.push_back(std::move(*e));
    return out;
}

void JobTable::forget(JobKind kind, std::uint64_t key) {
    for (auto& [k, held] : slots_)
        if (std::get<0>(k) == kind && std::get<1>(k) == key) held->reset();
}

JobTable::Fate JobTable::stale_fate(const JobEntry& e, const StudyRevisions& revisions,
                                    std::optional<std::string>& status) {
    // Kept apart from `status` so that nothing is announced while the worker still runs or when
    // the job was cancelled.
    std::optional<std::string> said;
    if (e.owners.empty() || !app::drop_stale(job_name(e.kind), e.token, revisions.now(e.owners), said))
        return Fate::Fresh;
    if (!e.lifetime->closed()) return Fate::Waiting;
    if (!(e.progress && e.progress->cancelled())) status = std::move(said);
    return Fate::Dropped;
}

JobTable::Fate JobTable::drop_stale(JobKind kind, std::optional<std::string>& status) {
    for (auto& [key, held] : slots_) {
        if (std::get<0>(key) != kind) continue;
        const auto e = held->entry(kind);
        if (!e) continue;
        const Fate fate = stale_fate(*e, revisions_, status);
        if (fate == Fate::Dropped) held->reset();
        return fate;
    }
    return Fate::Fresh;
}

}  // namespace qrv::app
