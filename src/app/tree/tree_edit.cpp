/*
 * Turns a tree row into one flag per series, structure set, segmentation series, plan and dose of
 * the source study. A copy builds a smaller study from these masks and gives it to the target
 * workspace; a removal erases the same entries from the source. A move copies first, because the
 * masks fit the source lists only as they stood when the masks were made. Loading and clearing go
 * through the context's functions.
 */
#include "app/tree/tree_edit.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "app/model/warnings.hpp"
#include "study/fourd.hpp"

namespace qrv::app::tree {

namespace {

template <class T>
std::vector<T> kept(const std::vector<T>& list, const std::vector<bool>& mask) {
    std::vector<T> out;
    for (std::size_t i = 0; i < list.size() && i < mask.size(); ++i)
        if (mask[i]) out.push_back(list[i]);
    return out;
}

// The mirror of `kept`: erases in place what the mask selects, while entries beyond the end of the
// mask stay. The mask {0, 1, 0} on {a, b, c} leaves {a, c}.
template <class T>
void drop(std::vector<T>& list, const std::vector<bool>& mask) {
    std::size_t i = 0;
    // The predicate is given the element, not its position, so `i` counts the calls. It is
    // captured by reference because the algorithm may copy the predicate, and the copies must
    // share one count.
    std::erase_if(list, [&](const T&) {
        const bool gone = i < mask.size() && mask[i];
        ++i;
        return gone;
    });
}

bool any(const std::vector<bool>& m) { return std::find(m.begin(), m.end(), true) != m.end(); }
// True for an empty mask, so a study without doses does not fail the test for doses in
// `remove_from_source`.
bool all(const std::vector<bool>& m) { return std::find(m.begin(), m.end(), false) == m.end(); }

}  // namespace

// Series with neither an ID nor a name share the key "?" and so count as one patient.
std::string patient_key(const loader::SeriesInfo& s) {
    if (!s.patient_id.empty()) return s.patient_id;
    if (!s.patient_name.empty()) return s.patient_name;
    return "?";
}

// One flag per series, in list order. Patient and study rows match by key or UID, series rows by
// position, so their indices must come from this same list; an index past its end selects nothing.
std::vector<bool> tree_sel_mask(const TreeAction::Row& row, const std::vector<loader::SeriesInfo>& series) {
    std::vector<bool> m(series.size(), false);
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (const auto* p = std::get_if<TreeAction::Patient>(&row)) {
            m[i] = patient_key(series[i]) == p->key;
        } else if (const auto* s = std::get_if<TreeAction::Study>(&row)) {
            m[i] = series[i].study_instance_uid == s->uid;
        } else if (const auto* one = std::get_if<TreeAction::Series>(&row)) {
            m[i] = one->index == i;
        } else {
            const auto& list = std::get<TreeAction::SeriesList>(row).indices;
            m[i] = std::find(list.begin(), list.end(), i) != list.end();
        }
    }
    return m;
}

// Objects follow the series in two ways: by reference (a set on a selected series, a plan on that
// set, a dose on that plan) and, for patient and study rows only, by study UID. Each mask is as
// long as the list it describes.
SubsetMasks subset_masks(const TreeAction::Row& row, const loader::LoadedStudy& st) {
    SubsetMasks m;
    m.series = tree_sel_mask(row, st.series);
    const bool by_study =
        std::holds_alternative<TreeAction::Patient>(row) || std::holds_alternative<TreeAction::Study>(row);
    // A workspace without image series has none of them selected: a patient row there takes the
    // RT objects by their study.
    m.all_series = !m.series.empty() && std::all_of(m.series.begin(), m.series.end(), [](bool b) { return b; });
    m.whole = m.all_series && by_study;
    if (m.whole) {
        m.sets.assign(st.structure_sets.size(), true);
        m.segs.assign(st.seg_series.size(), true);
        m.doses.assign(st.doses.size(), true);
        m.plans.assign(st.plans.size(), true);
        return m;
    }
    std::set<std::string> in_series, in_study;
    for (std::size_t i = 0; i < st.series.size(); ++i)
        if (m.series[i]) {
            in_series.insert(st.series[i].series_instance_uid);
            in_study.insert(st.series[i].study_instance_uid);
        }
    if (const auto* s = std::get_if<TreeAction::Study>(&row)) in_study.insert(s->uid);
    // No patient key is compared with the objects: when a patient row matches no series, the study
    // UIDs of all objects are collected, so each object that has one is selected.
    if (std::holds_alternative<TreeAction::Patient>(row) && !any(m.series)) {
        in_study.clear();
        auto add = [&](const std::string& u) {
            if (!u.empty()) in_study.insert(u);
        };
        for (const auto& x : st.structure_sets) add(x.study_instance_uid);
        for (const auto& x : st.seg_series) add(x.study_instance_uid);
        for (const auto& x : st.doses) add(x.study_instance_uid);
        for (const auto& x : st.plans) add(x.study_instance_uid);
    }
    // False for series rows, so a set of the same study that refers to another series is not taken
    // along.
    auto by_uid = [&](const std::string& study_uid) {
        return by_study && !study_uid.empty() && in_study.contains(study_uid);
    };
    // Plans look up the sets chosen before them, and doses the plans, so the order of these loops
    // matters. Empty UIDs are not stored, or an object without a reference would match one.
    std::set<std::string> set_uids, plan_uids;
    for (const auto& x : st.structure_sets) {
        const bool in = in_series.contains(x.referenced_series_uid) || by_uid(x.study_instance_uid);
        m.sets.push_back(in);
        if (in && !x.sop_instance_uid.empty()) set_uids.insert(x.sop_instance_uid);
    }
    for (const auto& x : st.seg_series)
        m.segs.push_back(in_series.contains(x.referenced_series_uid) || by_uid(x.study_instance_uid));
    for (const auto& x : st.plans) {
        const bool in = set_uids.contains(x.referenced_structure_set_uid) || by_uid(x.study_instance_uid);
        m.plans.push_back(in);
        if (in && !x.sop_instance_uid.empty()) plan_uids.insert(x.sop_instance_uid);
    }
    for (const auto& x : st.doses)
        m.doses.push_back(plan_uids.contains(x.referenced_plan_uid) || by_uid(x.study_instance_uid));
    return m;
}

