// Cursor placement and linked workspaces on hand-made volumes.
#include <gtest/gtest.h>

#include "app/support/viewer_fixture.hpp"
#include "app/views/cursor.hpp"

namespace qrv::app::testing {
namespace {

using geometry::Vec3;
using views::kNoView;

std::shared_ptr<const volume::Volume> lattice(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 origin = {}) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = spacing;
    v->origin = origin;
    return v;  // voxels are not read by the cursor
}

loader::LoadedStudy study_of(std::shared_ptr<const volume::Volume> v, const std::string& uid) {
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].series_instance_uid = uid;
    return st;
}

class CursorTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    std::array<std::size_t, 3> slices(int ws) {
        const auto& v = h.app().model.slots[static_cast<std::size_t>(ws)].views;
        return {v[0].slice, v[1].slice, v[2].slice};
    }
};

TEST_F(CursorTest, SetCursorClampsWithoutRoundingAndMovesTheOtherViews) {
    auto& a = h.app();
    a.model.slots[0].study = study_of(lattice({512, 512, 100}, {1, 1, 1}), "s");
    views::set_cursor(a, 0, {-3.0, 700.0, 2.4}, kNoView);
    EXPECT_EQ(a.model.slots[0].cursor, (std::array<double, 3>{0.0, 511.0, 2.4}));
    EXPECT_EQ(slices(0), (std::array<std::size_t, 3>{2, 0, 511}));
    views::set_cursor(a, 0, {10.0, 20.0, 2.5}, kNoView);
    EXPECT_EQ(slices(0)[0], 3u);  // half away from zero
    // A click in the sagittal view leaves that view alone.
    views::set_cursor(a, 0, {100.0, 200.0, 50.0}, 1);
    EXPECT_EQ(slices(0), (std::array<std::size_t, 3>{50, 10, 200}));
    EXPECT_EQ(views::slice_of(-0.6, 4), 0u);
    EXPECT_EQ(views::slice_of(7.0, 0), 0u);
    EXPECT_EQ(views::slice_of(std::nan(""), 4), 0u);
}

TEST_F(CursorTest, LinkingCarriesPatientPointsUnchangedOrThroughTheRegistration) {
    auto& a = h.app();
    a.model.open[1] = true;
    a.model.slots[0].study = study_of(lattice({100, 100, 50}, {1, 1, 2}), "fixed");
    a.model.slots[1].study = study_of(lattice({50, 50, 50}, {2, 2, 2}, {10.0, 0.0, 0.0}), "moving");
    a.model.slots[1].cursor = {1.0, 1.0, 1.0};
    a.display.sync_workspaces = false;
    views::set_cursor(a, 0, {30.0, 40.0, 10.0}, kNoView);
    EXPECT_EQ(a.model.slots[1].cursor, (std::array<double, 3>{1.0, 1.0, 1.0}));  // not linked

    a.display.sync_workspaces = true;
    views::set_cursor(a, 0, {30.0, 40.0, 10.0}, kNoView);
    EXPECT_EQ(a.model.slots[1].cursor, (std::array<double, 3>{10.0, 20.0, 10.0}));
    views::set_cursor(a, 0, {0.0, 99.0, 49.0}, kNoView);  // clamped to B's volume
    EXPECT_EQ(a.model.slots[1].cursor, (std::array<double, 3>{0.0, 49.0, 49.0}));

    // Through a registration that shifts fixed points by +4 mm in x.
    ActiveRegistration reg;
    reg.fixed_series = "fixed";
    reg.moving_series = "moving";
    reg.fixed_slot = 0;
    reg.moving_slot = 1;
    registration::Mat4 m = registration::Mat4::identity();
    m.m[3] = 4.0;
    reg.transform = std::make_shared<registration::Transform3>(registration::Transform3::of_matrix(m));
    a.model.registration = reg;
    views::set_cursor(a, 0, {30.0, 40.0, 10.0}, kNoView);
    EXPECT_NEAR(a.model.slots[1].cursor[0], 12.0, 1e-9);
    views::set_cursor(a, 1, {12.0, 20.0, 10.0}, kNoView);  // back through unmap
    EXPECT_NEAR(a.model.slots[0].cursor[0], 30.0, 1e-9);
    // The fixed side showing another series carries the point unchanged.
    a.model.slots[0].study->series[0].series_instance_uid = "other";
    views::set_cursor(a, 0, {30.0, 40.0, 10.0}, kNoView);
    EXPECT_NEAR(a.model.slots[1].cursor[0], 10.0, 1e-9);

    // A scrolled slice reaches the same view of B only; B's cursor stays.
    const auto before = a.model.slots[1].cursor;
    views::carry_slice(a, 0, 0, 20);  // axial: k = 20 → z = 40 mm → B's slice 20
    EXPECT_EQ(a.model.slots[1].views[0].slice, 20u);
    EXPECT_EQ(a.model.slots[1].cursor, before);
    views::carry_view(a, 0, 2, false, std::array<float, 2>{3.0f, 4.0f}, 9.0f);
    EXPECT_EQ(a.model.slots[1].views[2].pan, (std::array<float, 2>{3.0f, 4.0f}));
    EXPECT_EQ(a.model.slots[1].views[2].zoom, 0.0f);

    // With only one volume nothing is carried.
    a.model.slots[1].study->volume = lattice({0, 0, 0}, {1, 1, 1});
    a.model.slots[1].views[0].slice = 7;
    views::carry_slice(a, 0, 0, 3);
    EXPECT_EQ(a.model.slots[1].views[0].slice, 7u);
}

TEST_F(CursorTest, PatientPointsHalfAVoxelOutsideAreTheLimit) {
    auto& a = h.app();
    a.model.slots[0].study = study_of(lattice({10, 10, 10}, {1, 1, 2}), "s");
    views::set_cursor_patient(a, 0, {5.0, 5.0, -0.8});  // 0.4 voxel before the first slice
    EXPECT_FALSE(a.model.status);
    EXPECT_EQ(a.model.slots[0].cursor[2], 0.0);
    EXPECT_EQ(a.model.slots[0].views[0].slice, 0u);
    views::set_cursor_patient(a, 0, {5.0, 5.0, -1.2});  // 0.6 voxel
    EXPECT_EQ(a.model.status, "That point lies outside the displayed images.");
    a.model.status.reset();
    views::set_cursor_patient(a, 0, {9.5, 5.0, 4.0});  // the bound itself is inside
    EXPECT_FALSE(a.model.status);
    EXPECT_EQ(a.model.slots[0].cursor[0], 9.0);
}

}  // namespace
}  // namespace qrv::app::testing
