// Bad input never crashes a reader: every RT object reader is run on truncated and byte-flipped
// copies of real files and of the phantom's objects. Only the absence of crashes (and, under the
// sanitizers, of memory errors) is checked; what each reader returns is its own business.
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "rt/extras.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

using testing::real_data;
using testing::TempDir;

std::vector<char> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& p, const std::vector<char>& bytes, std::size_t n) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

// Runs every reader on the file; returns how many accepted it.
int read_with_all(const std::filesystem::path& p) {
    int ok = 0;
    ok += rtstruct::load(p).has_value();
    ok += rtdose::load(p).has_value();
    ok += rtplan::load(p).has_value();
    ok += extras::load_reg(p).has_value();
    ok += extras::load_planar(p).has_value();
    ok += extras::load_record(p).has_value();
    return ok;
}

TEST(RtReadersSlow, TruncatedAndFlippedCopiesNeverCrash) {
    TempDir dir;
    std::vector<std::filesystem::path> sources;
    for (const char* name : {"dicompyler-core-example/rtss.dcm", "dicompyler-core-example/rtplan.dcm",
                             "pydicom-rt/rtdose.dcm", "pydicom-rt/rtdose_expb.dcm", "pydicom-rt/rtdose_rle.dcm",
                             "pydicom-rt/rtplan.dcm", "pydicom-rt/rtstruct.dcm", "pydicom-rt/rtplan_truncated.dcm",
                             "rt-utils/mock_data/invalid_reference_rt.dcm", "highdicom-seg-dx/dx_image.dcm"})
        sources.push_back(real_data(name));
    for (const char* name : {"REG_synth.dcm", "RT_record_synth.dcm", "RI_synth.dcm", "RD_synth.dcm"})
        sources.push_back(testing::phantom() / name);
    registration::dvf::VectorField f;
    f.dims = {2, 2, 2};
    f.displacements.assign(8, geometry::Vec3{1, 2, 3});
    ASSERT_TRUE(dicom_export::write_deformable_registration(dir / "dvf.dcm", f, dicom_export::RegMeta{}));
    sources.push_back(dir / "dvf.dcm");

    std::mt19937 rng(17);
    const auto copy = dir / "copy.dcm";
    int accepted = 0, runs = 0;
    for (const auto& src : sources) {
        const std::vector<char> bytes = read_bytes(src);
        ASSERT_FALSE(bytes.empty()) << src;
        // Truncations: the first bytes of the file at 24 cut points, spread over its length
        // and packed near the start, where the header is.
        for (int k = 0; k < 24; ++k) {
            const std::size_t n =
                k < 12 ? static_cast<std::size_t>(k) * 40 : bytes.size() * static_cast<std::size_t>(k - 11) / 13;
            write_bytes(copy, bytes, std::min(n, bytes.size()));
            accepted += read_with_all(copy);
            ++runs;
        }
        // Byte flips: 24 copies with 1 to 16 random bytes replaced.
        for (int k = 0; k < 24; ++k) {
            std::vector<char> bad = bytes;
            std::uniform_int_distribution<std::size_t> at(0, bad.size() - 1);
            std::uniform_int_distribution<int> value(0, 255);
            for (int i = 0; i <= k % 16; ++i) bad[at(rng)] = static_cast<char>(value(rng));
            write_bytes(copy, bad, bad.size());
            accepted += read_with_all(copy);
            ++runs;
        }
    }
    EXPECT_EQ(runs, static_cast<int>(sources.size()) * 48);
    EXPECT_GT(accepted, 0);  // lenient readers still take many of the damaged copies
}

// Many loads at once, as the loading pipeline runs them, give what one thread gives.
TEST(RtReadersConcurrency, ParallelLoadsAgree) {
    const auto& dir = testing::phantom();
    auto load_all = [&] {
        return par::map_index(24, [&](std::size_t i) {
            std::vector<double> digest;
            switch (i % 6) {
                case 0: {
                    auto s = rtstruct::load(dir / "RS_synth.dcm");
                    for (const auto& r : s->rois)
                        for (const auto& c : r.contours) digest.push_back(c.points.front().x);
                    break;
                }
                case 1: {
                    auto g = rtdose::load(dir / "RD_synth.dcm");
                    digest.assign(g->dose.begin(), g->dose.end());
                    if (auto iso = g->iso_mesh_grid(30.0f))
                        digest.insert(digest.end(), iso->mask.begin(), iso->mask.end());
                    break;
                }
                case 2: {
                    auto plan = rtplan::load(dir / "RP_synth.dcm");
                    for (const auto& b : plan->beams) digest.push_back(*b.meterset);
                    break;
                }
                case 3: {
                    auto r = extras::load_reg(dir / "REG_synth.dcm");
                    for (const auto& m : r->matrices) digest.insert(digest.end(), m.matrix.begin(), m.matrix.end());
                    break;
                }
                case 4: {
                    auto p = extras::load_planar(dir / "DX_synth.dcm");
                    digest.assign(p->pixels.begin(), p->pixels.end());
                    break;
                }
                default: {
                    auto rec = extras::load_record(dir / "RT_record_synth.dcm");
                    for (const auto& b : rec->beams) digest.push_back(*b.delivered_meterset);
                }
            }
            return digest;
        });
    };
    const auto one = par::with_threads(1, load_all);
    const auto many = par::with_threads(32, load_all);
    EXPECT_EQ(one, many);
    for (std::size_t i = 6; i < one.size(); ++i) EXPECT_EQ(one[i], one[i % 6]) << i;
}

}  // namespace
}  // namespace qrv
