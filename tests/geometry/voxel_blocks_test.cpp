/*
 * Checks that the block of a destroyed Voxels buffer is held back and handed to the next buffer of
 * the same size.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/large_blocks.hpp"
#include "geometry/volume.hpp"

namespace qrv::volume {
namespace {

using large_blocks::held_bytes;
using large_blocks::release;

TEST(VoxelBlocks, AFreedVolumeBlockServesTheNextVolume) {
    if (!large_blocks::kCaching) GTEST_SKIP() << "an AddressSanitizer build takes every block from its own heap";
    // Starts from an empty cache, so that blocks left by earlier tests do not count in held_bytes.
    release();
    const std::size_t n = 512 * 512 * 40;
    const std::int16_t* first = nullptr;
    {
        Voxels v(n);
        std::fill(v.begin(), v.end(), std::int16_t{-1024});
        first = v.data();
    }
    // Rounded up to whole 4096-byte pages; here 20971520 bytes are exactly 5120 pages.
    EXPECT_EQ(held_bytes(), (n * sizeof(std::int16_t) + 4095) / 4096 * 4096);
    Voxels w;
    w.assign(n, 5);
    EXPECT_EQ(w.data(), first);
    EXPECT_EQ(w[n - 1], 5);
    EXPECT_EQ(held_bytes(), 0u);
    Voxels copy = w;  // a copy is a block of its own
    EXPECT_NE(copy.data(), w.data());
    EXPECT_EQ(copy[n / 2], 5);
}

}  // namespace
}  // namespace qrv::volume
