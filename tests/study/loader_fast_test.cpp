// The fast header reader against the toolkit: whatever the fast reader takes, it must read
// exactly as the toolkit does; whatever it refuses falls back to the toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "base/fsio.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::loader {

namespace detail {
void PrintTo(const HeaderRecord& r, std::ostream* os) {
    const SeriesInfo& i = r.info;
    *os << fmt::format(
        "{{series {} modality {} desc {} pid {} pname {} study {} date {} sdesc {} sid {} num {} tpos {} suv {} files "
        "{} sop {} positioned {}}}",
        i.series_instance_uid, i.modality, i.description, i.patient_id, i.patient_name, i.study_instance_uid,
        i.study_date, i.study_description, i.study_id, i.series_number ? std::to_string(*i.series_number) : "-",
        i.temporal_position ? std::to_string(*i.temporal_position) : "-",
        i.suv_factor ? std::to_string(*i.suv_factor) : "-", i.files.size(), r.sop_class_uid, r.positioned);
}
}  // namespace detail

namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

bool is_dicom(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[132] = {};
    in.read(head, sizeof head);
    return in.gcount() == 132 && std::string_view(head + 128, 4) == "DICM";
}

struct ToolkitOnly {
    ToolkitOnly() { detail::set_toolkit_only(true); }
    ~ToolkitOnly() { detail::set_toolkit_only(false); }
};

// One file as a one-slice series, read with the fast reader allowed and through the toolkit.
void expect_same_slice(const fs::path& p, const std::string& what) {
    SeriesInfo series;
    series.modality = "CT";
    series.files = {p};
    progress::Progress progress;
    auto fast = load_series_volume(series, progress);
    Result<SeriesVolume> slow = [&] {
        ToolkitOnly only;
        return load_series_volume(series, progress);
    }();
    ASSERT_EQ(fast.has_value(), slow.has_value()) << p << " " << what;
    if (!fast) return;
    EXPECT_EQ(fast->warnings, slow->warnings) << what;
    EXPECT_EQ(fast->window, slow->window) << what;
    EXPECT_EQ(fast->volume.voxels, slow->volume.voxels) << what;
    EXPECT_EQ(fast->volume.dims, slow->volume.dims) << what;
    EXPECT_EQ(fast->volume.origin, slow->volume.origin) << what;
    EXPECT_EQ(fast->volume.spacing, slow->volume.spacing) << what;
    EXPECT_EQ(fast->volume.row_dir, slow->volume.row_dir) << what;
    EXPECT_EQ(fast->volume.col_dir, slow->volume.col_dir) << what;
    EXPECT_EQ(fast->volume.frame_of_reference_uid, slow->volume.frame_of_reference_uid) << what;
}

// Compares the two readers on one file; counts the files the fast reader took.
void expect_same(const fs::path& p, std::size_t& taken, const std::string& what = {}) {
    auto fast = detail::scan_header_fast(p);
    auto slow = detail::scan_header_toolkit(p);
    if (!fast) return;
    ++taken;
    ASSERT_TRUE(slow) << p << " " << what << ": the fast reader took a file the toolkit refuses";
    EXPECT_EQ(*fast, *slow) << p << " " << what;
}

TEST(LoaderFast, HeadersOfRealAndPhantomFilesMatchTheToolkit) {
    std::size_t dicom = 0, taken = 0;
    for (const fs::path& dir : {fs::path(qrv::testing::real_data_dir()), testing::phantom()}) {
        for (const auto& p : files_below(dir)) {
            if (is_dicom(p)) ++dicom;
            expect_same(p, taken);
        }
    }
    // Most ordinary files go the fast way (the rest are compressed or odd on purpose).
    EXPECT_GT(taken, dicom / 2) << taken << " of " << dicom;
    std::size_t phantom_taken = 0;
    for (const auto& p : files_below(testing::phantom())) expect_same(p, phantom_taken);
    EXPECT_EQ(phantom_taken, files_below(testing::phantom()).size());
}

