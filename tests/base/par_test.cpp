#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>

#include "base/par.hpp"

namespace qrv::par {
namespace {

TEST(Par, MapsKeepInputOrder) {
    std::vector<int> in(10000);
    std::iota(in.begin(), in.end(), 0);
    auto out = map(in, [](int v) { return std::to_string(v * 2); });
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], std::to_string(in[i] * 2));

    auto odd = filter_map(in, [](int v) -> std::optional<int> {
        if (v % 2) return v;
        return std::nullopt;
    });
    ASSERT_EQ(odd.size(), 5000u);
    for (std::size_t i = 0; i < odd.size(); ++i) ASSERT_EQ(odd[i], static_cast<int>(2 * i + 1));

    auto sq = map_index(100, [](std::size_t i) { return i * i; });
    EXPECT_EQ(sq[99], 9801u);
    EXPECT_TRUE(map(std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(Par, RowsCoverEveryRowOnce) {
    std::vector<int> buf(37 * 11, -1);
    rows(buf, 11, [](std::size_t r, std::span<int> row) {
        for (auto& v : row) v = static_cast<int>(r);
    });
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<int>(i / 11));
}

TEST(Par, ReduceIsIndependentOfThreadCount) {
    // A float sum whose value depends on the order of additions.
    std::vector<float> v(100003);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0f / static_cast<float>(i + 1) * ((i % 3) ? 1.0f : -7.0f);
    auto sum = [&] {
        return reduce(
            v.size(), 1024, 0.0f,
            [&](std::size_t b, std::size_t e) {
                float s = 0;
                for (std::size_t i = b; i < e; ++i) s += v[i];
                return s;
            },
            [](float a, float b) { return a + b; });
    };
    float one = with_threads(1, sum);
    float many = with_threads(32, sum);
    EXPECT_EQ(one, many);
    EXPECT_EQ(with_threads(1, [] { return concurrency(); }), 1);
}

}  // namespace
}  // namespace qrv::par
