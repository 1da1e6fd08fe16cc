// The recorded edits the end of a frame applies to the model alone, without a window: the edits of
// a workspace's 4D groups and the removal of an object from its study.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/model/study_edits.hpp"
#include "study/fourd.hpp"

namespace qrv::app {
namespace {

using A = FourDAction;

// A workspace whose study holds `n` CT series "Phase {10 k} %" and a detected group over the
// first three, or none when `grouped` is false.
Model with_phases(std::size_t n, bool grouped = true) {
    Model m;
    loader::LoadedStudy st;
    for (std::size_t k = 0; k < n; ++k) {
        loader::SeriesInfo s;
        s.series_instance_uid = fmt::format("1.2.{}", k + 1);
        s.study_instance_uid = "1.2";
        s.modality = "CT";
        s.description = fmt::format("Phase {} %", 10 * k);
        st.series.push_back(std::move(s));
    }
    if (grouped) {
        fourd::FourDGroup g;
        g.name = "detected";
        g.study_uid = "1.2";
        for (std::size_t k = 0; k < 3 && k < n; ++k) g.members.push_back(fourd::member_for(st.series[k], k + 1));
        st.fourd_groups.push_back(std::move(g));
    }
    m.slots[1].study = std::move(st);
    return m;
}

const std::vector<fourd::FourDGroup>& groups(const Model& m) { return m.slots[1].study->fourd_groups; }

std::vector<std::string> uids(const fourd::FourDGroup& g) {
    std::vector<std::string> out;
    for (const auto& member : g.members) out.push_back(member.series_uid);
    return out;
}

TEST(AppModelEdits, FourDGroupEditsChangeOnlyTheirGroupAndMarkItManual) {
    const struct {
        const char* what;
        A action;
        std::vector<std::string> members;  // of the first group afterwards
        bool manual;
        bool dissolved;
        bool drop_picks;
    } cases[] = {
        {"add a series", {A::AddSeries{1, 0, 3}}, {"1.2.1", "1.2.2", "1.2.3", "1.2.4"}, true, false, false},
        {"add a member again", {A::AddSeries{1, 0, 1}}, {"1.2.1", "1.2.2", "1.2.3"}, false, false, false},
        {"add ticked series",
         {A::AddSeriesList{{4, 3, 0}, 1, 0}},
         {"1.2.1", "1.2.2", "1.2.3", "1.2.4", "1.2.5"},
         true,
         false,
         true},
        {"remove a member", {A::RemoveMember{1, 0, 1}}, {"1.2.1", "1.2.3"}, true, false, false},
        {"move a member down", {A::MoveMember{1, 0, 0, 1}}, {"1.2.2", "1.2.1", "1.2.3"}, true, false, false},
        {"move past the end", {A::MoveMember{1, 0, 2, 1}}, {"1.2.1", "1.2.2", "1.2.3"}, false, false, false},
        {"dissolve a detected group", {A::Dissolve{1, 0}}, {"1.2.1", "1.2.2", "1.2.3"}, false, true, false},
        {"a group index out of range", {A::RemoveMember{1, 5, 0}}, {"1.2.1", "1.2.2", "1.2.3"}, false, false, false},
        {"the motion analysis is no edit", {A::MotionAnalysis{1, 0}}, {"1.2.1", "1.2.2", "1.2.3"}, false, false, false},
    };
    for (const auto& c : cases) {
        Model m = with_phases(5);
        const std::uint64_t revision = m.model_revision;
        const FourDApplied done = apply_fourd_edit(m, c.action);
        ASSERT_EQ(groups(m).size(), 1u) << c.what;
        EXPECT_EQ(uids(groups(m)[0]), c.members) << c.what;
        EXPECT_EQ(groups(m)[0].manual, c.manual) << c.what;
        EXPECT_EQ(groups(m)[0].dissolved, c.dissolved) << c.what;
        EXPECT_EQ(done.drop_picks, c.drop_picks) << c.what;
        EXPECT_EQ(m.model_revision, revision) << c.what;  // the tree's edit counts it, not this
    }
}

TEST(AppModelEdits, GroupsAreMadeDissolvedAndFoundAgain) {
    // A group from ticked series takes them out of the group they were in.
    Model m = with_phases(5);
    EXPECT_TRUE(apply_fourd_edit(m, {A::NewGroupFromList{{2, 3, 4}, 1}}).drop_picks);
    ASSERT_EQ(groups(m).size(), 2u);
    EXPECT_EQ(uids(groups(m)[0]), (std::vector<std::string>{"1.2.1", "1.2.2"}));
    EXPECT_TRUE(groups(m)[0].manual);
    EXPECT_EQ(uids(groups(m)[1]), (std::vector<std::string>{"1.2.3", "1.2.4", "1.2.5"}));

    // Its last member gone, a group is dissolved, not deleted; a manual group is deleted.
    Model one = with_phases(1, false);
    apply_fourd_edit(one, {A::NewGroupFromSeries{1, 0}});
    ASSERT_EQ(groups(one).size(), 1u);
    EXPECT_EQ(groups(one)[0].name, "4D group 1");
    apply_fourd_edit(one, {A::RemoveMember{1, 0, 0}});
    ASSERT_EQ(groups(one).size(), 1u);
    EXPECT_TRUE(groups(one)[0].dissolved);
    EXPECT_EQ(groups(one)[0].members.size(), 1u);
    apply_fourd_edit(one, {A::Dissolve{1, 0}});
    EXPECT_TRUE(groups(one).empty());

    // Detecting again drops the dissolved groups and finds the phases from the series.
    Model again = with_phases(4);
    apply_fourd_edit(again, {A::Dissolve{1, 0}});
    apply_fourd_edit(again, {A::Redetect{1}});
    ASSERT_EQ(groups(again).size(), 1u);
    EXPECT_FALSE(groups(again)[0].dissolved);
    EXPECT_EQ(uids(groups(again)[0]).size(), 4u);

    // A derived role loses its percentage and takes the role's label; a phase again gets "t{n}".
    Model roles = with_phases(3);
    apply_fourd_edit(roles, {A::SetRole{1, 0, 2, static_cast<std::uint8_t>(fourd::Role::Mip)}});
    const auto& mip = groups(roles)[0].members[2];
    EXPECT_EQ(mip.role, fourd::Role::Mip);
    EXPECT_EQ(mip.label, fourd::role_label(fourd::Role::Mip));
    EXPECT_FALSE(mip.percent);
    apply_fourd_edit(roles, {A::SetRole{1, 0, 2, static_cast<std::uint8_t>(fourd::Role::Phase)}});
    EXPECT_EQ(groups(roles)[0].members[2].label, "t3");
    EXPECT_FALSE(apply_fourd_edit(roles, {A::SetRole{1, 0, 2, 9}}).drop_picks);  // no such role: nothing
    EXPECT_EQ(groups(roles)[0].members[2].role, fourd::Role::Phase);

    // An empty workspace or one outside A to D changes nothing.
    Model empty;
    EXPECT_FALSE(apply_fourd_edit(empty, {A::Redetect{1}}).drop_picks);
    EXPECT_FALSE(apply_fourd_edit(empty, {A::Redetect{7}}).drop_picks);
}

TEST(AppModelEdits, RemovingADoseOrPlanKeepsTheShownOneWhereItCan) {
    const struct {
        ObjectRemoval::Kind kind;
        std::size_t count, shown, removed;
        std::size_t shown_after;
        bool none_left;
    } cases[] = {
        {ObjectRemoval::Kind::Dose, 3, 2, 0, 1, false},  // an earlier one goes: the same dose
        {ObjectRemoval::Kind::Dose, 3, 2, 2, 1, false},  // the shown last one goes: the new last
        {ObjectRemoval::Kind::Dose, 3, 0, 1, 0, false}, {ObjectRemoval::Kind::Dose, 1, 0, 0, 0, true},
        {ObjectRemoval::Kind::Plan, 3, 2, 0, 1, false}, {ObjectRemoval::Kind::Plan, 2, 1, 1, 0, false},
        {ObjectRemoval::Kind::Plan, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        const std::string what =
            fmt::format("kind {} of {}, shown {}, removed {}", static_cast<int>(c.kind), c.count, c.shown, c.removed);
        Model m = with_phases(1, false);
        StudySlot& s = m.slots[1];
        const bool dose = c.kind == ObjectRemoval::Kind::Dose;
        if (dose)
            s.study->doses.resize(c.count);
        else
            s.study->plans.resize(c.count);
        (dose ? s.dose : s.plan) = c.shown;
        const Removed done = remove_from_study(m, {1, c.removed, c.kind});
        EXPECT_TRUE(done.removed) << what;
        EXPECT_EQ(done.no_dose_left, c.none_left) << what;
        EXPECT_EQ(dose ? s.study->doses.size() : s.study->plans.size(), c.count - 1) << what;
        EXPECT_EQ(dose ? s.dose : s.plan, c.shown_after) << what;
        EXPECT_EQ(m.model_revision, 1u) << what;
    }
    // An index past the list, an empty workspace or one outside A to D: nothing, no revision.
    Model m = with_phases(1, false);
    m.slots[1].study->records.resize(2);
    EXPECT_FALSE(remove_from_study(m, {1, 2, ObjectRemoval::Kind::Record}).removed);
    EXPECT_FALSE(remove_from_study(m, {0, 0, ObjectRemoval::Kind::Record}).removed);
    EXPECT_FALSE(remove_from_study(m, {-1, 0, ObjectRemoval::Kind::Record}).removed);
    EXPECT_EQ(m.model_revision, 0u);
    EXPECT_TRUE(remove_from_study(m, {1, 1, ObjectRemoval::Kind::Record}).removed);
    EXPECT_EQ(m.slots[1].study->records.size(), 1u);
}

}  // namespace
}  // namespace qrv::app
