// Several images at each position of one series that no element splits into one image per
// position: the grouping names every element whose values differ there, and only those; a series
// that one element does split, or whose images at a position differ in none, carries no such
// warning. Through `image_series` (the folder load and `qrv-dev series` group with it) on headers
// read from written files, and once through the folder load on files alone.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/progress.hpp"
#include "study/loader.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"

namespace qrv::loader {
namespace {

using qrv::testing::SliceSpec;
using qrv::testing::TempDir;

// Where each element sits in the headers' separators.
std::size_t index_of(std::string_view name) {
    for (std::size_t t = 0; t < detail::kSeparatorCount; ++t)
        if (std::string_view(detail::kSeparators[t].name).starts_with(name)) return t;
    ADD_FAILURE() << "no separator " << name;
    return 0;
}

SliceSpec slice_at(double z, int tag) {
    SliceSpec s;
    s.position = qrv::testing::z_position(z);
    for (int i = 0; i < 16; ++i) s.values.push_back(static_cast<std::uint16_t>(tag * 100 + i));
    return s;
}

// Six files written at positions n / per_position (n = 0..5) and read back as headers, each with
// only the separators `set(separators, n)` gives it.
template <class Set>
std::vector<detail::HeaderRecord> written_heads(const TempDir& dir, int per_position, Set&& set) {
    std::vector<detail::HeaderRecord> heads;
    for (int n = 0; n < 6; ++n) {
        const auto path = dir / fmt::format("f{:02}.dcm", n);
        qrv::testing::write_slice(path, slice_at(n / per_position, n + 1));
        auto head = detail::scan_header_toolkit(path);
        if (!head) {
            ADD_FAILURE() << "no header read from " << path;
            continue;
        }
        head->separators = {};
        set(head->separators, n);
        heads.push_back(std::move(*head));
    }
    return heads;
}

constexpr const char* kNotSplit = "but not so that each value holds one image per position";

TEST(LoaderSeparators, ElementsThatDifferAtAPositionWithoutSplittingAreNamed) {
    // Two images at each of three positions; per element, its value in each of the six files
    // (positions 0, 0, 1, 1, 2, 2), none where the file lacks it.
    using Values = std::array<std::optional<double>, 6>;
    struct Element {
        const char* name;
        Values values;
    };
    struct Case {
        const char* what;
        std::vector<Element> elements;
        std::size_t series;     // how many series the grouping gives
        const char* named;      // the warning's list of elements, or empty for no such warning
    };
    const Values three_ways{1, 2, 1, 3, 2, 3};  // three values, none at every position
    const Values two_ways{1, 2, 1, 2, 1, 2};    // one image of each value at every position
    const Case cases[] = {
        {"echo numbers three ways", {{"Echo Number", three_ways}}, 1, "whose Echo Number (0018,0086) differs, "},
        {"echo time and b-value",
         {{"Echo Time", three_ways}, {"Diffusion b-value", {0, 500, 500, 0, 1000, 0}}},
         1,
         "whose Echo Time (0018,0081), Diffusion b-value (0018,9087) differ, "},
        {"one file without it",
         {{"Echo Number", {1, 1, 1, 1, std::nullopt, 1}}},
         1,
         "whose Echo Number (0018,0086) differs, "},
        {"one element splits, another differs alongside",
         {{"Acquisition Number", {7, 7, 7, 7, 7, 7}},
          {"Echo Number", two_ways},
          {"Echo Time", {10, 30, 10, 30, 10, 30}}},
         2,
         ""},
        {"the same values everywhere", {{"Echo Number", {1, 1, 1, 1, 1, 1}}}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<detail::HeaderRecord> heads = written_heads(dir, 2, [&](auto& separators, int f) {
            for (const Element& e : c.elements) separators[index_of(e.name)] = e.values[f];
        });
        ASSERT_EQ(heads.size(), 6u);
        std::vector<std::string> warnings;
        const auto series = image_series(std::move(heads), warnings);
        EXPECT_EQ(series.size(), c.series);
        const std::string all = fmt::format("{}", fmt::join(warnings, "\n"));
        if (*c.named == '\0') {
            EXPECT_EQ(all.find(kNotSplit), std::string::npos) << all;
            continue;
        }
        EXPECT_NE(all.find(fmt::format("holds up to 2 images at one position {}{}", c.named, kNotSplit)),
                  std::string::npos)
            << all;
    }
}

// A series split by cardiac phase (a float element): each part its own Series Instance UID, the
// phases numbered from 1, each value printed as it reads ("phase 33.3"); a value whose images lie
// twice at one position splits nothing.
TEST(LoaderSeparators, PartsOfASplitHaveTheirOwnUidsPhasesFromOneAndValuesAsTheyRead) {
    using Values = std::array<double, 6>;
    const auto f = [](float v) { return static_cast<double>(v); };
    const struct {
        const char* what;
        Values values;     // per file; files at positions 0, 0, 0, 1, 1, 1
        std::size_t series;
        const char* listed;  // in the split's warning, or empty for no split
    } cases[] = {
        {"three phases",
         {f(0.0f), f(33.3f), f(66.7f), f(66.7f), f(0.0f), f(33.3f)},
         3,
         "one per phase (phase 0: 2 image(s), phase 33.3: 2 image(s), phase 66.7: 2 image(s))"},
        {"a phase twice at one position", {f(0.0f), f(0.0f), f(66.7f), f(33.3f), f(33.3f), f(66.7f)}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<detail::HeaderRecord> heads = written_heads(dir, 3, [&](auto& separators, int n) {
            separators[index_of("Nominal Percentage of Cardiac Phase")] = c.values[static_cast<std::size_t>(n)];
        });
        ASSERT_EQ(heads.size(), 6u);
        std::vector<std::string> warnings;
        const auto series = image_series(std::move(heads), warnings);
        ASSERT_EQ(series.size(), c.series);
        const std::string all = fmt::format("{}", fmt::join(warnings, "\n"));
        if (*c.listed == '\0') {
            EXPECT_NE(all.find(kNotSplit), std::string::npos) << all;
            continue;
        }
        EXPECT_NE(all.find(c.listed), std::string::npos) << all;
        EXPECT_EQ(all.find("33.29999"), std::string::npos) << all;
        std::vector<std::string> uids;
        std::vector<std::int64_t> phases;
        for (const auto& s : series) {
            uids.push_back(s.series_instance_uid);
            phases.push_back(s.temporal_position.value_or(-1));
            EXPECT_EQ(s.files.size(), 2u);
        }
        std::sort(uids.begin(), uids.end());
        EXPECT_EQ(std::unique(uids.begin(), uids.end()), uids.end()) << fmt::format("{}", fmt::join(uids, " "));
        std::sort(phases.begin(), phases.end());
        EXPECT_EQ(phases, (std::vector<std::int64_t>{1, 2, 3}));
    }
}

// The folder load reads the element from the files and says the same.
TEST(LoaderSeparators, TheFolderLoadNamesAnAcquisitionNumberThatDoesNotSplit) {
    TempDir dir;
    const int acquisitions[] = {1, 2, 1, 3, 2, 3};
    for (int f = 0; f < 6; ++f) {
        SliceSpec s = slice_at(f / 2, f + 1);
        s.acquisition = std::to_string(acquisitions[f]);
        qrv::testing::write_slice(dir / fmt::format("f{:02}.dcm", f), s);
    }
    progress::Progress p;
    auto study = load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    EXPECT_EQ(study->series.size(), 1u);
    const std::string all = fmt::format("{}", fmt::join(study->warnings, "\n"));
    EXPECT_NE(all.find(fmt::format("holds up to 2 images at one position whose Acquisition Number (0020,0012) "
                                   "differs, {}",
                                   kNotSplit)),
              std::string::npos)
        << all;
}

}  // namespace
}  // namespace qrv::loader
