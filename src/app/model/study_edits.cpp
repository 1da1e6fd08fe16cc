/*
 * Carries out two kinds of recorded change on the model: an edit of a workspace's 4D groups and
 * the removal of one object from its study. Both entry points leave early when the workspace index
 * is out of range or its slot holds no study, then check the edit's own indices against the lists
 * as they stand now. What the caller has still to do comes back as flags. Only the removal moves
 * the model revision.
 */
#include "app/model/study_edits.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "study/fourd.hpp"

namespace qrv::app {

namespace {

std::size_t phase_count(const fourd::FourDGroup& g) { return g.phase_members().size(); }

}  // namespace

FourDApplied apply_fourd_edit(Model& model, const FourDAction& a) {
    FourDApplied out;
    if (std::holds_alternative<FourDAction::MotionAnalysis>(a.v)) return out;
    // The generic lambda is compiled for each alternative of the variant, so each of them, the
    // motion analysis request included, needs a `ws` member.
    const int ws = std::visit([](const auto& x) { return x.ws; }, a.v);
    if (ws < 0 || ws >= kWorkspaces) return out;
    StudySlot& s = model.slots[static_cast<std::size_t>(ws)];
    if (!s.study) return out;
    auto& groups = s.study->fourd_groups;
    const auto& series = s.study->series;
    // A `return` in a branch leaves only this lambda; `out` then goes back with its flags as they
    // were at that point.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, FourDAction::AddSeries>) {
                if (x.group >= groups.size() || x.series >= series.size()) return;
                auto& g = groups[x.group];
                // The new member is numbered one past the phases the group has: with three phases
                // it gets 4.
                fourd::Member m = fourd::member_for(series[x.series], phase_count(g) + 1);
                // A series already in the group ends the edit here, before the group is marked
                // manual.
                if (std::any_of(g.members.begin(), g.members.end(),
                                [&](const fourd::Member& o) { return o.series_uid == m.series_uid; }))
                    return;
                g.members.push_back(std::move(m));
                g.manual = true;
            } else if constexpr (std::is_same_v<T, FourDAction::NewGroupFromSeries>) {
                if (x.series >= series.size()) return;
                fourd::FourDGroup g;
                // The number follows the length of the list, in which dissolved groups still
                // count: with two entries the new one is "4D group 3".
                g.name = fmt::format("4D group {}", groups.size() + 1);
                g.study_uid = series[x.series].study_instance_uid;
                g.members.push_back(fourd::member_for(series[x.series], 1));
                g.manual = true;
                g.dissolved = false;
                groups.push_back(std::move(g));
            } else if constexpr (std::is_same_v<T, FourDAction::NewGroupFromList>) {
                // The group is made before the others are touched, so a list that yields none
                // leaves them all as they were.
                auto made = fourd::group_from(series, x.series);
                if (!made) return;
                std::set<std::string> uids;
                for (const auto& m : made->members) uids.insert(m.series_uid);
                // Its series are taken out of the groups that hold them, and only a group that
                // lost a member turns manual. The new group joins the list after this, or it would
                // be emptied too.
                for (auto& g : groups) {
                    const auto before = g.members.size();
                    std::erase_if(g.members, [&](const fourd::Member& m) { return uids.contains(m.series_uid); });
                    if (g.members.size() != before) g.manual = true;
                }
                std::erase_if(groups, [](const fourd::FourDGroup& g) { return g.members.empty(); });
                groups.push_back(std::move(*made));
                out.drop_picks = true;
            } else if constexpr (std::is_same_v<T, FourDAction::AddSeriesList>) {
                if (x.group >= groups.size()) return;
                auto& g = groups[x.group];
                // The number moves on only after a member that is a phase. With four phases
                // present, a phase, an average and another phase are made with 5, 6 and 6.
                std::size_t n = phase_count(g) + 1;
                std::vector<fourd::Member> added;
                // Looks in the pending members as well as the group, so a series listed twice goes
                // in once.
                auto taken = [&](const std::string& uid) {
                    auto same = [&](const fourd::Member& m) { return m.series_uid == uid; };
                    return std::any_of(g.members.begin(), g.members.end(), same) ||
                           std::any_of(added.begin(), added.end(), same);
                };
                for (std::size_t i : x.series) {
                    if (i >= series.size() || taken(series[i].series_instance_uid)) continue;
                    fourd::Member m = fourd::member_for(series[i], n);
                    if (m.role == fourd::Role::Phase) ++n;
                    added.push_back(std::move(m));
                }
                for (auto& m : added) g.members.push_back(std::move(m));
                fourd::sort_phases_by_percent(g);
                g.manual = true;
                out.drop_picks = true;
            } else if constexpr (std::is_same_v<T, FourDAction::RemoveMember>) {
                if (x.group >= groups.size()) return;
                auto& g = groups[x.group];
                if (x.member >= g.members.size()) return;
                // The last member is not erased: the group keeps it and is only flagged, until a
                // new detection drops the flagged groups.
                if (g.members.size() == 1) {
                    g.manual = true;
                    g.dissolved = true;
                    return;
                }
                g.members.erase(g.members.begin() + static_cast<std::ptrdiff_t>(x.member));
                g.manual = true;
            } else if constexpr (std::is_same_v<T, FourDAction::MoveMember>) {
                if (x.group >= groups.size()) return;
                auto& g = groups[x.group];
                // Worked out in signed numbers, so a step of -1 from member 0 gives -1 and is
                // turned down below instead of wrapping to a huge index.
                const auto target = static_cast<std::ptrdiff_t>(x.member) + x.step;
                if (x.member >= g.members.size() || target < 0 ||
                    target >= static_cast<std::ptrdiff_t>(g.members.size()))
                    return;
                std::swap(g.members[x.member], g.members[static_cast<std::size_t>(target)]);
                g.manual = true;
            } else if constexpr (std::is_same_v<T, FourDAction::SetRole>) {
                // The role arrives as a plain number and is checked before the cast; 0 to 3 are
                // accepted.
                if (x.group >= groups.size() || x.role > 3) return;
                auto& g = groups[x.group];
                if (x.member >= g.members.size()) return;
                auto& m = g.members[x.member];
                m.role = static_cast<fourd::Role>(x.role);
                if (m.role == fourd::Role::Phase) {
                    // A label of its own survives the change to a phase. An empty one, or one of
                    // these three names, is replaced by the place in the group: the member at
                    // index 2 becomes "t3".
                    if (m.label.empty() || m.label == "AVG" || m.label == "MIP" || m.label == "MinIP")
                        m.label = fmt::format("t{}", x.member + 1);
                } else {
                    // Any other role overwrites the label and drops the percentage, so changing
                    // back to a phase does not restore them.
                    m.label = std::string(fourd::role_label(m.role));
                    m.percent.reset();
                }
                g.manual = true;
            } else if constexpr (std::is_same_v<T, FourDAction::Dissolve>) {
                if (x.group >= groups.size()) return;
                // A manual group is erased outright, which shifts the indices of the groups after
                // it; a detected one stays in place with its flag set.
                if (groups[x.group].manual) {
                    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(x.group));
                } else {
                    groups[x.group].dissolved = true;
                }
            } else if constexpr (std::is_same_v<T, FourDAction::Redetect>) {
                // The flagged groups go first, so the refresh works from the remaining ones only.
                std::erase_if(groups, [](const fourd::FourDGroup& g) { return g.dissolved; });
                groups = fourd::refresh(groups, series);
            }
        },
        a.v);
    return out;
}