loader::LoadedStudy build_subset(const loader::LoadedStudy& st, const SubsetMasks& m, std::optional<std::size_t> anchor,
                                 bool share_volume) {
    loader::LoadedStudy out;
    if (anchor && *anchor < st.series.size() && !st.series[*anchor].patient_name.empty()) {
        const auto& a = st.series[*anchor];
        out.meta = {a.patient_name, a.patient_id, a.study_date, a.study_description, a.study_id};
    } else {
        out.meta = st.meta;
    }
    for (std::size_t i = 0; i < st.series.size() && i < m.series.size(); ++i) {
        if (!m.series[i]) continue;
        // `anchor` is a position in the source list and must become one in the copy: with series 1
        // and 3 selected and anchor 3, `active_series` is 1.
        if (anchor && *anchor == i) out.active_series = out.series.size();
        out.series.push_back(st.series[i]);
    }
    out.volume = share_volume ? st.volume : std::make_shared<const volume::Volume>();
    out.window = st.window;
    out.structure_sets = kept(st.structure_sets, m.sets);
    out.seg_series = kept(st.seg_series, m.segs);
    out.doses = kept(st.doses, m.doses);
    out.plans = kept(st.plans, m.plans);
    // These lists have no masks of their own, so they travel only with a whole patient or study.
    if (m.whole) {
        out.planar_images = st.planar_images;
        out.registrations = st.registrations;
        out.records = st.records;
    }
    out.fourd_groups = st.fourd_groups;
    return out;
}

namespace {

void remove_from_source(const TreeCtx& ctx, int ws, const SubsetMasks& m) {
    StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    // Everything goes only when nothing that the row leaves behind would be lost with it: a dose
    // or set that does not belong to the removed series keeps the workspace (on a placeholder
    // volume when no series is left).
    if (m.all_series && all(m.sets) && all(m.segs) && all(m.doses) && all(m.plans)) {
        ctx.clear_slot(ws);
        return;
    }
    loader::LoadedStudy& st = *s.study;
    // Erasing shifts the positions, so the displayed series and the chosen set are remembered by
    // UID, as copies, and looked up again afterwards.
    const std::string shown =
        st.active_series < st.series.size() ? st.series[st.active_series].series_instance_uid : std::string();
    const std::string set_uid =
        s.set < st.structure_sets.size() ? st.structure_sets[s.set].sop_instance_uid : std::string();
    drop(st.series, m.series);
    drop(st.structure_sets, m.sets);
    drop(st.seg_series, m.segs);
    drop(st.doses, m.doses);
    drop(st.plans, m.plans);

    const auto it = std::find_if(st.series.begin(), st.series.end(),
                                 [&](const loader::SeriesInfo& x) { return x.series_instance_uid == shown; });
    std::optional<std::size_t> reload;
    if (!shown.empty() && it != st.series.end()) {
        st.active_series = static_cast<std::size_t>(it - st.series.begin());
    } else {
        // The displayed series is gone or has no UID to find it by: the first remaining series
        // with files takes over and is loaded. With none, the index is 0 and no switch is
        // requested.
        const auto with_files = std::find_if(st.series.begin(), st.series.end(),
                                             [](const loader::SeriesInfo& x) { return !x.files.empty(); });
        st.active_series = with_files == st.series.end() ? 0 : static_cast<std::size_t>(with_files - st.series.begin());
        if (with_files != st.series.end()) reload = st.active_series;
    }
    if (st.series.empty()) {
        if (st.structure_sets.empty() && st.seg_series.empty() && st.doses.empty() && st.plans.empty() &&
            st.planar_images.empty() && st.registrations.empty() && st.records.empty()) {
            ctx.clear_slot(ws);
            return;
        }
        st.volume = std::make_shared<const volume::Volume>();
    }
    const auto set_it = std::find_if(st.structure_sets.begin(), st.structure_sets.end(),
                                     [&](const auto& x) { return !set_uid.empty() && x.sop_instance_uid == set_uid; });
    if (set_it != st.structure_sets.end()) {
        s.set = static_cast<std::size_t>(set_it - st.structure_sets.begin());
    } else {
        // The old visibility flags belonged to another set, so they are rebuilt with one flag per
        // ROI of the set now in first place, all visible.
        s.set = 0;
        s.roi_visible.assign(st.structure_sets.empty() ? 0 : st.structure_sets[0].rois.size(), true);
    }
    if (s.dose >= st.doses.size()) s.dose = 0;
    if (s.seg_series >= st.seg_series.size()) {
        s.seg_series = 0;
        s.segment = 0;
    }
    st.fourd_groups = fourd::refresh(st.fourd_groups, st.series);
    ++ctx.model.model_revision;
    if (reload) ctx.start_series_switch(ws, *reload);
}

}  // namespace

