// Transfer by relationship: the nearest-voxel carrying of a mask, and the window's run between the
// phantom in A and a phantom whose target sits 10 mm further along y in B.
#include "analysis/motion.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/windows/transfer_state.hpp"
#include "app/windows/transfer_win.hpp"

namespace qrv::app::testing {
namespace {

namespace tw = transfer_win;
using geometry::Vec3;

TEST(AutotoolsTransferMap, WholeVoxelShiftMovesTheMaskExactly) {
    volume::Grid g;
    g.dims = {10, 8, 6};
    g.spacing = {2.0, 1.5, 3.0};
    g.origin = {-5.0, 4.0, 10.0};
    std::vector<std::uint8_t> mask(g.voxel_count(), 0);
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return (k * 8 + j) * 10 + i; };
    mask[at(2, 3, 1)] = mask[at(3, 3, 1)] = mask[at(2, 4, 2)] = 1;
    mask[at(9, 7, 5)] = 1;  // moves off the lattice
    registration::Mat4 m;
    m.m[3] = 2.0;   // one voxel along x
    m.m[7] = 3.0;   // two along y
    m.m[11] = 0.0;
    const auto out = tw::map_mask(mask, g, g, registration::Transform3::of_matrix(m));
    std::vector<std::uint8_t> want(g.voxel_count(), 0);
    want[at(3, 5, 1)] = want[at(4, 5, 1)] = want[at(3, 6, 2)] = 1;
    EXPECT_EQ(out, want);
    EXPECT_EQ(tw::map_mask(std::vector<std::uint8_t>(g.voxel_count(), 0), g, g, registration::Transform3{}),
              std::vector<std::uint8_t>(g.voxel_count(), 0));
    const std::vector<std::string> names{"Lung", "left HEART wall", "Herz"};
    EXPECT_EQ(tw::default_reference(names), 1u);
    EXPECT_FALSE(tw::default_reference(std::vector<std::string>{"Lung"}));
}

class AutotoolsTransferTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    std::size_t index_of(int ws, std::string_view suffix) {
        const auto c = editor::combine_candidates(a().model.slots, ws);
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i].second.size() >= suffix.size() && c[i].second.ends_with(suffix)) return i;
        ADD_FAILURE() << suffix;
        return 0;
    }
    Vec3 centroid(int ws, std::size_t index) {
        const auto c = editor::combine_candidates(a().model.slots, ws);
        const auto m = editor::item_mask_grid(a().model.slots, ws, c.at(index).first);
        EXPECT_TRUE(m);
        return *motion::centroid_mm(m->mask, m->grid);
    }
};

TEST_F(AutotoolsTransferTest, TargetKeepsItsOffsetFromTheReference) {
    const fs::path shifted = tmp / "shifted";
    gen_test_data::GenParams params;
    params.extras = false;
    params.target_shift_y = 10.0;
    ASSERT_TRUE(gen_test_data::generate(shifted, params, [](std::string_view) {}));
    h.start(phantom_dir(), shifted);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a().model.slots[1].has_volume());
    tw::open_transfer_dialog(a());
    ASSERT_TRUE(a().features.transfer);
    EXPECT_EQ(a().features.transfer->dst_ws, 1);
    auto& d = *a().features.transfer;
    d.target = index_of(0, "/ TARGET");
    d.src_ref = index_of(0, "/ CORD");
    d.dst_ref = index_of(1, "/ CORD");
    const Vec3 ta = centroid(0, *d.target), ca = centroid(0, *d.src_ref), cb = centroid(1, *d.dst_ref);
    const Vec3 tb = centroid(1, index_of(1, "/ TARGET"));
    tw::run_transfer(a());
    ASSERT_TRUE(d.status);
    const Vec3 off = ta - ca;
    const auto& st = *a().model.slots[1].study;
    const auto& seg = st.seg_series.at(a().model.slots[1].seg_series).segments.back();
    EXPECT_EQ(seg.name, "TARGET @ CORD");
    const volume::Grid grid = st.volume->grid();
    const double cm3 = motion::volume_cm3(seg.mask(), grid);
    EXPECT_EQ(*d.status,
              fmt::format("'TARGET @ CORD' stored in workspace B - offset from CORD: RL {:+.1f} · AP {:+.1f} "
                          "· SI {:+.1f} mm, {:.2f} cm³.",
                          off.x, off.y, off.z, cm3));
    // It lands at the same offset from B's cord: 10 mm short of B's own (shifted) target along y.
    const Vec3 landed = *motion::centroid_mm(seg.mask(), grid);
    const Vec3 want = cb + off;
    EXPECT_NEAR(landed.x, want.x, 1.0);
    EXPECT_NEAR(landed.y, want.y, 1.0);
    EXPECT_NEAR(landed.z, want.z, 1.5);
    EXPECT_NEAR(tb.y - landed.y, 10.0, 1.5);

    // A typed translation of 10 mm along y lands on B's shifted target.
    a().features.transfer_matrix.use = true;
    a().features.transfer_matrix.matrix = registration::Mat4{};
    a().features.transfer_matrix.matrix.m[7] = 10.0;
    tw::run_transfer(a());
    const auto& seg2 = st.seg_series.at(a().model.slots[1].seg_series).segments.back();
    EXPECT_EQ(seg2.name, "TARGET (matrix)");
    const Vec3 m = *motion::centroid_mm(seg2.mask(), grid);
    EXPECT_NEAR(m.y, tb.y, 1.5);
    EXPECT_EQ(d.status->find("placed by the matrix typed into the window"), d.status->find("placed"));

    // Far away: nothing stored.
    const std::size_t n = st.seg_series.at(a().model.slots[1].seg_series).segments.size();
    a().features.transfer_matrix.matrix.m[7] = 1e5;
    tw::run_transfer(a());
    EXPECT_EQ(*d.status, "'TARGET (matrix)' lands outside workspace B's displayed volume - nothing to store.");
    EXPECT_EQ(st.seg_series.at(a().model.slots[1].seg_series).segments.size(), n);

    // Swap: the picks go, so a transfer asks for the target first.
    tw::swap_direction(a());
    EXPECT_EQ(d.src_ws, 1);
    EXPECT_EQ(d.dst_ws, 0);
    EXPECT_FALSE(d.target);
    tw::run_transfer(a());
    EXPECT_EQ(*d.status, "Pick the target structure first.");

    // References that are not picked.
    a().features.transfer_matrix.use = false;
    d.target = 0;
    d.src_ref.reset();
    tw::run_transfer(a());
    EXPECT_EQ(*d.status,
              "Pick both reference structures first, or type a transform matrix in and tick 'Use this matrix'.");

    // The window closes itself once only one workspace holds a volume.
    a().close_workspace(1);
    h.frame();
    EXPECT_FALSE(a().features.transfer);
}

}  // namespace
}  // namespace qrv::app::testing