Removed remove_from_study(Model& model, const ObjectRemoval& r) {
    Removed out;
    if (r.ws < 0 || r.ws >= kWorkspaces) return out;
    StudySlot& s = model.slots[static_cast<std::size_t>(r.ws)];
    if (!s.study) return out;
    loader::LoadedStudy& st = *s.study;
    // Works on any of the study's lists. False means the index was out of range and the list is
    // untouched, which lets each case below leave before anything is counted.
    auto erase = [&](auto& list) {
        if (r.index >= list.size()) return false;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(r.index));
        return true;
    };
    switch (r.kind) {
        case ObjectRemoval::Kind::Dose:
            if (!erase(st.doses)) return out;
            // With three doses and the last shown, removing index 0 turns 2 into 1, the same dose;
            // removing index 2 also gives 1, the new last. Removing a shown dose that has a
            // successor keeps the index, so the successor is shown. The test for zero keeps the
            // unsigned index from wrapping when the list runs empty.
            if (r.index < s.dose || (s.dose >= st.doses.size() && s.dose > 0)) --s.dose;
            out.no_dose_left = st.doses.empty();
            break;
        case ObjectRemoval::Kind::Plan:
            if (!erase(st.plans)) return out;
            if (r.index < s.plan) --s.plan;
            // The clamp covers the removal of a shown last plan. An empty list is handled apart,
            // because its size minus one would wrap.
            s.plan = st.plans.empty() ? 0 : std::min(s.plan, st.plans.size() - 1);
            break;
        case ObjectRemoval::Kind::Planar:
            if (!erase(st.planar_images)) return out;
            break;
        case ObjectRemoval::Kind::Registration:
            if (!erase(st.registrations)) return out;
            break;
        case ObjectRemoval::Kind::Record:
            if (!erase(st.records)) return out;
            break;
    }
    // A case whose index was out of range has returned by now, so a request that removed nothing
    // leaves the revision alone.
    out.removed = true;
    ++model.model_revision;
    return out;
}

}  // namespace qrv::app