// Truncated and byte-flipped copies: the fast reader refuses them or reads them as the toolkit.
TEST(LoaderFast, DamagedCopiesAreRefusedOrReadAsTheToolkitReadsThem) {
    // A few files of each folder (the first, the middle and the last the fast reader takes), so
    // that a folder of a whole series costs what a folder of a few files does.
    std::vector<fs::path> sources;
    std::map<fs::path, std::vector<fs::path>> by_folder;
    for (const auto& p : files_below(fs::path(qrv::testing::real_data_dir())))
        if (is_dicom(p) && detail::scan_header_fast(p)) by_folder[p.parent_path()].push_back(p);
    for (auto& [folder, files] : by_folder) {
        std::sort(files.begin(), files.end());
        for (std::size_t k : {std::size_t{0}, files.size() / 2, files.size() - 1})
            if (std::find(sources.begin(), sources.end(), files[k]) == sources.end()) sources.push_back(files[k]);
    }
    for (const char* n : {"CT_000.dcm", "RS_synth.dcm", "RD_synth.dcm", "RP_synth.dcm"})
        if (fs::exists(testing::phantom() / n)) sources.push_back(testing::phantom() / n);
    ASSERT_GE(sources.size(), 4u);

    TempDir dir;
    std::mt19937 rng(20261217);
    std::size_t taken = 0, cases = 0, renamed = 0, swallowed = 0;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        auto bytes = fsio::read_all(sources[s]);
        ASSERT_TRUE(bytes);
        const std::string& b = *bytes;
        const bool image = detail::scan_header_toolkit(sources[s])->positioned;
        const fs::path out = dir.path() / fmt::format("copy_{}.dcm", s);
        auto check = [&](const std::string& data, const std::string& what) {
            std::ofstream(out, std::ios::binary | std::ios::trunc)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
            ++cases;
            expect_same(out, taken, fmt::format("{} ({})", what, sources[s].string()));
            if (image) expect_same_slice(out, fmt::format("{} ({})", what, sources[s].string()));
        };
        // Cuts in the meta group, the header and at random places.
        for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{132}, std::size_t{140}, std::size_t{200}})
            if (cut < b.size()) check(b.substr(0, cut), fmt::format("cut at {}", cut));
        for (int k = 0; k < 12; ++k) {
            const std::size_t cut = std::uniform_int_distribution<std::size_t>(132, b.size())(rng);
            check(b.substr(0, cut), fmt::format("cut at {}", cut));
        }
        // Blanks, NULs and backslashes inside values (UIDs and numbers hold dots).
        for (char c : {' ', '\0', '\\'}) {
            std::size_t at = 132;
            for (int k = 0; k < 6 && (at = b.find('.', at + 1)) != std::string::npos && at < 4096; ++k) {
                std::string d = b;
                d[at] = c;
                check(d, fmt::format("byte {} at {}", int(c), at));
            }
        }
        // Two damages seen in real files: an implicit-VR sequence of undefined length renamed to
        // a tag the dictionary gives a number VR (the toolkit refuses it), and a Frame of
        // Reference UID whose length swallows the elements after it, Pixel Data's header included
        // (the toolkit reads the bytes as text).
        const bool implicit =
            b.size() > 132 && b.find("1.2.840.10008.1.2\0", 132) < 512 && b.find("1.2.840.10008.1.2.", 132) > 512;
        if (implicit) {
            const std::string seq("\x54\x00\x16\x00\xff\xff\xff\xff", 8);
            if (std::size_t at = b.find(seq, 132); at != std::string::npos) {
                std::string d = b;
                d.replace(at, 4, std::string("\x50\x00\x13\x00", 4));
                check(d, "a sequence renamed to a number element");
                ++renamed;
            }
            if (std::size_t at = b.find(std::string("\x20\x00\x52\x00", 4), 132);
                at != std::string::npos && at + 8 + 4160 < b.size()) {
                std::string d = b;
                const char len[4] = {'\x40', '\x10', 0, 0};
                d.replace(at + 4, 4, std::string(len, 4));
                check(d, "a UID that swallows what follows it");
                ++swallowed;
            }
        }
        // Flipped bytes, mostly in the header where the structure is.
        const std::size_t header_end = std::min<std::size_t>(b.size(), 4096);
        for (int k = 0; k < 40; ++k) {
            std::string d = b;
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(128, k < 30 ? header_end - 1 : b.size() - 1)(rng);
            d[at] = static_cast<char>(d[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(rng)));
            check(d, fmt::format("flip at {}", at));
        }
    }
    EXPECT_GT(taken, cases / 4) << taken << " of " << cases;
    EXPECT_GT(renamed, 0u);  // the real sets hold implicit-VR PET slices with such a sequence
    EXPECT_GT(swallowed, 0u);
}

void expect_same_study(const LoadedStudy& a, const LoadedStudy& b, const std::string& what) {
    EXPECT_EQ(a.meta, b.meta) << what;
    EXPECT_EQ(a.series, b.series) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
    EXPECT_EQ(a.window, b.window) << what;
    EXPECT_EQ(a.volume->dims, b.volume->dims) << what;
    EXPECT_EQ(a.volume->voxels, b.volume->voxels) << what;
    EXPECT_EQ(a.volume->origin, b.volume->origin) << what;
    EXPECT_EQ(a.volume->spacing, b.volume->spacing) << what;
    EXPECT_EQ(a.volume->row_dir, b.volume->row_dir) << what;
    EXPECT_EQ(a.volume->col_dir, b.volume->col_dir) << what;
    EXPECT_EQ(a.volume->frame_of_reference_uid, b.volume->frame_of_reference_uid) << what;
    EXPECT_EQ(a.structure_sets.size(), b.structure_sets.size()) << what;
    EXPECT_EQ(a.seg_series.size(), b.seg_series.size()) << what;
    EXPECT_EQ(a.doses.size(), b.doses.size()) << what;
    EXPECT_EQ(a.plans.size(), b.plans.size()) << what;
    EXPECT_EQ(a.planar_images.size(), b.planar_images.size()) << what;
    EXPECT_EQ(a.registrations.size(), b.registrations.size()) << what;
    EXPECT_EQ(a.records.size(), b.records.size()) << what;
    EXPECT_EQ(a.fourd_groups.size(), b.fourd_groups.size()) << what;
}

TEST(LoaderFast, FoldersLoadAlikeWithAndWithoutTheFastReader) {
    std::vector<fs::path> dirs = {testing::phantom()};
    for (const auto& e : fs::directory_iterator(fs::path(qrv::testing::real_data_dir())))
        if (e.is_directory()) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        progress::Progress progress;
        auto fast = load_directory(dir, progress);
        Result<LoadedStudy> slow = [&] {
            ToolkitOnly only;
            return load_directory(dir, progress);
        }();
        ASSERT_EQ(fast.has_value(), slow.has_value()) << dir;
        if (!fast) {
            EXPECT_EQ(fast.error().chain(), slow.error().chain()) << dir;
            continue;
        }
        expect_same_study(*fast, *slow, dir.string());
    }
}

}  // namespace
}  // namespace qrv::loader
