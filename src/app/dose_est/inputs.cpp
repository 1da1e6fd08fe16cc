/*
 * Works out what a dose estimate for one workspace is made from and condenses it into a 64-bit
 * key. Structures come from the shown set, less the hidden and excluded ones; the dose comes from
 * a list narrowed to the wanted kind. Studies are reached through `loaded`, so a bad index or a
 * slot without a volume gives empty results rather than an access out of range. current_key wraps
 * dose_est_key and keeps its last answer in the shared window state.
 */
#include "app/dose_est/inputs_internal.hpp"

#include <algorithm>

#include "app/dose_est/table.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::app::dose_est {

const loader::LoadedStudy* loaded(const windows::Context& app, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    const auto& s = app.model.slots[static_cast<std::size_t>(ws)];
    return s.has_volume() ? &*s.study : nullptr;
}

bool both_kinds(const loader::LoadedStudy& st) {
    bool phys = false, eff = false;
    for (const auto& d : st.doses) (kind_of(d) == DoseKind::Effective ? eff : phys) = true;
    return phys && eff;
}

// ROIs without a visibility flag count as shown: with 5 ROIs and 3 flags the last two stay in.
// Exclusion goes by name and so drops namesakes together. The pointers lead into the study and
// hold only while its ROI list stays put.
std::vector<const rtstruct::Roi*> included(const windows::Context& app, int ws) {
    std::vector<const rtstruct::Roi*> out;
    const auto* st = loaded(app, ws);
    if (!st) return out;
    const auto& slot = app.model.slots[static_cast<std::size_t>(ws)];
    if (slot.set >= st->structure_sets.size()) return out;
    const auto& rois = st->structure_sets[slot.set].rois;
    const auto& ex = dose_est::state_of(app).excluded;
    for (std::size_t i = 0; i < rois.size(); ++i) {
        if (i < slot.roi_visible.size() && !slot.roi_visible[i]) continue;
        if (std::find(ex.begin(), ex.end(), rois[i].name) != ex.end()) continue;
        out.push_back(&rois[i]);
    }
    return out;
}

// The wanted kind filters only when the study has both; otherwise its doses are all listed.
// Indices stay those of the study, so an unlabelled third dose is {2, "Dose 3"}.
std::vector<std::pair<std::size_t, std::string>> dose_est_candidates(const windows::Context& app, int ws) {
    std::vector<std::pair<std::size_t, std::string>> out;
    const auto* st = loaded(app, ws);
    if (!st) return out;
    const bool filter = both_kinds(*st);
    const DoseKind want = dose_est::state_of(app).effective ? DoseKind::Effective : DoseKind::Physical;
    for (std::size_t i = 0; i < st->doses.size(); ++i) {
        if (filter && kind_of(st->doses[i]) != want) continue;
        const auto& l = st->doses[i].label;
        out.emplace_back(i, l.empty() ? fmt::format("Dose {}", i + 1) : l);
    }
    return out;
}

// The pick in the window state wins, then the slot's dose, then the first candidate; a pick that
// is not listed is passed over but not cleared.
std::optional<std::size_t> dose_est_dose(const windows::Context& app, int ws) {
    const auto c = dose_est_candidates(app, ws);
    auto listed = [&](std::size_t i) {
        return std::any_of(c.begin(), c.end(), [&](const auto& e) { return e.first == i; });
    };
    if (dose_est::state_of(app).dose && listed(*dose_est::state_of(app).dose)) return dose_est::state_of(app).dose;
    if (ws >= 0 && ws < kWorkspaces && listed(app.model.slots[static_cast<std::size_t>(ws)].dose))
        return app.model.slots[static_cast<std::size_t>(ws)].dose;
    if (!c.empty()) return c.front().first;
    return std::nullopt;
}

std::uint64_t dose_est_key(const windows::Context& app, int ws, std::optional<std::size_t> dose) {
    KeyInputs in;
    in.workspace = ws;
    in.dose = dose;
    in.change_counter = app.model.model_revision;
    in.metrics = &dose_est::state_of(app).metrics;
    if (ws >= 0 && ws < kWorkspaces) in.shown_set = app.model.slots[static_cast<std::size_t>(ws)].set;
    if (const auto* st = loaded(app, ws)) in.dims = st->volume->dims;
    in.rois = included(app, ws);
    return table_key(in);
}

std::uint64_t current_key(const windows::Context& app, int ws, std::optional<std::size_t> dose) {
    DoseEst& e = dose_est::state_of(app);
    KeyMemo m;
    m.workspace = ws;
    m.dose = dose;
    m.revision = app.model.model_revision;
    // Metrics and exclusions are copied, since a reference would compare the live state with
    // itself.
    m.metrics = e.metrics;
    m.excluded = e.excluded;
    if (ws >= 0 && ws < kWorkspaces) {
        const auto& s = app.model.slots[static_cast<std::size_t>(ws)];
        m.set = s.set;
        m.ticks = s.roi_visible;
        if (const auto* st = loaded(app, ws)) {
            m.volume = st->volume.get();
            // Addresses and sizes stand in for the contours, which spares reading their points at
            // each call.
            if (s.set < st->structure_sets.size())
                for (const auto& r : st->structure_sets[s.set].rois)
                    m.contours.emplace_back(r.contours.data(), r.contours.size());
        }
    }
    // One entry is remembered, so asking for another workspace or dose replaces it.
    if (e.key_memo && e.key_memo->first == m) return e.key_memo->second;
    const std::uint64_t key = dose_est_key(app, ws, dose);
    e.key_memo.emplace(std::move(m), key);
    return key;
}

}  // namespace qrv::app::dose_est
