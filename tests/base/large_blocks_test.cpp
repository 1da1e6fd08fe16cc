#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/large_blocks.hpp"

namespace qrv::large_blocks {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(LargeBlocks, AFreedBlockServesTheNextOfAboutItsSize) {
    if (!large_blocks::kCaching) GTEST_SKIP() << "an AddressSanitizer build takes every block from its own heap";
    release();
    ASSERT_EQ(held_bytes(), 0u);
    void* a = take(64 * MiB);
    std::memset(a, 7, 64 * MiB);
    give(a, 64 * MiB);
    EXPECT_EQ(held_bytes(), 64 * MiB);

    // Rows of {size asked, whether the held 64 MiB block serves it}.
    struct Case {
        std::size_t bytes;
        bool reused;
    };
    for (const Case c : {Case{64 * MiB, true}, Case{60 * MiB, true}, Case{40 * MiB, false}, Case{65 * MiB, false}}) {
        SCOPED_TRACE(c.bytes);
        void* b = take(c.bytes);
        EXPECT_EQ(b == a, c.reused);
        std::memset(b, 1, c.bytes);  // every byte of it is writable
        if (c.reused) {
            EXPECT_EQ(held_bytes(), 0u);
            give(b, c.bytes);
        } else {
            EXPECT_EQ(held_bytes(), 64 * MiB);
            give(b, c.bytes);
            release();  // back to the one 64 MiB block
            a = take(64 * MiB);
            give(a, 64 * MiB);
        }
        EXPECT_EQ(held_bytes(), 64 * MiB);
    }
    release();
    EXPECT_EQ(held_bytes(), 0u);
}

// Sizes that are not whole large pages (a fresh block may be mapped in whole 2 MiB pages): every
// byte asked for is writable and keeps what was written, and a freed block serves the next
// request of its own size, however its mapping was rounded.
TEST(LargeBlocks, OddSizesAreWholeAndServeTheirOwnSizeAgain) {
    if (!large_blocks::kCaching) GTEST_SKIP() << "an AddressSanitizer build takes every block from its own heap";
    for (const std::size_t bytes : {kMinBytes, kMinBytes + 1, 6 * MiB - 1, 6 * MiB + 4096, 75 * MiB / 2 + 12345}) {
        SCOPED_TRACE(bytes);
        release();
        auto* a = static_cast<std::uint8_t*>(take(bytes));
        for (std::size_t i = 0; i + 1 < bytes; i += 4096) a[i] = static_cast<std::uint8_t>(i >> 12);
        a[bytes - 1] = 0xA5;
        for (std::size_t i = 0; i + 1 < bytes; i += 4096) ASSERT_EQ(a[i], static_cast<std::uint8_t>(i >> 12)) << i;
        EXPECT_EQ(a[bytes - 1], 0xA5);
        give(a, bytes);
        EXPECT_GE(held_bytes(), bytes);
        EXPECT_LT(held_bytes(), bytes + 2 * MiB) << "at most the rounding to whole 2 MiB pages on top";
        void* b = take(bytes);
        EXPECT_EQ(b, a);
        EXPECT_EQ(held_bytes(), 0u);
        give(b, bytes);
    }
    release();
}

TEST(LargeBlocks, TheCacheStaysWithinItsCapAndSmallBlocksPassThrough) {
    if (!large_blocks::kCaching) GTEST_SKIP() << "an AddressSanitizer build takes every block from its own heap";
    release();
    const std::size_t each = kCacheBytes / 4 + MiB;
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(take(each));
    for (void* b : blocks) {
        give(b, each);
        EXPECT_LE(held_bytes(), kCacheBytes);
    }
    EXPECT_GE(held_bytes(), 3 * each);
    release();

    void* huge = take(kCacheBytes + MiB);  // larger than the cap: never held
    give(huge, kCacheBytes + MiB);
    EXPECT_EQ(held_bytes(), 0u);

    void* small = take(kMinBytes / 2);  // through operator new
    give(small, kMinBytes / 2);
    EXPECT_EQ(held_bytes(), 0u);
}

}  // namespace
}  // namespace qrv::large_blocks
