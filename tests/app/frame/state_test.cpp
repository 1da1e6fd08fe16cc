// Workspace queries, closing workspaces and the short form of identifiers.
#include "app/support/viewer_fixture.hpp"

namespace qrv::app::testing {
namespace {

// Fills workspace slots with small studies made in memory and checks what the model's queries
// answer. study_with builds such a study; a test puts it in a slot and sets that slot's open flag
// separately, because the queries weigh the two independently. Slots 0 to 3 are the workspaces A
// to D. The closing tests call close_workspace and then read the state it touches: the
// registration and its revision, the display choices, the planar windows, the active slot and the
// settings file.
loader::LoadedStudy study_with(std::array<std::size_t, 3> dims, std::size_t n_series, std::string patient = "DOE^J") {
    loader::LoadedStudy st;
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    st.volume = v;
    for (std::size_t i = 0; i < n_series; ++i) {
        loader::SeriesInfo s;
        // The UID ends in the series' index, so three series are 1.2.0, 1.2.1 and 1.2.2; the
        // registration test below relies on these names.
        s.series_instance_uid = fmt::format("1.2.{}", i);
        s.patient_name = patient;
        st.series.push_back(s);
    }
    return st;
}

using StateTest = ViewerTest;

TEST_F(StateTest, OpenSlotsAndVolumeQueries) {
    h.start();
    ViewerApp& a = h.app();
    EXPECT_EQ(a.model.open_slots(), (std::vector<int>{0}));
    a.model.open[0] = false;  // A stays listed whatever its flag says
    a.model.open[2] = true;
    EXPECT_EQ(a.model.open_slots(), (std::vector<int>{0, 2}));
    EXPECT_FALSE(a.model.any_volume());
    // Slot 0 is also the answer when no workspace has a volume, so only any_volume tells the two
    // cases apart.
    EXPECT_EQ(a.model.first_volume_slot(), 0);

    a.model.slots[2].study = study_with({4, 4, 3}, 1);
    a.model.slots[0].study = study_with({4, 0, 3}, 1);  // a study whose volume has a zero dimension
    EXPECT_TRUE(a.model.any_volume());
    EXPECT_FALSE(a.model.both_volumes());
    // A is open and comes first, but its zero dimension disqualifies it, which leaves C.
    EXPECT_EQ(a.model.first_volume_slot(), 2);
    a.model.slots[1].study = study_with({4, 4, 3}, 1);  // B holds a volume but is closed
    EXPECT_FALSE(a.model.both_volumes());
    a.model.open[1] = true;
    // A's volume is still empty, so the two that count are B and C: the query is not tied to the
    // first two slots.
    EXPECT_TRUE(a.model.both_volumes());
    EXPECT_EQ(a.model.first_volume_slot(), 1);
    // The open workspaces but the source, then the first one not open; without a source, all.
    EXPECT_EQ(a.model.transfer_targets(1), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(a.model.transfer_targets(std::nullopt), (std::vector<int>{0, 1, 2, 3}));
    a.model.open[3] = true;
    // With all four open there is no closed workspace left to add.
    EXPECT_EQ(a.model.transfer_targets(3), (std::vector<int>{0, 1, 2}));
    a.model.open = {true, false, false, false};
    EXPECT_EQ(a.model.transfer_targets(0), (std::vector<int>{1}));
    a.model.open = {true, false, true, false};
    // A is open, and B is the first closed one; D is closed too but is not offered, since one
    // closed workspace is enough.
    EXPECT_EQ(a.model.transfer_targets(2), (std::vector<int>{0, 1}));
}

TEST_F(StateTest, WorkspaceSummary) {
    h.start();
    ViewerApp& a = h.app();
    EXPECT_EQ(a.model.workspace_summary(0), "empty");
    // study_with stores the patient name only in its series, so with none the name DOE^J is lost
    // and the summary calls the patient unnamed.
    a.model.slots[0].study = study_with({2, 2, 2}, 0);
    EXPECT_EQ(a.model.workspace_summary(0), "unnamed patient · 0 series");
    a.model.slots[1].study = study_with({2, 2, 2}, 3, "");
    EXPECT_EQ(a.model.workspace_summary(1), "unnamed patient · 3 series");
    a.model.slots[2].study = study_with({2, 2, 2}, 2, "PHANTOM^RT");
    EXPECT_EQ(a.model.workspace_summary(2), "PHANTOM^RT · 2 series");
}

TEST_F(StateTest, SegsTakeTheSelectedSeriesOnTheVolumesLattice) {
    StudySlot s;
    EXPECT_TRUE(s.segs().empty());
    s.study = study_with({4, 4, 3}, 1);
    // Each series made here gets a different number of segments, so the size of segs() tells which
    // one was selected.
    auto series_on = [](std::array<std::size_t, 3> dims, std::size_t n) {
        dicomseg::SegSeries ss;
        ss.grid.dims = dims;
        for (std::size_t i = 0; i < n; ++i)
            ss.segments.push_back(
                segmentation::Segmentation::from_mask(fmt::format("s{}", i), {255, 0, 0}, {dims[0], dims[1], dims[2]},
                                                      std::vector<std::uint8_t>(dims[0] * dims[1] * dims[2], 0)));
        return ss;
    };
    s.study->seg_series.push_back(series_on({4, 4, 3}, 1));
    s.study->seg_series.push_back(series_on({4, 4, 3}, 2));
    s.seg_series = 7;  // beyond the last: the last series
    EXPECT_EQ(s.segs().size(), 2u);
    s.study->seg_series.push_back(series_on({4, 4, 2}, 3));  // another lattice is last now
    // Index 7 now falls back to the new last series, whose two slices do not match the volume's
    // three; the result is empty rather than an earlier series that fits.
    EXPECT_TRUE(s.segs().empty());
    s.seg_series = 0;
    EXPECT_EQ(s.segs().size(), 1u);
}

// At most the last ten characters are kept. Counting bytes instead would cut the accented and euro
// cases too short or split a character.
TEST(Tail, CountsCharactersNotBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"0123456789", "0123456789"},
        {"1.2.840.10008.5", "40.10008.5"},
        {"äöü1234567ß", "öü1234567ß"},  // 11 characters, several of two bytes
        {"€€€€€€€€€€€€", "€€€€€€€€€€"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tail(in), out) << in;
}

TEST_F(StateTest, ClosingTheMovingSideDropsTheRegistrationAnUnrelatedOneKeepsIt) {
    h.start();
    ViewerApp& a = h.app();
    for (int i : {1, 2, 3}) a.model.open[static_cast<std::size_t>(i)] = true;
    a.model.registration = ActiveRegistration{};
    a.model.registration->fixed_slot = 0;
    a.model.registration->moving_slot = 1;
    a.display.reg_pick = 2;
    a.display.reg_view_mode = 1;
    a.model.active_slot = 2;
    a.features.planar_windows.push_back(planar(2, 0));
    a.features.planar_windows.push_back(planar(0, 0));
    // The revision is kept to show that closing C, on neither side of the registration, leaves it
    // unchanged, while closing B, the moving side, raises it by one.
    const auto rev = a.model.reg_revision;

    a.close_workspace(2);
    EXPECT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.reg_revision, rev);
    EXPECT_FALSE(a.model.open[2]);
    // C was the active workspace, so closing it makes A active; its planar window goes too and A's
    // stays.
    EXPECT_EQ(a.model.active_slot, 0);
    ASSERT_EQ(a.features.planar_windows.size(), 1u);
    EXPECT_EQ(a.features.planar_windows[0].workspace, 0);

