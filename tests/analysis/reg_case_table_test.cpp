// The registration request on known mappings of real images: every case of known truth the
// registration tests meet, each run through the one request the front ends fill (its defaults, its
// start, its retry from the centres of gravity, its checks and their advice) and scored against
// its truth. Each check's catches and false alarms are printed, and every advice that offers a
// result is followed and scored too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/reg_service.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "support/case_lanes.hpp"
#include "support/reg_real_cases.hpp"
#include "support/reg_truth.hpp"

namespace qrv {
namespace {

using geometry::Vec3;
using registration::Metric;
using registration::RegMethod;
using simulate::SimMapping;
using simulate::SimParams;
using testing::reg_cases::bump;
using testing::reg_cases::cropped;
using testing::reg_cases::kTurn10;
using testing::reg_cases::kTurn15;
using testing::reg_cases::moved;
using testing::reg_cases::rigid;
using testing::reg_cases::Scored;
using testing::reg_cases::scored;
using testing::reg_cases::sts;
using testing::reg_cases::thorax;

// Every case of known truth the registration tests meet, run once through the request and scored: real CT with known
// motions (rigid to 30°/25 mm, crops of either image, smooth deformations to 15 mm in the lung with either engine and
// either metric, an MR-like remap, thick slices, a slab of the thorax onto a longer slab of a moved copy), real CT,
// PET and MR of one patient on one frame (truth: the identity) and the analytic phantom, each scored by `scored`. The
// table prints, for each check, how many results of each band it fires on. The result's failed mark is held to its
// distance from the truth: every result more than 2 mm mean from it is failed, at most 1 in 20 of those within 1 mm is,
// and none ends more than half a millimetre farther from the truth than it started without failing. An alternative the
// answer offers (the scanner's alignment) is scored as well and must lie nearer the truth than the result it replaces.
TEST(RealCtSlow, CaseTableSeparatesGoodResultsFromBad) {
    const volume::Volume& ct = thorax();
    ASSERT_GT(ct.voxels.size(), 0u) << "the real thorax CT could not be read";
    const volume::Volume sts_ct = sts("CT"), sts_pet = sts("PET"), sts_mr = sts("MR_T1");
    ASSERT_GT(sts_ct.voxels.size() * sts_pet.voxels.size() * sts_mr.voxels.size(), 0u) << "the soft-tissue set";
    struct Row {
        std::string name;
        double start = 0.0, end = 0.0;
        Scored end_parts;
        bool failed = false;
        std::vector<std::string> warnings;
        std::string metric;  // the metric's start and end, the effort and the time
        std::vector<std::string> notes;
        double overlap_start = 0.0, overlap_end = 0.0;  // the share of fixed samples inside
        std::optional<double> alternative;  // the offered alternative's distance from the truth
    };
    // The cases, each of which makes its images and fills its own row when it runs: they run a few
    // at a time once all are listed, so that only the images of the cases running are held.
    std::vector<std::function<void(std::optional<Row>&)>> cases;
    // One run through the request as a front end fills it: the two images with their modalities,
    // the method and the metric, every other setting the request's own.
    const auto score = [](std::optional<Row>& slot, const std::string& name, const volume::Volume& fixed,
                          const volume::Volume& moving, const SimMapping& truth, const SimParams& sim, RegMethod method,
                          Metric metric, const char* fixed_modality = "", const char* moving_modality = "") {
        reg_service::Request request;
        request.fixed = {std::make_shared<const volume::Volume>(fixed), fixed_modality, {}};
        request.moving = {std::make_shared<const volume::Volume>(moving), moving_modality, {}};
        request.method = method;
        request.metric = metric;
        progress::Progress progress;
        auto a = reg_service::answer(request, progress);
        ASSERT_TRUE(a) << name << ": " << a.error().chain();
        const auto& r = a->result;
        Row row;
        row.name = name;
        row.start = scored(fixed, moving, truth, sim, [](const Vec3& q) { return q; }).error();
        row.end_parts = scored(fixed, moving, truth, sim, [&](const Vec3& q) { return r.transform->map(q); });
        row.end = row.end_parts.error();
        row.failed = a->held();
        row.metric = r.metric_line();
        if (r.unexplained) row.metric += fmt::format(", unexplained {:.2f}", *r.unexplained);
        row.notes = a->notes;
        row.overlap_start = r.overlap_start;
        row.overlap_end = r.overlap_end;
        row.warnings = a->warnings;
        if (a->alternative)
            row.alternative =
                scored(fixed, moving, truth, sim, [&](const Vec3& q) { return a->alternative->map(q); }).error();
        slot = std::move(row);
    };
    const auto known = [&](const std::string& name, RegMethod method, Metric metric, const SimParams& sim, bool remap,
                           bool crop_fixed, bool crop_moving, bool thick, double noise_hu = 0.0) {
        SimParams placed = sim;
        if (sim.bump_active())
            placed.bump_centre_mm =
                ct.grid().position(static_cast<double>(ct.dims[0]) * 0.35, static_cast<double>(ct.dims[1]) * 0.45,
                                   static_cast<double>(ct.dims[2]) * 0.5);
        cases.push_back([=, &ct](std::optional<Row>& slot) {
            const SimMapping truth(placed, simulate::lattice_centre(ct));
            volume::Volume moving = moved(ct, truth, remap, thick, noise_hu);
            if (crop_moving) moving = cropped(moving);
            score(slot, name, crop_fixed ? cropped(ct) : ct, moving, truth, placed, method, metric);
        });
    };
    const auto R = RegMethod::ElastixRigid, B = RegMethod::ElastixBSpline, D = RegMethod::PlastimatchBSpline;
    const auto MS = Metric::MeanSquares, MI = Metric::MutualInformation;
    known("rigid MSD 10 deg 15 mm", R, MS, kTurn10, false, false, false, false);
    known("rigid MI 10 deg 15 mm", R, MI, kTurn10, false, false, false, false);
    known("rigid MSD 15 deg 20 mm", R, MS, kTurn15, false, false, false, false);
    known("rigid MSD 25 mm along x", R, MS, rigid({25, 0, 0}, {0, 0, 0}), false, false, false, false);
    known("rigid MSD 20 deg about z", R, MS, rigid({0, 0, 0}, {0, 0, 20}), false, false, false, false);
    known("rigid MSD 30 deg 25 mm", R, MS, rigid({15, -20, 0}, {0, 0, 30}), false, false, false, false);
    known("rigid MI MR-like 6 deg 8 mm", R, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("rigid MSD asked, MR-like 6 deg 8 mm", R, MS, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("rigid MSD fixed crop 10 deg 15 mm", R, MS, kTurn10, false, true, false, false);
    known("rigid MSD moving crop 6 deg 8 mm", R, MS, rigid({6, -4, 3}, {2, 2, 2.5}), false, false, true, false);
    known("B-spline MSD 8 mm bump", B, MS, bump({0, 8, 0}, 30), false, false, false, false);
    known("B-spline MI MR-like 8 mm bump", B, MI, bump({0, 8, 0}, 30), true, false, false, false);
    known("B-spline MSD 15 mm bump", B, MS, bump({0, 15, 0}, 40), false, false, false, false);
    known("B-spline MI MR-like 15 mm bump", B, MI, bump({0, 15, 0}, 40), true, false, false, false);
    known("B-spline MI MR-like 6 deg 8 mm", B, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("B-spline MSD thick moving slices", B, MS, rigid({3, -2, 4}, {0, 0, 2}), false, false, false, true);
    known("dense MSD 8 mm bump", D, MS, bump({0, 8, 0}, 30), false, false, false, false);
    known("dense MI MR-like 8 mm bump", D, MI, bump({0, 8, 0}, 30), true, false, false, false);
    known("dense MSD 15 mm bump", D, MS, bump({0, 15, 0}, 40), false, false, false, false);
    known("dense MI MR-like 15 mm bump", D, MI, bump({0, 15, 0}, 40), true, false, false, false);
    known("dense MI MR-like 6 deg 8 mm", D, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    // Large shifts: along z the true mapping carries a part of the fixed samples past the moving
    // image's cut end slices; with 150 HU of noise on the moving image.
    for (const auto& [what, shift] :
         {std::pair{"40 mm along z", Vec3{0, 0, 40}}, std::pair{"40 mm along x", Vec3{40, 0, 0}}})
        for (const auto& [engine, method] : {std::pair{"rigid", R}, std::pair{"B-spline", B}, std::pair{"dense", D}}) {
            known(fmt::format("{} MSD {}", engine, what), method, MS, rigid(shift, {}), false, false, false, false);
            known(fmt::format("{} MSD {}, 150 HU noise", engine, what), method, MS, rigid(shift, {}), false, false,
                  false, false, 150.0);
        }
    // Soft tissue moved 20 mm across kinds (CT onto an MR-like copy), and a cropped fixed field
    // under mean squares with a deformable engine.
    known("B-spline MI MR-like 20 mm bump", B, MI, bump({0, 20, 0}, 45), true, false, false, false);
    known("dense MI MR-like 20 mm bump", D, MI, bump({0, 20, 0}, 45), true, false, false, false);
    known("B-spline MSD fixed crop 15 deg 20 mm", B, MS, kTurn15, false, true, false, false);
    known("dense MSD fixed crop 15 deg 20 mm", D, MS, kTurn15, false, true, false, false);
    // Both fields cropped: the true mapping carries a part of the fixed samples out past the moving
    // image's cut slices.
    known("rigid MSD 40 mm along z, both fields cropped", R, MS, rigid({0, 0, 40}, {}), false, true, true, false);
    known("dense MSD 40 mm along z, both fields cropped", D, MS, rigid({0, 0, 40}, {}), false, true, true, false);
    // Soft tissue moved 15 and 20 mm across kinds away from the lung: in the mediastinum and in
    // the chest wall at the back, scored where the truth moves points.
    for (const auto& [where, at] :
         {std::pair{"mediastinum", Vec3{0.5, 0.55, 0.5}}, std::pair{"back wall", Vec3{0.5, 0.7, 0.4}}})
        for (const auto& [height, sigma] : {std::pair{15.0, 40.0}, std::pair{20.0, 45.0}})
            for (const auto& [engine, method] : {std::pair{"B-spline", B}, std::pair{"dense", D}}) {
                SimParams sim = bump({0, height, 0}, sigma);
                sim.bump_centre_mm =
                    ct.grid().position(static_cast<double>(ct.dims[0]) * at.x, static_cast<double>(ct.dims[1]) * at.y,
                                       static_cast<double>(ct.dims[2]) * at.z);
                cases.push_back([&ct, score, sim, method,
                                 name = fmt::format("{} MI MR-like {:.0f} mm bump, {}", engine, height, where)](
                                    std::optional<Row>& slot) {
                    const SimMapping truth(sim, simulate::lattice_centre(ct));
                    score(slot, name, ct, moved(ct, truth, true), truth, sim, method, MI);
                });
            }
    // A fixed field that ends short of the anatomy along z (a quarter of the thorax's slices), and
    // a moving image taken on the fixed field's own box of the patient moved 60 mm along z: the
    // true mapping itself carries 60 % of the fixed samples past the moving image's cut ends, and
    // is sound as it is, with no retry from another start.
    const volume::Volume short_field = testing::reg_cases::slab(ct, 0.35, 0.6);
    std::vector<std::string> own_box;
    for (const auto& [engine, method] : {std::pair{"rigid", R}, std::pair{"B-spline", B}, std::pair{"dense", D}}) {
        own_box.push_back(fmt::format("{} MSD 60 mm along z on the fixed field's own box", engine));
        cases.push_back([&ct, &short_field, score, method, name = own_box.back()](std::optional<Row>& slot) {
            const SimParams sim = rigid({0, 0, 60}, {});
            const SimMapping truth(sim, simulate::lattice_centre(ct));
            score(slot, name, short_field, testing::reg_cases::on_box_of(moved(ct, truth, false), short_field), truth,
                  sim, method, MS);
        });
    }
    // A fixed field of the upper half of the thorax against a moving image of the lower 60 or 70 %
    // of a moved copy: both fields cut the anatomy along z, and their centres of gravity lie about
    // 170 mm apart along it where the anatomy moves along it by 40 mm at most. The true mapping
    // keeps 7-43 % of the fixed samples inside; a start from the centres slides the fixed field
    // wholly inside the moving one and lays the upper thorax over the lower.
    const volume::Volume upper_half = testing::reg_cases::slab(ct, 0.5, 1.0);
    for (const double share : {0.6, 0.7})
        for (const auto& [what, shift] :
             {std::pair{"40 mm along x", Vec3{40, 0, 0}}, std::pair{"50 mm along x", Vec3{50, 0, 0}},
              std::pair{"40 mm along y", Vec3{0, 40, 0}}, std::pair{"40 mm along z", Vec3{0, 0, 40}},
              std::pair{"40 mm back along z", Vec3{0, 0, -40}}})
            for (const auto& [engine, method] :
                 {std::pair{"rigid", R}, std::pair{"B-spline", B}, std::pair{"dense", D}}) {
                if (method != R && (share != 0.7 || shift.x != 40.0)) continue;
                cases.push_back([&ct, &upper_half, score, share, method, sim = rigid(shift, {}),
                                 name = fmt::format("{} MSD upper half onto lower {:.0f} %, {}", engine, 100.0 * share,
                                                    what)](std::optional<Row>& slot) {
                    const SimMapping truth(sim, simulate::lattice_centre(ct));
                    score(slot, name, upper_half, testing::reg_cases::slab(moved(ct, truth, false), 0.0, share), truth,
                          sim, method, MS);
                });
            }
    // One frame of reference: the scanner's alignment is the truth.
    const SimMapping none(SimParams{}, simulate::lattice_centre(sts_ct));
    for (const auto& [name, fixed, moving, fixed_kind, moving_kind] :
         {std::tuple{"CT onto PET, one frame", &sts_ct, &sts_pet, "CT", "PT"},
          std::tuple{"CT onto MR, one frame", &sts_ct, &sts_mr, "CT", "MR"},
          std::tuple{"MR onto PET, one frame", &sts_mr, &sts_pet, "MR", "PT"}})
        for (const Metric metric : {MS, MI})
            cases.push_back(
                [&none, score, fixed, moving, fixed_kind, moving_kind, metric,
                 name = fmt::format("{} ({})", name, registration::metric_label(metric))](std::optional<Row>& slot) {
                    score(slot, name, *fixed, *moving, none, SimParams{}, R, metric, fixed_kind, moving_kind);
                });
    // The phantom: an MR-like copy of one frame unmoved, and moved on a frame of its own.
    const Vec3 spacing{3.0, 3.0, 2.5};
    const auto still = testing::truth::make_pair({72, 60, 52}, spacing, testing::truth::rigid({0, 0, 0}, {}), true);
    const SimMapping phantom_none(SimParams{}, simulate::lattice_centre(still.fixed));
    cases.push_back([&](std::optional<Row>& slot) {
        score(slot, "phantom MR-like, one frame, unmoved", still.fixed, still.moving, phantom_none, SimParams{}, R, MI);
    });
    const SimParams turn = rigid({6, -5, 4}, {0, 0, 5});
    const SimMapping turned(turn, simulate::lattice_centre(still.fixed));
    const volume::Volume away = moved(still.fixed, turned, true);
    cases.push_back([&](std::optional<Row>& slot) {
        score(slot, "phantom MR-like, 5 deg 9 mm", still.fixed, away, turned, turn, R, MI);
    });

    // Four cases at a time: each registration takes a part of the pool only (its loops are over
    // a thorax a quarter the size in plane), and four hold about a gigabyte at most.
    std::vector<std::optional<Row>> slots(cases.size());
    testing::run_cases_in_lanes(cases.size(), 4, [&](std::size_t i) { cases[i](slots[i]); });
    std::vector<Row> rows;
    for (auto& s : slots)
        if (s) rows.push_back(std::move(*s));

    // Each check by the words of its warning: on how many of the results more than 2 mm off it
    // fires (what it catches) and on how many within 1 mm (its false alarms).
    const std::vector<std::pair<const char*, const char*>> checks{
        {"overlap", "map inside the moving image"},       {"body", "the body overlap fell"},
        {"same frame", "share a frame of reference"},     {"folding", "the transform folds"},
        {"similarity", "the similarity did not improve"}, {"likeness", "no more alike at the result"}};
    std::size_t bad = 0, bad_failed = 0, good = 0, good_failed = 0, grey = 0, grey_failed = 0;
    // The share inside falling below 60 % of the start's, without the allowance for samples
    // carried past an edge that cuts the moving image's anatomy: how the overlap rule would fire
    // without it.
    std::array<std::size_t, 3> plain_overlap{};
    std::vector<std::array<std::size_t, 3>> fired(checks.size() + 1);  // on bad, grey, good; the last: others
    std::string table = "case table (mean mm from the truth, start -> end [body / bump's reach / bump's core]):\n";
    for (const Row& r : rows) {
        table +=
            fmt::format("  {:<42} {:6.2f} -> {:6.2f} [{:.2f} / {:.2f} / {:.2f}]  {}  {}, inside {:.0f} -> {:.0f} %\n",
                        r.name, r.start, r.end, r.end_parts.body, r.end_parts.reach, r.end_parts.core,
                        r.failed ? "FAILED" : "ok", r.metric, 100.0 * r.overlap_start, 100.0 * r.overlap_end);
        for (const auto& n : r.notes) table += "      note: " + n + "\n";
        if (r.alternative)
            table += fmt::format("      alternative offered: {:.2f} mm from the truth\n", *r.alternative);
        const int band = r.end > 2.0 ? 0 : r.end > 1.0 ? 1 : 2;
        plain_overlap[band] += r.overlap_end < 0.6 * r.overlap_start ? 1 : 0;
        for (const auto& w : r.warnings) {
            table += "      " + w + "\n";
            std::size_t c = 0;
            while (c < checks.size() && w.find(checks[c].second) == std::string::npos) ++c;
            ++fired[c][band];
        }
        if (band == 0) {
            ++bad;
            bad_failed += r.failed;
        } else if (band == 2) {
            ++good;
            good_failed += r.failed;
        } else {
            ++grey;
            grey_failed += r.failed;
        }
    }
    table += fmt::format("  > 2 mm: {} of {} failed;  1-2 mm: {} of {} failed;  <= 1 mm: {} of {} failed\n", bad_failed,
                         bad, grey_failed, grey, good_failed, good);
    table += fmt::format("  misses (> 2 mm, not failed): {};  false alarms (<= 1 mm, failed): {}\n", bad - bad_failed,
                         good_failed);
    for (std::size_t c = 0; c <= checks.size(); ++c)
        table += fmt::format("  check {:<12} fires on {} of {} > 2 mm, {} of {} 1-2 mm, {} of {} <= 1 mm\n",
                             c < checks.size() ? checks[c].first : "other", fired[c][0], bad, fired[c][1], grey,
                             fired[c][2], good);
    table += fmt::format(
        "  inside below 60 % of the start's, no allowance for cut edges: {} of {} > 2 mm, {} of {} 1-2 mm, {} of {} "
        "<= 1 mm\n",
        plain_overlap[0], bad, plain_overlap[1], grey, plain_overlap[2], good);
    std::printf("%s", table.c_str());
    EXPECT_EQ(bad_failed, bad) << table;
    EXPECT_LE(20 * good_failed, good) << table;
    for (const Row& r : rows) {
        EXPECT_TRUE(r.end <= r.start + 0.5 || r.failed) << r.name << "\n" << table;
        if (std::find(own_box.begin(), own_box.end(), r.name) != own_box.end()) {
            EXPECT_LT(r.overlap_end, 0.6 * r.overlap_start) << r.name << "\n" << table;
            EXPECT_TRUE(std::none_of(
                r.notes.begin(), r.notes.end(),
                [](const std::string& n) { return n.find("the centres of gravity were tried") != std::string::npos; }))
                << r.name << "\n"
                << table;
        }
        // A slab of the thorax onto a longer one whose run from the centres of gravity laid the upper
        // thorax over the lower: where the identity keeps enough of the fixed samples inside (a
        // move across the slices, not along them), it is tried and its result is the one kept.
        if (r.name.find("upper half onto lower 70 %") != std::string::npos &&
            r.name.find("along z") == std::string::npos) {
            EXPECT_LT(r.end, 1.0) << r.name << "\n" << table;
            EXPECT_TRUE(
                std::any_of(r.notes.begin(), r.notes.end(),
                            [](const std::string& n) { return n.find("the identity was tried") != std::string::npos; }))
                << r.name << "\n"
                << table;
        }
        // Advice followed ends nearer the truth than the result it replaces.
        if (r.alternative) {
            EXPECT_LT(*r.alternative, r.end) << r.name << "\n" << table;
        }
    }
}

}  // namespace
}  // namespace qrv
