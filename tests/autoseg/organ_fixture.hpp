// The pieces of an organ-run test: the generated phantom and the fixture network served on
// loopback under a catalogue entry's archive name.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "autoseg/autoseg_testing.hpp"
#include "rt/gen_test_data.hpp"
#include "store/store_testing.hpp"
#include "study/loader.hpp"

namespace qrv::testing {

inline constexpr const char* kTotal3mmArchive = "/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip";
inline constexpr const char* kBody6mmArchive = "/v2.0.0-weights/Dataset300_body_6mm_1559subj.zip";

// The phantom study written to `folder` and its image volume.
inline volume::Volume phantom_volume(const std::filesystem::path& folder) {
    if (!gen_test_data::generate(folder, {}, [](std::string_view) {})) throw std::runtime_error("gen-test-data failed");
    progress::Progress p;
    auto study = loader::load_directory(folder, p);
    if (!study) throw std::runtime_error(fmt::format("{:#}", study.error()));
    return *study->volume;
}

// Serves the fixture archive (or `archive_file`) at `archive_path` (404 elsewhere) and points the model downloads at
// it while alive. `on_request` runs on the server thread before each answer.
class ServedFixture {
public:
    explicit ServedFixture(std::string archive_path, std::function<void()> on_request = {}, int pause_ms = 0,
                           const std::filesystem::path& archive_file = autoseg_data() / "archive.zip")
        : archive_(read_file(archive_file)),
          server_([this, path = std::move(archive_path), on_request, pause_ms](const std::string& asked,
                                                                               const std::string&) {
              LoopbackServer::Reply r;
              if (on_request) on_request();
              if (asked == path) {
                  r.body = archive_;
                  r.pause_ms = pause_ms;
              } else {
                  r.status = 404;
              }
              return r;
          }) {
        ::setenv("QRV_MODEL_BASE_URL", server_.base().c_str(), 1);
    }
    ~ServedFixture() { ::unsetenv("QRV_MODEL_BASE_URL"); }
    ServedFixture(const ServedFixture&) = delete;
    ServedFixture& operator=(const ServedFixture&) = delete;

    int requests() const { return server_.requests(); }

private:
    std::string archive_;
    LoopbackServer server_;
};

// A torch reference of scripts/make_autoseg_reference.py: the zip entry "labels.bin", per volume
// voxel the label in the low seven bits and bit 7 where its two largest sums lie within 1e-4.
inline std::vector<std::uint8_t> reference_labels(const std::filesystem::path& file) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (z == nullptr) throw std::runtime_error(file.string() + ": not a readable zip");
    zip_stat_t st;
    zip_stat_init(&st);
    std::vector<std::uint8_t> out;
    if (zip_stat(z, "labels.bin", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= (1u << 26)) {
        out.resize(st.size);
        zip_file_t* f = zip_fopen(z, "labels.bin", 0);
        const zip_int64_t n = f ? zip_fread(f, out.data(), out.size()) : -1;
        if (f) zip_fclose(f);
        if (n != static_cast<zip_int64_t>(out.size())) out.clear();
    }
    zip_discard(z);
    if (out.empty()) throw std::runtime_error(file.string() + ": no labels.bin");
    return out;
}

// Labels of a run against a reference (by default the fixture network's on the phantom): equal on at least 99.99 % of
// voxels and only where the reference's top two sums were not within 1e-4 of each other; the same classes hit, each by
// voxel counts that differ by no more than the differing voxels.
inline void expect_matches_reference(const std::vector<std::uint8_t>& labels,
                                     const std::filesystem::path& file = autoseg_data() / "phantom_labels.zip") {
    const std::vector<std::uint8_t> ref = reference_labels(file);
    ASSERT_EQ(labels.size(), ref.size());
    std::size_t differ = 0, unexplained = 0;
    std::array<std::int64_t, 128> ours{}, theirs{};
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const std::uint8_t want = ref[i] & 0x7f;
        ASSERT_LT(labels[i], 128u) << i;
        ++ours[labels[i]];
        ++theirs[want];
        if (labels[i] == want) continue;
        ++differ;
        unexplained += (ref[i] & 0x80) == 0;
    }
    EXPECT_EQ(unexplained, 0u);
    EXPECT_LE(static_cast<double>(differ), 1e-4 * static_cast<double>(ref.size())) << differ;
    for (std::size_t l = 1; l < ours.size(); ++l) {
        EXPECT_EQ(ours[l] > 0, theirs[l] > 0) << "label " << l;
        EXPECT_LE(std::abs(ours[l] - theirs[l]), static_cast<std::int64_t>(differ)) << "label " << l;
    }
    EXPECT_GT(theirs[1] + theirs[2], 0) << "the reference finds nothing";
}

}  // namespace qrv::testing
