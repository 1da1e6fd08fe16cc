// The registration request on families of cases drawn from a seed over real images, each scored
// against the mapping it was built through: the generator's truth holds (the moving image shows at
// truth(q) what the construction put there), a few drawn cases through the request are never
// sound when far from the truth, and many of every family print a table of verdicts against the
// distance from the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/reg_service.hpp"
#include "registration/register.hpp"
#include "support/case_lanes.hpp"
#include "support/reg_families.hpp"
#include "support/reg_peer.hpp"

namespace qrv {
namespace {

using geometry::Vec3;
using reg_service::Verdict;
using testing::reg_families::Case;
using testing::reg_families::draw;
using testing::reg_families::Family;
using testing::reg_families::family_name;
using testing::reg_families::kFamilies;
using testing::reg_families::sources;

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// How far the moving image is, at the truth and 4 mm beside it, from what the construction put
// there: the median of |moving(p) − shown(q)| over the fixed image's body points (every fourth
// voxel in-plane, every second slice) where all are defined.
struct Agreement {
    double at_truth = 0.0, beside = 0.0, moved_mm = 0.0;
    std::size_t points = 0;
};
Agreement agreement(const Case& c) {
    std::vector<double> truth, beside;
    const Vec3 aside = Vec3{1, 1, 1} * (4.0 / std::sqrt(3.0));
    double moved = 0.0;
    const auto g = c.fixed->grid();
    for (std::size_t k = 0; k < g.dims[2]; k += 2)
        for (std::size_t j = 0; j < g.dims[1]; j += 4)
            for (std::size_t i = 0; i < g.dims[0]; i += 4) {
                const Vec3 q = g.position(double(i), double(j), double(k));
                const auto body = c.body_ct ? c.body_ct->sample_patient(q) : c.fixed->sample_patient(q);
                if (!body || *body < -500.0f) continue;
                const auto want = c.shown(q);
                const auto at_truth = c.moving->sample_patient(c.truth(q));
                const auto at_beside = c.moving->sample_patient(c.truth(q) + aside);
                if (!want || !at_truth || !at_beside) continue;
                truth.push_back(std::abs(*at_truth - *want));
                beside.push_back(std::abs(*at_beside - *want));
                moved += (c.truth(q) - q).length();
            }
    Agreement a;
    a.points = truth.size();
    a.at_truth = median(truth);
    a.beside = median(beside);
    a.moved_mm = a.points ? moved / double(a.points) : 0.0;
    return a;
}

// The truth of every family is its construction: at the truth the moving image shows what the
// construction put there, to well within what it shows 4 mm beside it (double interpolation keeps it from nought) (and
// the noise it was given), and every draw moves the anatomy.
TEST(RegFamilies, EachDrawnCaseShowsItsTruth) {
    ASSERT_TRUE(sources().complete()) << "the real thorax CT and the sarcoma CT, MR and PET with their contours";
    for (const Family f : kFamilies)
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            const Case c = draw(f, seed);
            const Agreement a = agreement(c);
            const std::string line = fmt::format(
                "{}: {} points, median |difference| {:.1f} at the truth, {:.1f} 4 mm beside it, moved {:.1f} mm",
                c.name, a.points, a.at_truth, a.beside, a.moved_mm);
            std::printf("%s\n", line.c_str());
            ASSERT_GT(a.points, 200u) << line;
            EXPECT_LT(a.at_truth, 0.7 * a.beside + 0.8 * c.noise) << line;
            EXPECT_GT(a.moved_mm, 1.0) << line;
            EXPECT_EQ(draw(f, seed).name, c.name) << "the same seed draws the same case";
        }
}

// One drawn case through the request as a front end fills it (the two images with their
// modalities, the method and the metric, every other setting the request's own), scored.
struct Row {
    std::string name;
    Family family = Family::Rigid;
    double start = 0.0, end = 0.0, seconds = 0.0;
    Verdict verdict = Verdict::Sound;
    std::vector<std::string> warnings, notes;
    std::optional<double> unexplained;
    bool alternative = false, same_frame = false;
    bool kept_own = true;  // a sound result is its own run's, unchanged
    std::string landing;  // each landing's figures
};
Row run(const Case& c) {
    reg_service::Request request;
    request.fixed = {c.fixed, c.fixed_modality, {}};
    request.moving = {c.moving, c.moving_modality, {}};
    request.method = c.method;
    request.metric = c.metric;
    if (c.fixed_structure && c.moving_structure) request.landing = {{*c.fixed_structure, *c.moving_structure}};
    progress::Progress progress;
    const auto began = std::chrono::steady_clock::now();
    auto a = reg_service::answer(request, progress);
    Row row;
    row.name = c.name;
    row.family = c.family;
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    row.start = testing::reg_families::score(c, [](const Vec3& q) { return q; }).error();
    if (!a) {
        row.end = row.start;
        row.verdict = Verdict::Failed;
        row.warnings = {"error: " + a.error().root()};
        return row;
    }
    row.end = testing::reg_families::score(c, [&](const Vec3& q) { return a->result.transform->map(q); }).error();
    row.verdict = a->verdict;
    row.warnings = a->warnings;
    row.notes = a->notes;
    row.unexplained = a->result.unexplained;
    // A sound result that no other start replaced is the very result of its own run.
    const bool replaced = std::any_of(a->notes.begin(), a->notes.end(), [](const std::string& n) {
        return n.find(" was tried, and ") != std::string::npos;
    });
    if (a->verdict == Verdict::Sound && !replaced) {
        const auto own =
            registration::register_images(*c.fixed, *c.moving, reg_service::params_of(request)->params, progress);
        row.kept_own = own && own->transform->rigid.params == a->result.transform->rigid.params &&
                       own->final_metric == a->result.final_metric;
    }
    row.alternative = a->alternative != nullptr;
    row.same_frame = c.fixed->frame_of_reference_uid == c.moving->frame_of_reference_uid;
    for (const auto& l : a->landings)
        row.landing += fmt::format(" {}: {:.1f} mm, Dice {:.2f}", l.fixed_name, l.centroid_mm, l.dice);
    return row;
}

// The rows of the drawn cases, in their order: eight cases at once on the pool (each run uses the
// pool inside as well), at most eight cases' images held at a time. The engines' results do not
// depend on the threads, so the rows are those of one case after another; only their seconds, each
// case's own wall time, grow with the cases that share the machine with it.
std::vector<Row> rows_of(const std::vector<std::pair<Family, std::uint64_t>>& drawn) {
    std::vector<Row> rows(drawn.size());
    testing::run_cases_in_lanes(drawn.size(), 8, [&](std::size_t i) {
        const auto& [family, seed] = drawn[i];
        rows[i] = run(draw(family, seed));
    });
    return rows;
}

// The rows by family and band of distance from the truth (<= 1 mm, 1-2 mm, > 2 mm) against the
// verdict, each row with its warnings; the misses (> 2 mm and sound) and the false alarms (<= 1 mm
// and not sound) counted.
struct Table {
    std::string text;
    std::size_t misses = 0, false_alarms = 0, good = 0, results = 0;
    std::map<Family, std::size_t> misses_by;  // the misses of each family
    std::size_t offers_across_frames = 0;  // the scanner's alignment offered for two frames
    std::size_t changed_sound = 0;         // sound results whose transform is not their own run's
};
Table table_of(const std::vector<Row>& rows) {
    Table t;
    std::map<std::string, std::array<std::array<std::size_t, 3>, 3>> by;  // family -> band -> verdict
    std::map<std::string, double> worst_sound;
    for (const Row& r : rows) {
        const int band = r.end > 2.0 ? 2 : r.end > 1.0 ? 1 : 0;
        const int v = r.verdict == Verdict::Sound ? 0 : r.verdict == Verdict::Held ? 1 : 2;
        ++by[family_name(r.family)][band][v];
        if (v == 0) worst_sound[family_name(r.family)] = std::max(worst_sound[family_name(r.family)], r.end);
        t.misses += band == 2 && v == 0;
        t.misses_by[r.family] += band == 2 && v == 0;
        t.offers_across_frames += r.alternative && !r.same_frame;
        t.changed_sound += !r.kept_own;
        t.false_alarms += band == 0 && v != 0;
        t.good += band == 0;
        ++t.results;
        t.text += fmt::format("  {:<100} {:7.2f} -> {:7.2f} mm  {:<6} {:5.1f} s  unexplained {}{}\n", r.name, r.start,
                              r.end, reg_service::verdict_word(r.verdict), r.seconds,
                              r.unexplained ? fmt::format("{:.2f}", *r.unexplained) : std::string("-"), r.landing);
        for (const auto& n : r.notes) t.text += "      note: " + n + "\n";
        for (const auto& w : r.warnings) t.text += "      " + w + "\n";
    }
    t.text +=
        "  family        <=1 mm sound/held/failed   1-2 mm sound/held/failed   >2 mm sound/held/failed   worst "
        "sound\n";
    for (const auto& [family, bands] : by)
        t.text += fmt::format("  {:<12} {:>10}/{}/{} {:>18}/{}/{} {:>18}/{}/{} {:>14.2f} mm\n", family, bands[0][0],
                              bands[0][1], bands[0][2], bands[1][0], bands[1][1], bands[1][2], bands[2][0], bands[2][1],
                              bands[2][2], worst_sound[family]);
    t.text += fmt::format("  {} results: misses (> 2 mm, sound) {}, false alarms (<= 1 mm, not sound) {} of {}\n",
                          t.results, t.misses, t.false_alarms, t.good);
    return t;
}

// A few drawn cases of the families the checks meet most (a rigid move, a cross-frame pair, a
// mirrored copy, another look) and a deformation that only the B-spline stage's accuracy keeps
// within 2 mm, through the request: none far from its truth is sound.
TEST(RegFamilies, FewDrawnCasesAreNeverSoundFarFromTheTruth) {
    ASSERT_TRUE(sources().complete());
    std::vector<std::pair<Family, std::uint64_t>> drawn;
    for (const Family f : {Family::Rigid, Family::CrossFrame, Family::Mirrored, Family::Remapped})
        drawn.emplace_back(f, 11);
    // A smooth 16 mm bump at the thorax's front, 11 mm from the scan's lower edge, under mean
    // squares: the B-spline stage whose lattice stepped by the length of the whole vector ended
    // it 3.65 mm off, sound.
    drawn.emplace_back(Family::Deformed, 100);
    const Table t = table_of(rows_of(drawn));
    std::printf("%s", t.text.c_str());
    EXPECT_EQ(t.misses, 0u) << t.text;
    EXPECT_EQ(t.offers_across_frames, 0u) << t.text;
    EXPECT_EQ(t.changed_sound, 0u) << t.text;
}

// A deformation is drawn about a point of the body: the body outline the draws and the scoring
// take leaves the couch's tissue out and takes the lungs in, and every drawn bump is centred inside
// it (one centred on the couch under the thorax moved air and the board, which no image pins).
TEST(RegFamilies, DeformationsAreCentredInsideTheBody) {
    ASSERT_TRUE(sources().complete());
    const volume::Volume& v = *sources().thorax.image;
    const std::vector<std::uint8_t>& body = *sources().thorax.body;
    std::size_t tissue_out = 0, air_in = 0;
    for (std::size_t at = 0; at < v.voxels.size(); ++at) {
        tissue_out += body[at] == 0 && v.voxels[at] >= -500.0f;
        air_in += body[at] != 0 && v.voxels[at] < -500.0f;
    }
    EXPECT_GT(tissue_out, 1000u) << "the couch under the thorax is not left out";
    EXPECT_GT(air_in, 10000u) << "the lungs are not taken in";
    for (std::uint64_t seed = 100; seed < 115; ++seed) {
        const Case c = draw(Family::Deformed, seed);
        ASSERT_TRUE(c.fixed_body);
        const auto u = c.fixed->grid().index_of(c.sim.bump_centre_mm);
        std::array<std::size_t, 3> at{};
        for (int a = 0; a < 3; ++a) at[a] = static_cast<std::size_t>(std::lround(u[a]));
        EXPECT_NE((*c.fixed_body)[(at[2] * c.fixed->dims[1] + at[1]) * c.fixed->dims[0] + at[0]], 0) << c.name;
    }
}

// A left-right mirrored copy fails on the fixed image's own mirror, which it matches better than
// the image as it is (two thorax copies under mutual information that every start and every other
// check passed); anatomy that matches does not, the closest of the drawn pairs (an MR-like remap,
// whose mirror leaves 25 % unexplained against 3 % at the result) included. A result that fails
// already is not run again on the mirror.
TEST(RegFamilies, AMirroredCopyFailsOnTheFixedImagesMirror) {
    ASSERT_TRUE(sources().complete());
    struct Drawn {
        Family family;
        std::uint64_t seed;
        bool mirrored;
    };
    const std::vector<Drawn> cases{Drawn{Family::Mirrored, 106, true}, Drawn{Family::Mirrored, 110, true},
                                   Drawn{Family::Rigid, 100, false}, Drawn{Family::Remapped, 104, false}};
    std::vector<std::pair<Family, std::uint64_t>> drawn;
    drawn.reserve(cases.size());
    for (const Drawn& d : cases) drawn.emplace_back(d.family, d.seed);
    const std::vector<Row> rows = rows_of(drawn);
    for (std::size_t at = 0; at < cases.size(); ++at) {
        const Drawn& d = cases[at];
        const Row& r = rows[at];
        const bool named = std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
            return w.starts_with("the moving image matches the fixed image mirrored left to right");
        });
        EXPECT_EQ(named, d.mirrored) << r.name << ": " << fmt::format("{}", fmt::join(r.warnings, "; "));
        EXPECT_EQ(r.verdict != Verdict::Sound, d.mirrored) << r.name;
        EXPECT_TRUE(r.kept_own) << r.name;
    }
}

