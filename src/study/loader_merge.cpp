/*
 * Folds a newly loaded study into one already held, moving across what the held study does not
 * have yet. Series are matched by UID through a hash set; the other objects go through one linear
 * search with a test of sameness for each type. Series must be merged before the 4D groups, since
 * the groups are refreshed against the combined series list. On any match the held item stays and
 * the incoming one is discarded.
 */
#include "study/loader.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace qrv::loader {

// ---- merging ----------------------------------------------------------------------------------

namespace {

// Appends each incoming item unless `same` finds it among the current items (those appended by
// this pass included).
template <class T, class Same>
void merge_list(std::vector<T>& current, std::vector<T>& incoming, Same same) {
    for (auto& item : incoming) {
        const bool dup = std::any_of(current.begin(), current.end(), [&](const T& c) { return same(c, item); });
        if (!dup) current.push_back(std::move(item));
    }
}

// Structure sets and segmentation series: by SOP Instance UID, else by file name, else never.
template <class T>
bool same_object(const T& c, const T& n) {
    // The incoming item picks the key: once it has a UID, a held item without one never matches,
    // even under the same file name.
    if (!n.sop_instance_uid.empty()) return c.sop_instance_uid == n.sop_instance_uid;
    if (!n.file_name.empty()) return c.file_name == n.file_name;
    return false;
}

}  // namespace

std::vector<std::string> merge_study(LoadedStudy& current, LoadedStudy incoming) {
    // Grows with each series appended, so repeats inside the incoming study are caught too:
    // holding A and receiving B, B, A appends one B and counts two dropped.
    std::unordered_set<std::string> known;
    for (const auto& s : current.series) known.insert(s.series_instance_uid);
    std::size_t dropped = 0;
    for (auto& s : incoming.series) {
        if (!known.insert(s.series_instance_uid).second) {
            ++dropped;
            continue;
        }
        current.series.push_back(std::move(s));
    }

    merge_list(current.structure_sets, incoming.structure_sets, same_object<rtstruct::StructureSet>);
    merge_list(current.seg_series, incoming.seg_series, same_object<dicomseg::SegSeries>);
    // A plan without a UID is always appended, as nothing identifies it.
    merge_list(current.plans, incoming.plans, [](const rtplan::PlanInfo& c, const rtplan::PlanInfo& n) {
        return !n.sop_instance_uid.empty() && c.sop_instance_uid == n.sop_instance_uid;
    });
    // No instance UID is compared here, so a dose counts as a repeat only when its size,
    // references, label and exact maximum all agree.
    merge_list(current.doses, incoming.doses, [](const rtdose::DoseGrid& c, const rtdose::DoseGrid& n) {
        return c.cols == n.cols && c.rows == n.rows && c.frames == n.frames &&
               c.study_instance_uid == n.study_instance_uid && c.referenced_plan_uid == n.referenced_plan_uid &&
               c.label == n.label && c.max_dose == n.max_dose;
    });
    merge_list(current.planar_images, incoming.planar_images,
               [](const extras::PlanarImage& c, const extras::PlanarImage& n) {
                   return c.label == n.label && c.rows == n.rows && c.cols == n.cols;
               });
    merge_list(current.registrations, incoming.registrations,
               [](const extras::SpatialReg& c, const extras::SpatialReg& n) { return c.label == n.label; });
    merge_list(current.records, incoming.records, [](const extras::TreatRecord& c, const extras::TreatRecord& n) {
        return c.label == n.label && c.date == n.date;
    });

    // Only manual groups are carried over, and one shared series with any held group is enough to
    // drop one: incoming {A, B} is left out when {B, C} is held.
    for (auto& g : incoming.fourd_groups) {
        if (!g.manual) continue;
        const bool shares =
            std::any_of(current.fourd_groups.begin(), current.fourd_groups.end(), [&](const fourd::FourDGroup& c) {
                return std::any_of(c.members.begin(), c.members.end(), [&](const fourd::Member& cm) {
                    return std::any_of(g.members.begin(), g.members.end(),
                                       [&](const fourd::Member& m) { return m.series_uid == cm.series_uid; });
                });
            });
        if (!shares) current.fourd_groups.push_back(std::move(g));
    }
    current.fourd_groups = fourd::refresh(current.fourd_groups, current.series);

    for (auto& w : incoming.warnings) current.warnings.push_back(std::move(w));
    // What the incoming load left out stays on record beside the warnings that name it.
    for (auto& s : incoming.skipped) current.skipped.push_back(std::move(s));
    for (auto& f : incoming.failed_objects) current.failed_objects.push_back(std::move(f));

    // Only dropped series are reported to the caller; repeats of other objects are discarded
    // silently.
    std::vector<std::string> notices;
    if (dropped > 0) notices.push_back(fmt::format("{} series were already present and were not added again", dropped));
    return notices;
}

}  // namespace qrv::loader