    a.close_workspace(1);
    EXPECT_FALSE(a.model.registration);
    EXPECT_EQ(a.model.reg_revision, rev + 1);
    EXPECT_EQ(a.display.reg_pick, 0);
    EXPECT_EQ(a.display.reg_view_mode, 0);
    a.close_workspace(7);  // out of range: nothing
    EXPECT_EQ(a.model.open_slots(), (std::vector<int>{0, 3}));
    // Workspaces without sources were closed: nothing was saved.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(StateTest, ClosingAWorkspaceWithSourcesSavesTheSettings) {
    h.start();
    ViewerApp& a = h.app();
    a.model.open[1] = true;
    a.model.sources[1] = {"/somewhere/b"};
    a.model.sources[0] = {"/somewhere/a"};
    a.close_workspace(1);
    EXPECT_TRUE(a.model.sources[1].empty());
    const std::string text = settings_text();
    // A's path proves that closing wrote the settings; B's absence proves its sources were cleared
    // before the write.
    EXPECT_NE(text.find("/somewhere/a"), std::string::npos);
    EXPECT_EQ(text.find("/somewhere/b"), std::string::npos);
}

TEST_F(StateTest, RegistrationSidesAreDescribedAndMatchedByDisplayedSeries) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = study_with({4, 4, 3}, 2);
    a.model.slots[1].study = study_with({4, 4, 3}, 3);
    a.model.slots[1].study->active_series = 2;
    ActiveRegistration r;
    r.fixed_slot = 0;
    r.fixed_series = "1.2.1";
    r.moving_slot = 1;
    r.moving_series = "1.2.2";
    // Each side reads as the workspace letter and the one-based position of its series: 1.2.1 is
    // at index 1, hence "A · 2".
    EXPECT_EQ(r.describe(a.model.slots), (std::pair<std::string, std::string>{"A · 2", "B · 3"}));
    EXPECT_TRUE(r.fusion_on_slot(1, Side::Moving, a.model.slots));
    EXPECT_FALSE(r.fusion_on_slot(0, Side::Moving, a.model.slots));
    EXPECT_FALSE(r.fusion_on_slot(0, Side::Fixed, a.model.slots));  // A displays series 0, not 1.2.1
    a.model.slots[1].study.reset();
    // Without a study the series cannot be looked up, so a question mark replaces its position.
    EXPECT_EQ(r.describe(a.model.slots).second, "B · ?");
    EXPECT_FALSE(r.fusion_on_slot(1, Side::Moving, a.model.slots));
}

}  // namespace
}  // namespace qrv::app::testing