// Every family, many draws each: every result more than 2 mm from its truth is not sound, and at
// most 1 in 20 of those within 1 mm is warned. (The last two misses were deformed draws: a bump at
// the thorax's side under mutual information, 3.6 mm off under the lattice's full bending weight,
// and one whose centre the draw put on the couch, where it moved air and the board.)
TEST(RegFamiliesSlow, ConfusionTableByFamily) {
    ASSERT_TRUE(sources().complete());
    std::vector<std::pair<Family, std::uint64_t>> drawn;
    const std::vector<std::pair<Family, std::uint64_t>> counts{
        {Family::Rigid, 40},    {Family::Mirrored, 25}, {Family::CrossFrame, 40}, {Family::Cropped, 30},
        {Family::Remapped, 30}, {Family::Deformed, 15}, {Family::Noisy, 25}};
    for (const auto& [family, n] : counts)
        for (std::uint64_t seed = 100; seed < 100 + n; ++seed) drawn.emplace_back(family, seed);
    const Table t = table_of(rows_of(drawn));
    std::printf("%s", t.text.c_str());
    EXPECT_GE(t.results, 200u);
    for (const auto& [family, n] : t.misses_by) EXPECT_EQ(n, 0u) << family_name(family) << "\n" << t.text;
    EXPECT_LE(20 * t.false_alarms, t.good) << t.text;
    EXPECT_EQ(t.offers_across_frames, 0u) << t.text;
    EXPECT_EQ(t.changed_sound, 0u) << t.text;
}

