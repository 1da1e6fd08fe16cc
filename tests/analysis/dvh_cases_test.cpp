// Generated dose and structure cases on a real CT's lattice over a real dose's values
// (tests/support/dvh_cases.hpp), each answered by the DVH service as a front end asks it and
// compared with numpy's metrics of the same voxels' doses, known from the construction
// (tests/analysis/dvh_case_metrics.py): every metric within 0.5 % of the truth (or 0.01 Gy times
// the case's scaling), the volume and the part outside the dose grid exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/dvh_service.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dose_values.hpp"
#include "support/dvh_cases.hpp"
#include "support/paths.hpp"

namespace qrv::dvh {
namespace {

namespace cases = qrv::testing::dvh_cases;
using Kind = Metric::Kind;

const volume::Grid& real_lattice() {
    static const volume::Grid grid = [] {
        progress::Progress p;
        auto study =
            loader::load_directory(std::filesystem::path(qrv::testing::real_data_dir()) / "mirp-sts003/CT/image", p);
        if (!study || !study->volume) throw std::runtime_error("the real CT does not load");
        return study->volume->grid();
    }();
    return grid;
}

const rtdose::DoseGrid& real_dose() {
    static const rtdose::DoseGrid dose = [] {
        auto d = rtdose::load(std::filesystem::path(qrv::testing::real_data_dir()) / "pydicom-rt/rtdose.dcm");
        if (!d) throw std::runtime_error("the real dose does not load");
        return *d;
    }();
    return dose;
}

constexpr std::array<double, 5> kPct{100.0, 98.0, 95.0, 50.0, 2.0};
constexpr std::array<double, 3> kCc{0.03, 0.1, 0.5};

// The Dcc volumes asked of a case: none above the part of the structure inside the dose grid.
std::vector<double> cc_of(const cases::Case& c) {
    std::vector<double> out;
    for (double v : kCc) out.push_back(std::min(v, c.voxel_cc * static_cast<double>(c.truth.size())));
    return out;
}

struct Tally {
    std::size_t cases = 0, misses = 0;
    double worst = 0.0;  // the largest error as a share of the case's tolerance
};

// Runs `per_family` cases of every family drawn from `seed`; a table by family when `print`.
void run_families(std::size_t per_family, std::uint64_t seed, bool print) {
    std::mt19937_64 rng(seed);
    qrv::testing::TempDir dir;
    std::vector<cases::Case> all;
    std::vector<std::vector<double>> levels;
    std::vector<service::Reply> replies;
    nlohmann::json request = nlohmann::json::array();
    for (const cases::Family f : cases::kFamilies) {
        for (std::size_t n = 0; n < per_family; ++n) {
            cases::Case c = cases::make(f, rng, real_lattice(), real_dose());
            // Dose levels halfway between two distinct voxel doses of random rank, so that no
            // voxel lies near the level.
            std::vector<double> sorted = c.truth;
            std::sort(sorted.begin(), sorted.end());
            std::vector<double> at;
            for (int t = 0; t < 3 && sorted.size() > 1; ++t) {
                const std::size_t r = std::uniform_int_distribution<std::size_t>(0, sorted.size() - 2)(rng);
                const auto up = std::upper_bound(sorted.begin() + static_cast<std::ptrdiff_t>(r), sorted.end(),
                                                 sorted[r] * (1.0 + 1e-4) + 1e-12);
                if (up != sorted.end()) at.push_back(0.5 * (sorted[r] + *up));
            }
            const std::string file = (dir.path() / fmt::format("case_{}.f64", all.size())).string();
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.truth.data()),
                       static_cast<std::streamsize>(c.truth.size() * sizeof(double)));
            request.push_back(
                {{"file", file}, {"voxel_cc", c.voxel_cc}, {"pct", kPct}, {"cc", cc_of(c)}, {"levels", at}});

            service::Query q;
            q.structures.push_back({workflow::select::Structure::from_roi(c.roi), real_lattice()});
            q.doses = std::span<const rtdose::DoseGrid>(&c.dose, 1);
            q.metrics = {{Kind::Volume, 0}, {Kind::Dmin, 0}, {Kind::Dmean, 0}, {Kind::Dmax, 0}};
            for (double p : kPct) q.metrics.push_back({Kind::DosePct, p});
            // A Dcc of more than the part inside the dose grid has no value (and says so).
            for (double v : cc_of(c)) q.metrics.push_back({Kind::DoseCc, v});
            for (double x : at) q.metrics.push_back({Kind::VolCc, x});
            for (double x : at) q.metrics.push_back({Kind::VolPct, x});
            progress::Progress p;
            replies.push_back(service::answer(q, p));
            levels.push_back(std::move(at));
            all.push_back(std::move(c));
        }
    }
    const std::string list = (dir.path() / "cases.json").string();
    std::ofstream(list) << request.dump();
    const auto run = qrv::testing::run_command(fmt::format(
        "/usr/bin/python3 '{}' '{}'",
        (std::filesystem::path(qrv::testing::source_dir()) / "tests/analysis/dvh_case_metrics.py").string(), list));
    ASSERT_EQ(run.status, 0) << run.output;
    const auto truth = nlohmann::json::parse(run.output);
    ASSERT_EQ(truth.size(), all.size());

