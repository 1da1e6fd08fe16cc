// The viewer's workspace model on its own: built without the GUI toolkit (this target has neither
// its include path nor its library), so a GUI include in the model fails this build.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"
#include "app/viewer/viewer_app.hpp"  // the owner's declaration compiles without the GUI toolkit too

namespace qrv::app {
namespace {

// The voxel buffer is sized from the same three numbers as the dimensions, so the two agree. A
// zero dimension still gives a non-null volume, with no voxels: 4 x 4 x 0 allocates nothing.
std::shared_ptr<const volume::Volume> volume_of(std::size_t nx, std::size_t ny, std::size_t nz) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {nx, ny, nz};
    v->voxels.assign(nx * ny * nz, 0);
    return v;
}

// Makes one series per UID, in the order given, all sharing the one volume. A test can therefore
// tell a series by its position in the list.
loader::LoadedStudy study_with(std::vector<std::string> uids, std::shared_ptr<const volume::Volume> v) {
    loader::LoadedStudy s;
    for (auto& uid : uids) {
        s.series.emplace_back();
        s.series.back().series_instance_uid = std::move(uid);
    }
    s.volume = std::move(v);
    return s;
}

TEST(AppModel, ViewResetCentresTheSliceAlongEachPlanesNormalAndEmptiesTheCaches) {
    const auto v = volume_of(10, 20, 31);
    struct Case {
        int plane;
        std::size_t slice;
    };
    // The expected slice is half the extent along the plane's normal, rounded down: plane 0 runs
    // along z, 31 / 2 = 15; plane 1 along x, 10 / 2 = 5; plane 2 along y, 20 / 2 = 10. Three
    // different extents make a mixed-up axis show.
    for (const Case c : {Case{0, 15}, Case{1, 5}, Case{2, 10}}) {
        ViewState vs{c.plane};
        // Slice 99 lies outside every extent of the volume, so a value left over from before
        // cannot pass for a centred one.
        vs.slice = 99;
        vs.pan = {3.0f, -4.0f};
        vs.zoom = 2.0f;
        vs.dose_key = 7;
        vs.roi_key = 8;
        vs.isodose_lines.push_back({});
        vs.field_lines.push_back({});
        vs.reset(*v);
        EXPECT_EQ(vs.slice, c.slice) << "plane " << c.plane;
        EXPECT_EQ(vs.pan, (std::array<float, 2>{0.0f, 0.0f}));
        // A reset leaves the zoom at 0, not at 1.
        EXPECT_EQ(vs.zoom, 0.0f);
        EXPECT_FALSE(vs.dose_key || vs.roi_key || vs.seg_key || vs.fusion_key || vs.field_key || vs.image_key);
        EXPECT_TRUE(vs.isodose_lines.empty() && vs.field_lines.empty());
    }
}

TEST(AppModel, SlotHasAVolumeOnlyWithThreeNonZeroDimensions) {
    StudySlot slot;
    EXPECT_FALSE(slot.has_volume());  // no study
    // The volume pointer is set here, so the check has to look at the dimensions and not just at
    // the pointer.
    slot.study = study_with({"1.2"}, volume_of(4, 4, 0));
    EXPECT_FALSE(slot.has_volume());
    EXPECT_TRUE(slot.segs().empty());
    slot.study = study_with({"1.2"}, volume_of(4, 4, 1));
    EXPECT_TRUE(slot.has_volume());
    EXPECT_TRUE(slot.segs().empty());  // no segmentation series
}

TEST(AppModel, RegistrationNamesItsSidesAndShowsFusionOnlyOnTheSeriesItWasMadeFor) {
    std::array<StudySlot, kWorkspaces> slots{};
    slots[0].study = study_with({"fixed.a", "fixed.b"}, volume_of(2, 2, 2));
    slots[2].study = study_with({"moving.a", "moving.b", "moving.c"}, volume_of(2, 2, 2));
    ActiveRegistration r;
    r.fixed_slot = 0;
    r.fixed_series = "fixed.b";
    r.moving_slot = 2;
    r.moving_series = "moving.c";
    // The letter comes from the slot and the number is the series' position counted from 1:
    // "fixed.b" is second in slot 0, "moving.c" third in slot 2.
    EXPECT_EQ(r.describe(slots), (std::pair<std::string, std::string>{"A · 2", "C · 3"}));
    r.moving_series = "gone";
    EXPECT_EQ(r.describe(slots).second, "C · ?");
    r.moving_series = "moving.a";  // the displayed one (series 0 is active)

    struct Case {
        int ws;
        Side side;
        bool on;
    };
    // Puts "fixed.b" on display, the series the registration names as its fixed side. Without this
    // the first case would be false.
    slots[0].study->active_series = 1;
    // Fusion needs the matching workspace and the matching side together. Workspace 1 takes no
    // part, and -1 and kWorkspaces lie just outside the slot array, so they must be answered
    // without indexing it.
    for (const Case c : {Case{0, Side::Fixed, true}, Case{0, Side::Moving, false}, Case{2, Side::Moving, true},
                         Case{2, Side::Fixed, false}, Case{1, Side::Fixed, false}, Case{-1, Side::Fixed, false},
                         Case{kWorkspaces, Side::Moving, false}})
        EXPECT_EQ(r.fusion_on_slot(c.ws, c.side, slots), c.on) << "workspace " << c.ws;
    slots[0].study->active_series = 0;  // another series of the fixed study on display
    EXPECT_FALSE(r.fusion_on_slot(0, Side::Fixed, slots));
}

TEST(AppModel, WorkspaceLettersAndTextTails) {
    // Indices outside the range take the nearest letter: -3 gives A and 9 gives D.
    EXPECT_EQ(std::string({workspace_letter(-3), workspace_letter(0), workspace_letter(3), workspace_letter(9)}),
              "AADD");
    struct Case {
        std::string_view text;
        std::string_view tail;
    };
    // The tail is the last ten characters, not bytes. In the last case the final ten bytes would
    // begin in the middle of the two-byte dot; counting characters keeps "c·" whole.
    for (const Case c : {Case{"", ""}, Case{"0123456789", "0123456789"}, Case{"x0123456789", "0123456789"},
                         Case{"ääääääääääää", "ääääääääää"}, Case{"abc·défghijk", "c·défghijk"}})
        EXPECT_EQ(tail(c.text), c.tail) << c.text;
}

}  // namespace
}  // namespace qrv::app