// The deformed family's draws of the table, each beside elastix on the same pair (its Euler and
// B-spline stages as they come, the front ends' levels, samples and final 32 mm grid, the
// iterations our last lattice level runs under mutual information), both scored against the
// construction: none ends more than 2 mm off where elastix does not, and ours summed over the
// draws stays within 1.5 times elastix's (1.2 times at the last count). Before the lattice's steps
// under mean squares were taken per control point, two thorax draws ended 3.65 and 2.26 mm off
// (elastix 0.71 and 0.95); before its bending weight under mutual information was a fifth of the
// dense engine's, a bump at the thorax's side ended 3.6 mm off (elastix 1.1). Without elastix on
// the PATH the test is reported as skipped, never as passed.
TEST(RegFamiliesPeerSlow, DeformedBesideElastix) {
    ASSERT_TRUE(sources().complete());
    if (!testing::reg_peer::elastix_on_path()) GTEST_SKIP() << "elastix is absent: no draw was set beside it";
    const auto defaults =
        registration::front_end_defaults(registration::RegMethod::ElastixBSpline, registration::Metric::MeanSquares);
    // Each draw's result beside the peer's, four draws at a time (elastix runs its own threads).
    struct Pair {
        Row ours;
        std::optional<double> peer;
        std::string why;  // why the peer gave no field
    };
    constexpr std::uint64_t kFirst = 100, kDraws = 15;
    std::vector<Pair> pairs(kDraws);
    testing::run_cases_in_lanes(kDraws, 4, [&](std::size_t i) {
        const std::uint64_t seed = kFirst + i;
        const Case c = draw(Family::Deformed, seed);
        Pair& out = pairs[i];
        out.ours = run(c);
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("qrv-deformed-{}-{}", seed, ::getpid());
        std::filesystem::create_directories(dir);
        testing::reg_peer::write_mhd(dir, "fixed", *c.fixed);
        testing::reg_peer::write_mhd(dir, "moving", *c.moving);
        const auto field = testing::reg_peer::elastix_bspline_field(
            dir, *c.fixed, c.metric == registration::Metric::MutualInformation, defaults.levels,
            2 * defaults.iterations, defaults.samples, defaults.grid_spacing_mm, out.why);
        std::filesystem::remove_all(dir);
        if (field)
            out.peer = testing::reg_families::score(c, [&](const Vec3& q) {
                           return testing::reg_peer::field_mapped(*c.fixed, *field, q);
                       }).error();
    });
    std::string text;
    std::size_t only_ours = 0, both = 0;
    double ours_sum = 0.0, peer_sum = 0.0;
    for (const Pair& p : pairs) {
        const Row& r = p.ours;
        ASSERT_TRUE(p.peer) << r.name << ": " << p.why;
        only_ours += r.end > 2.0 && *p.peer <= 2.0;
        both += r.end > 2.0 && *p.peer > 2.0;
        ours_sum += r.end;
        peer_sum += *p.peer;
        text += fmt::format("  {:<100} {:7.2f} -> ours {:6.2f} mm {:<6}, elastix {:6.2f} mm\n", r.name, r.start, r.end,
                            reg_service::verdict_word(r.verdict), *p.peer);
    }
    const auto n = static_cast<double>(kDraws);
    text += fmt::format(
        "  {} draws: ours more than 2 mm off where elastix is not {}, both {}; mean ours {:.2f} mm, "
        "elastix {:.2f} mm\n",
        kDraws, only_ours, both, ours_sum / n, peer_sum / n);
    std::printf("%s", text.c_str());
    EXPECT_EQ(only_ours, 0u) << text;
    EXPECT_LE(ours_sum, 1.5 * peer_sum) << text;
}

}  // namespace
}  // namespace qrv