// Mode 2 only removes, mode 1 copies and then removes, and other values only copy. A workspace
// number out of range throws from `at`. An empty source, or a row that selects nothing, changes
// nothing.
void tree_transfer(const TreeCtx& ctx, const TreeAction& a) {
    StudySlot& src = ctx.model.slots.at(static_cast<std::size_t>(a.from));
    if (!src.study) return;
    const SubsetMasks m = subset_masks(a.row, *src.study);
    if (!any(m.series) && !any(m.sets) && !any(m.segs) && !any(m.doses) && !any(m.plans)) return;
    if (a.mode == 2) {
        remove_from_source(ctx, a.from, m);
        return;
    }
    const loader::LoadedStudy& st = *src.study;
    std::optional<std::size_t> anchor;
    bool share = false;
    // The displayed series already has its volume in memory, so that is shared. Otherwise the
    // first selected series with files becomes the anchor and is loaded in the target. A row that
    // selects only RT objects has no anchor.
    if (st.active_series < st.series.size() && m.series[st.active_series]) {
        anchor = st.active_series;
        share = true;
    } else if (any(m.series)) {
        for (std::size_t i = 0; i < st.series.size(); ++i)
            if (m.series[i] && !st.series[i].files.empty()) {
                anchor = i;
                break;
            }
        if (!anchor) {
            // Refused before the target is opened or changed, and before a move could remove
            // anything from the source.
            ctx.model.status =
                "The selected series exist only in memory (no source files) - they cannot be loaded as the displayed "
                "volume of another workspace";
            return;
        }
    }
    loader::LoadedStudy subset = build_subset(st, m, anchor, share);
    const std::string anchor_uid = anchor ? st.series[*anchor].series_instance_uid : std::string();
    const std::pair<float, float> source_window = st.window;
    const auto shared_volume = st.volume;

    const auto to = static_cast<std::size_t>(a.to);
    ctx.model.open.at(to) = true;
    StudySlot& dst = ctx.model.slots.at(to);
    if (!dst.study) {
        const std::size_t shown = subset.active_series;
        ctx.on_study_loaded(a.to, std::move(subset));
        if (anchor && !share) ctx.start_series_switch(a.to, shown);
    } else {
        auto warnings = loader::merge_study(*dst.study, std::move(subset));
        dst.study->warnings.insert(dst.study->warnings.end(), warnings.begin(), warnings.end());
        keep_first_warnings(dst.study->warnings);
        if (anchor) {
            // The position from the source list does not hold in the merged one, so the anchor is
            // searched for by UID; if it is not found, no volume change is requested.
            const auto& series = dst.study->series;
            const auto it = std::find_if(series.begin(), series.end(), [&](const loader::SeriesInfo& x) {
                return x.series_instance_uid == anchor_uid;
            });
            if (it != series.end()) {
                const auto index = static_cast<std::size_t>(it - series.begin());
                if (share) {
                    ctx.apply_new_volume(a.to, shared_volume, source_window, index);
                } else {
                    ctx.start_series_switch(a.to, index);
                }
            }
        }
        ++ctx.model.model_revision;
    }
    // This comes last because the steps above read the source lists, and `m` still fits them here.
    if (a.mode == 1) remove_from_source(ctx, a.from, m);
}

// A ticked UID that is not in the list is skipped. With series {a, b} and ticks on b, then a, the
// result is {1, 0}.
std::vector<std::size_t> picked_series(int ws, const std::vector<std::pair<int, std::string>>& picked,
                                       const std::vector<loader::SeriesInfo>& series) {
    std::vector<std::size_t> out;
    for (const auto& [w, uid] : picked) {
        if (w != ws) continue;
        const auto it = std::find_if(series.begin(), series.end(),
                                     [&](const loader::SeriesInfo& x) { return x.series_instance_uid == uid; });
        if (it != series.end()) out.push_back(static_cast<std::size_t>(it - series.begin()));
    }
    return out;
}

}  // namespace qrv::app::tree