    std::map<cases::Family, Tally> table;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const cases::Case& c = all[i];
        const service::Reply& r = replies[i];
        Tally& t = table[c.family];
        ++t.cases;
        ASSERT_FALSE(r.refused) << c.what << ": " << r.refused->reason;
        ASSERT_EQ(r.computed.size(), 1u) << c.what;
        const service::Computed& got = r.computed[0];
        const auto& want = truth[i];
        std::vector<std::pair<std::string, double>> expected{
            {"Dmin", want["min"]}, {"Dmean", want["mean"]}, {"Dmax", want["max"]}};
        for (std::size_t k = 0; k < kPct.size(); ++k) expected.emplace_back("D%", want["dpct"][k]);
        for (std::size_t k = 0; k < kCc.size(); ++k) expected.emplace_back("Dcc", want["dcc"][k]);
        for (std::size_t k = 0; k < levels[i].size(); ++k) expected.emplace_back("Vcc", want["vcc"][k]);
        for (std::size_t k = 0; k < levels[i].size(); ++k) expected.emplace_back("V%", want["vpct"][k]);
        bool miss = false;
        const double volume = static_cast<double>(c.truth.size() + c.outside) * c.voxel_cc;
        const double outside = static_cast<double>(c.outside) * c.voxel_cc;
        if (std::abs(got.values[0] - volume) > 1e-9 * volume ||
            std::abs(got.dvh.outside_cc - outside) > 1e-9 * volume) {
            miss = true;
            ADD_FAILURE() << c.what << ": volume " << got.values[0] << " (" << volume << "), outside "
                          << got.dvh.outside_cc << " (" << outside << ")";
        }
        // The part beyond the image's slices is named with its volume, and only then.
        std::string notes;
        for (const std::string& n : got.notes) notes += n + "\n";
        const std::string beyond =
            fmt::format("'BOX': {} cm³ of its ",
                        text::plain(std::round(static_cast<double>(c.beyond_slices) * c.voxel_cc * 1000.0) / 1000.0));
        if ((notes.find(" lie beyond the image's first or last slice") != std::string::npos) != (c.beyond_slices > 0) ||
            (c.beyond_slices > 0 && notes.find(beyond) == std::string::npos)) {
            miss = true;
            ADD_FAILURE() << c.what << ": " << c.beyond_slices << " voxel(s) beyond the slices, notes: " << notes;
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const double value = got.values[k + 1], truth_value = expected[k].second;
            const bool is_volume = expected[k].first[0] == 'V';
            const double tol = is_volume ? 0.005 * std::abs(truth_value) + 1e-9
                                         : std::max(0.005 * std::abs(truth_value), 0.01 * c.scale);
            const double err = std::abs(value - truth_value);
            t.worst = std::max(t.worst, err / tol);
            if (!(err <= tol)) {
                miss = true;
                ADD_FAILURE() << c.what << ": " << got.dvh.name << " " << expected[k].first << " " << value
                              << ", numpy " << truth_value;
            }
        }
        if (miss) ++t.misses;
    }
    if (print) {
        std::printf("%-20s %6s %7s %22s\n", "family", "cases", "misses", "worst error / tolerance");
        for (const auto& [f, t] : table)
            std::printf("%-20s %6zu %7zu %22.3f\n", std::string(cases::family_name(f)).c_str(), t.cases, t.misses,
                        t.worst);
    }
}

