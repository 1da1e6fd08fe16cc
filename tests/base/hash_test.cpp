/*
 * Checks sha256 against fixed digests, then against what the sha256sum command prints for the same
 * pseudo-random bytes written to a file.
 */
#include <random>

#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "support/dicom_writer_support.hpp"

namespace qrv::hash {
namespace {

TEST(Hash, Sha256KnownVectors) {
    EXPECT_EQ(sha256(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 15625 whole blocks of 64 bytes, so the padding fills a block of its own.
    EXPECT_EQ(sha256(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, against the system's sha256sum.
TEST(HashExt, Sha256MatchesCoreutils) {
    qrv::testing::TempDir dir;
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(1);
    // Padding adds at least 9 bytes: 55 still fits one block, 56 needs a second; 119 fits two, 120
    // needs a third.
    for (std::size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const auto p = dir / "data.bin";
        ASSERT_TRUE(fsio::write_atomic(p, data));
        auto [rc, out] = qrv::testing::run("sha256sum " + qrv::testing::quoted(p));
        ASSERT_EQ(rc, 0);
        // The output goes on with the file name after the 64 hex digits.
        EXPECT_EQ(sha256(data), out.substr(0, 64)) << n;
    }
}

}  // namespace
}  // namespace qrv::hash
