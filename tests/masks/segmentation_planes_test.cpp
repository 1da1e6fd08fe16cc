// Contours drawn a little off their slice, on a real CT's lattice (tests/support/plane_cases.hpp):
// a second lesion or a hole placed up to a quarter of the slice spacing off its slice-mate fills
// that slice with it by the even-odd rule, and a stack drawn finer than the slices fills each
// slice with its own contour alone; the whole-lattice fill and the box-by-box fill of the DVH
// both give the constructed voxels exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "masks/segmentation.hpp"
#include "support/paths.hpp"
#include "support/plane_cases.hpp"

namespace qrv::segmentation {
namespace {

namespace cases = qrv::testing::plane_cases;

// The voxels where the box-by-box fill differs from `truth`.
std::size_t box_misses(const volume::Grid& g, const rtstruct::Roi& roi, const std::vector<std::uint8_t>& truth) {
    const auto f = RoiFill::prepare(g, roi, false);
    std::size_t set = 0, wrong = 0;
    if (f) {
        std::vector<std::uint8_t> box(f->width() * f->height());
        for (std::ptrdiff_t k = f->lo[2]; k <= f->hi[2]; ++k) {
            if (!f->fill(k, box)) continue;
            for (std::size_t jj = 0; jj < f->height(); ++jj)
                for (std::size_t ii = 0; ii < f->width(); ++ii) {
                    if (box[jj * f->width() + ii] == 0) continue;
                    ++set;
                    const auto i = static_cast<std::size_t>(f->lo[0]) + ii, j = static_cast<std::size_t>(f->lo[1]) + jj;
                    if (truth[(static_cast<std::size_t>(k) * g.dims[1] + j) * g.dims[0] + i] == 0) ++wrong;
                }
        }
    }
    const auto want = static_cast<std::size_t>(std::count(truth.begin(), truth.end(), std::uint8_t{1}));
    return wrong + (want - (set - wrong));  // set where it is not, and not set where it is
}

void run_families(std::size_t per_family, std::uint64_t seed, bool print) {
    const volume::Grid& g = cases::real_lattice();
    ASSERT_GE(g.dims[2], 8u) << "the real CT's headers do not read";
    struct Tally {
        std::size_t cases = 0, misses = 0, worst = 0;
    };
    std::map<cases::Family, Tally> table;
    cases::for_each_case(g, per_family, seed, [&](const cases::Case& c) {
        Tally& t = table[c.family];
        ++t.cases;
        const auto mask = rasterize_roi(g, c.roi);
        ASSERT_TRUE(mask) << c.what;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < mask->size(); ++i) wrong += ((*mask)[i] != 0) != (c.truth[i] != 0);
        const std::size_t boxed = box_misses(g, c.roi, c.truth);
        EXPECT_EQ(wrong, 0u) << c.what << ": " << wrong << " of " << c.voxels << " voxels wrong";
        EXPECT_EQ(boxed, 0u) << c.what << ": " << boxed << " of " << c.voxels << " voxels wrong box by box";
        if (wrong + boxed > 0) ++t.misses;
        t.worst = std::max(t.worst, std::max(wrong, boxed));
    });
    if (print) {
        std::printf("%-20s %6s %7s %22s\n", "family", "cases", "misses", "worst wrong voxels");
        for (const auto& [f, t] : table)
            std::printf("%-20s %6zu %7zu %22zu\n", std::string(cases::family_name(f)).c_str(), t.cases, t.misses,
                        t.worst);
    }
}

TEST(SegmentationPlanes, AFewOfEachFamilyFillTheirVoxels) { run_families(4, 20270102, false); }

TEST(SegmentationPlanesSlow, ManyOfEachFamilyFillTheirVoxels) { run_families(80, 3, true); }

}  // namespace
}  // namespace qrv::segmentation