TEST(DvhCases, AFewOfEachFamilyEqualNumpy) { run_families(4, 20270102, false); }

TEST(DvhCasesSlow, ManyOfEachFamilyEqualNumpy) { run_families(48, 77, true); }

// A structure holding a real dose's impossible values (rebuilt as tests/support/dose_values.hpp
// makes them) is told so, with their kind and the dose's shown maximum; one on a good dose is not.
TEST(DvhCases, AStructureHoldingImpossibleValuesIsTold) {
    std::mt19937_64 rng(11);
    qrv::testing::TempDir dir;
    namespace values = qrv::testing::dose_values;
    const struct {
        values::Family family;
        const char* kind;  // nullptr: no note
    } rows[] = {{values::Family::Good, nullptr},
                {values::Family::AtTheLargest, "saturated"},
                {values::Family::AtTheSignedLargest, "saturated"},
                {values::Family::FarBeyond, "isolated"}};
    for (const auto& row : rows) {
        const auto path = dir.path() / fmt::format("d{}.dcm", static_cast<int>(row.family));
        const values::Case c = values::make(
            row.family, rng, std::filesystem::path(qrv::testing::real_data_dir()) / "pydicom-rt/rtdose.dcm", path);
        ASSERT_FALSE(c.what.empty());
        auto dose = rtdose::load(path);
        ASSERT_TRUE(dose) << dose.error().chain();
        // A box over the whole grid, one rectangle on each frame, drawn on the dose's own lattice.
        const auto lattice = dose_lattice(*dose);
        ASSERT_TRUE(lattice) << lattice.error().chain();
        rtstruct::Roi roi;
        roi.name = "ALL";
        for (std::size_t k = 0; k < dose->frames; ++k) {
            const double x0 = -0.5, x1 = static_cast<double>(dose->cols) - 0.5, y0 = -0.5,
                         y1 = static_cast<double>(dose->rows) - 0.5, z = static_cast<double>(k);
            rtstruct::Contour ct;
            ct.points = {lattice->position(x0, y0, z), lattice->position(x1, y0, z), lattice->position(x1, y1, z),
                         lattice->position(x0, y1, z)};
            roi.contours.push_back(std::move(ct));
        }
        service::Query q;
        q.structures.push_back({workflow::select::Structure::from_roi(roi), std::nullopt});
        q.doses = std::span<const rtdose::DoseGrid>(&*dose, 1);
        q.metrics = {{Kind::Dmax, 0}, {Kind::DosePct, 50}};
        progress::Progress p;
        const service::Reply r = service::answer(q, p);
        ASSERT_FALSE(r.refused) << c.what << ": " << r.refused->reason;
        ASSERT_EQ(r.computed.size(), 1u);
        std::string notes;
        for (const auto& n : r.computed[0].notes) notes += n + "\n";
        const std::string told = fmt::format("'ALL' holds voxels of the dose's {} {} one(s)", c.planted,
                                             row.kind != nullptr ? row.kind : "");
        EXPECT_EQ(notes.find(told) != std::string::npos, row.kind != nullptr) << c.what << ": " << notes;
        // The median is the real dose's: a few voxels move it by no more than the voxels near it.
        EXPECT_LE(r.computed[0].values[1], c.rest_max) << c.what;
    }
}

}  // namespace
}  // namespace qrv::dvh
