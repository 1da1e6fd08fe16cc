// The viewer's model on its own: its workspace queries, the transfer targets, and the revisions
// that mark a job's result stale, without a window or the GUI toolkit.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model.hpp"

namespace qrv::app {
namespace {

// A workspace holding a study, with a volume of three non-zero dimensions when `volume`.
StudySlot slot_with(bool volume, std::string patient = "", std::size_t series = 1) {
    StudySlot s;
    loader::LoadedStudy st;
    for (std::size_t i = 0; i < series; ++i) {
        st.series.emplace_back();
        st.series.back().patient_name = patient;
    }
    if (volume) {
        auto v = std::make_shared<volume::Volume>();
        v->dims = {2, 2, 2};
        v->voxels.assign(8, 0);
        st.volume = std::move(v);
    }
    s.study = std::move(st);
    return s;
}

struct WorkspaceCase {
    const char* what;
    OpenFlags open;
    std::array<int, kWorkspaces> held;  // 0 empty, 1 a study without a volume, 2 a study with one
    std::vector<int> open_slots;
    bool any_volume, both_volumes, any_study;
    int first_volume_slot;
};

TEST(AppModel, WorkspaceQueriesReadOnlyTheOpenWorkspacesExceptForAnyStudy) {
    const WorkspaceCase cases[] = {
        {"fresh viewer", {true, false, false, false}, {0, 0, 0, 0}, {0}, false, false, false, 0},
        {"A holds a volume", {true, false, false, false}, {2, 0, 0, 0}, {0}, true, false, true, 0},
        {"a study without a volume", {true, true, false, false}, {1, 0, 0, 0}, {0, 1}, false, false, true, 0},
        {"C's volume, C open", {true, false, true, false}, {0, 0, 2, 0}, {0, 2}, true, false, true, 2},
        {"D's volume, D closed", {true, false, false, false}, {0, 0, 0, 2}, {0}, false, false, true, 0},
        {"A and B", {true, true, false, false}, {2, 2, 0, 0}, {0, 1}, true, true, true, 0},
        {"A flag off still lists A", {false, false, true, false}, {0, 0, 2, 0}, {0, 2}, true, false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Model m;
        m.open = c.open;
        for (int ws = 0; ws < kWorkspaces; ++ws)
            if (c.held[static_cast<std::size_t>(ws)] != 0)
                m.slots[static_cast<std::size_t>(ws)] = slot_with(c.held[static_cast<std::size_t>(ws)] == 2);
        EXPECT_EQ(m.open_slots(), c.open_slots);
        EXPECT_EQ(m.any_volume(), c.any_volume);
        EXPECT_EQ(m.both_volumes(), c.both_volumes);
        EXPECT_EQ(m.any_study(), c.any_study);
        EXPECT_EQ(m.first_volume_slot(), c.first_volume_slot);
    }
}

TEST(AppModel, WorkspaceSummaryNamesThePatientAndCountsTheSeries) {
    Model m;
    m.slots[1] = slot_with(true, "DOE^JANE", 3);
    m.slots[2] = slot_with(false, "", 1);
    EXPECT_EQ(m.workspace_summary(0), "empty");
    EXPECT_EQ(m.workspace_summary(1), "DOE^JANE · 3 series");
    EXPECT_EQ(m.workspace_summary(2), "unnamed patient · 1 series");
    EXPECT_EQ(m.workspace_summary(-1), "empty");
    EXPECT_EQ(m.workspace_summary(kWorkspaces), "empty");
    EXPECT_EQ(study_of(m, 1), &*m.slots[1].study);
    EXPECT_EQ(study_of(m, 0), nullptr);
    EXPECT_EQ(study_of(m, 7), nullptr);
}

TEST(AppModel, TransferTargetsAreTheOtherOpenWorkspacesThenTheFirstClosedOne) {
    struct Case {
        OpenFlags open;
        std::optional<int> source;
        std::vector<int> targets;
    };
    const Case cases[] = {
        {{true, false, false, false}, 0, {1}},           // only A open: B is offered to open
        {{true, true, false, false}, 0, {1, 2}},         // B open, then C
        {{true, true, false, false}, 1, {0, 2}},         // from B: A, then C
        {{true, true, true, true}, 2, {0, 1, 3}},        // all open: nothing closed to offer
        {{true, false, true, false}, std::nullopt, {0, 2, 1}},  // no source leaves none out
        {{false, false, false, false}, 3, {0, 1}},       // A counts as open
    };
    for (const auto& c : cases) {
        Model m;
        m.open = c.open;
        EXPECT_EQ(m.transfer_targets(c.source), c.targets) << "source " << c.source.value_or(-1);
    }
}

TEST(AppModel, AJobsResultGoesStaleOnlyWhenOneOfItsWorkspacesChanges) {
    Model m;
    const Owners owners = Owners(0).with(2);
    const job::Token token = m.study_revisions.token(owners);
    m.study_revisions.bump(1);  // another workspace's study changed
    m.study_revisions.bump(-1);  // an index outside A to D counts nothing
    m.study_revisions.bump(kWorkspaces);
    EXPECT_FALSE(drop_stale("Registration", token, m.study_revisions.now(owners), m.status));
    EXPECT_FALSE(m.status);
    m.study_revisions.bump(2);
    EXPECT_TRUE(drop_stale("Registration", token, m.study_revisions.now(owners), m.status));
    EXPECT_EQ(m.status, discarded_text("Registration"));
    EXPECT_EQ(*m.status,
              "Registration finished, but the workspace changed while it was running - the result was discarded.");
    // A job for no workspace is never stale.
    const job::Token none = m.study_revisions.token(Owners{});
    for (int ws = 0; ws < kWorkspaces; ++ws) m.study_revisions.bump(ws);
    EXPECT_FALSE(none.stale(m.study_revisions.now(Owners{})));
}

}  // namespace
}  // namespace qrv::app
