// The structure and DVH tools as a client sees them through Core::call_public on the phantom:
// combination, comparison, histograms with metrics and protocols, and their refusals.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/dvh.hpp"
#include "analysis/motion.hpp"
#include "analysis/select.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/structures.hpp"
#include "mcp/tools/table.hpp"
#include "rt/gen_test_data.hpp"
#include "rt/rtdose.hpp"
#include "study/loader.hpp"
#include "support/dose_lattice.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"
#include "support/time_budget.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

// The phantom under root1 as ds1; optionally a copy without its dose (ds2) and a phantom whose
// target sits 4 mm further along y, in its own frame of reference (ds2 or ds3).
struct Phantoms {
    // Declaration order matters here: members are built in this order, base needs the directory to
    // exist already because fs::canonical fails on a missing path, and core is built by make(),
    // which reads base. Moving core above base would have make() read an unconstructed path.
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    Core core;

    // Datasets are numbered in the order they are opened, so the order of the two optional blocks
    // decides the names the tests use. With without_dose alone the copy is ds2, with shifted alone
    // the shifted phantom is ds2, and with both the shifted one becomes ds3.
    explicit Phantoms(bool without_dose = false, bool shifted = false) : core(make()) {
        qrv::testing::copy_phantom(base / "r" / "study");
        // EXPECT is used rather than ASSERT because a fatal gtest assertion returns from the
        // enclosing function, which a constructor does not allow. A failed open is recorded and
        // the test body still runs.
        EXPECT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
        if (without_dose) {
            qrv::testing::copy_phantom(base / "r" / "nodose");
            // Just the dose file goes; the images, structures and plan of the copy stay, so a
            // refusal on this dataset can be put down to the dose alone.
            fs::remove(base / "r" / "nodose" / "RD_synth.dcm");
            const auto o = call(core, "open_dataset", {{"path", "root1/nodose"}});
            EXPECT_TRUE(o.ok) << o.error;
        }
        if (shifted) {
            gen_test_data::GenParams p;
            p.target_shift_y = 4.0;
            EXPECT_TRUE(gen_test_data::generate(base / "r" / "shifted", p, [](std::string_view) {}));
            const auto o = call(core, "open_dataset", {{"path", "root1/shifted"}});
            EXPECT_TRUE(o.ok) << o.error;
        }
    }

    Core make() const {
        config::Config c;
        // This single root is what the tool paths call root1, so root1/study resolves to
        // base/r/study. Folders a test writes directly under base lie outside it and are no use to
        // open_dataset.
        c.roots = {base / "r"};
        c.output_dir = base / "out";
        c.phi_policy = config::PhiPolicy::Redact;
        return qrv::testing::core_with(std::move(c));
    }

    // Runs a call that is expected to succeed and hands back its result. A failure is recorded
    // with the tool's own message but does not stop the test, so the lines after it still run on
    // whatever result holds.
    json ok(const std::string& tool, const json& args) {
        auto out = call(core, tool, args);
        EXPECT_TRUE(out.ok) << tool << ": " << out.error;
        return out.result;
    }
    // The counterpart for calls that must be refused: it returns the error text, so tests can
    // compare the wording exactly. An unexpected success prints its result in the failure message.
    std::string error(const std::string& tool, const json& args) {
        auto out = call(core, tool, args);
        EXPECT_FALSE(out.ok) << tool << " succeeded: " << out.result.dump();
        return out.error;
    }
};

// Returns a pointer into list, not a copy, so it is valid just as long as that JSON value lives
// and is unchanged. The first entry with the name wins, and nullptr means there is none.
const json* find_structure(const json& list, std::string_view name) {
    for (const auto& s : list)
        if (s["structure"] == name) return &s;
    return nullptr;
}

// The tolerance scales with the expected value: 65.0 at 0.01 allows ±0.65. An expected value of 0
// leaves no tolerance at all, so this helper suits figures that are well away from zero.
void expect_near_rel(double value, double expected, double rel, std::string_view what) {
    EXPECT_NEAR(value, expected, std::abs(expected) * rel) << what;
}

// The rasterised TARGET of the phantom on its CT lattice, and its Euclidean dilation: every
// voxel whose centre lies within `mm` (grid units, scaled by the spacing) of a set voxel's centre.
struct TargetReference {
    // One byte per voxel with x running fastest, then y, then z: voxel (i, j, k) sits at (k * ny +
    // j) * nx + i. The mask and the grid belong together, since dilated() takes its dimensions and
    // spacing from the grid.
    std::vector<std::uint8_t> mask;
    volume::Grid grid;

    // Reads the phantom through the loader and rasterizes TARGET directly, without going through
    // Core or combine_structures, so the dilation computed from it can serve as an independent
    // check on the margin the tool applies.
    TargetReference() {
        progress::Progress progress;
        auto study = loader::load_directory(qrv::testing::phantom_master(), progress);
        EXPECT_TRUE(study) << study.error().chain();
        grid = study->volume->grid();
        auto st = workflow::select::find(*study, "TARGET");
        EXPECT_TRUE(st.has_value());
        auto m = st->mask_on(grid);
        EXPECT_TRUE(m);
        mask = std::move(*m);
    }

    // Brute force: every set voxel stamps a ball of radius mm onto a second mask, and the voxels
    // set there are counted. With 2 mm spacing and mm = 3 the reach is one voxel per axis; a face
    // diagonal (8 mm²) lies within 9 mm² but a corner (12 mm²) does not, so one voxel stamps 19 of
    // its 27 neighbourhood cells.
    std::uint64_t dilated(double mm) const {
        const auto [nx, ny, nz] = grid.dims;
        const double sx = grid.spacing.x, sy = grid.spacing.y, sz = grid.spacing.z;
        // Truncation is enough here: the first index offset beyond mm / spacing already lies
        // farther than mm along that axis alone, so the ball test below would reject it anyway.
        // For 3 mm at 2 mm spacing, 1.5 becomes 1.
        const int rx = static_cast<int>(mm / sx), ry = static_cast<int>(mm / sy), rz = static_cast<int>(mm / sz);
        std::vector<std::uint8_t> out(mask.size(), 0);
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t i = 0; i < nx; ++i) {
                    if (!mask[(k * ny + j) * nx + i]) continue;
                    for (int dk = -rz; dk <= rz; ++dk)
                        for (int dj = -ry; dj <= ry; ++dj)
                            for (int di = -rx; di <= rx; ++di) {
                                // Squared distances avoid a square root, and the 1e-9 keeps a
                                // voxel lying exactly mm away from being dropped by floating-point
                                // rounding.
                                if (di * di * sx * sx + dj * dj * sy * sy + dk * dk * sz * sz > mm * mm + 1e-9)
                                    continue;
                                // The indices become signed before the offset is added. With
                                // unsigned arithmetic, i = 0 and di = -1 would wrap to a huge
                                // value instead of giving the -1 that the bounds test below looks
                                // for.
                                const long ii = static_cast<long>(i) + di, jj = static_cast<long>(j) + dj,
                                           kk = static_cast<long>(k) + dk;
                                if (ii < 0 || jj < 0 || kk < 0 || ii >= static_cast<long>(nx) ||
                                    jj >= static_cast<long>(ny) || kk >= static_cast<long>(nz))
                                    continue;
                                // Writing into out rather than mask keeps newly set voxels from
                                // being dilated in turn, and setting a cell twice changes nothing,
                                // so overlapping balls are counted once. The zero offset carries
                                // the original voxels over.
                                out[(static_cast<std::size_t>(kk) * ny + static_cast<std::size_t>(jj)) * nx +
                                    static_cast<std::size_t>(ii)] = 1;
                            }
                }
        return static_cast<std::uint64_t>(std::count(out.begin(), out.end(), 1));
    }
};

// With nothing but the dataset given, the tool picks the first dose, all three structures and its
// default metric list. This pins those defaults, the figures of the phantom within 1 %, and the
// shape of the answer.
TEST(McpDvhTool, DefaultMetricsOnEveryStructure) {
    Phantoms p;
    const json r = p.ok("compute_dvh", {{"dataset", "ds1"}});
    EXPECT_EQ(r["dataset"], "ds1");
    EXPECT_EQ(r["dose"], 1);
    EXPECT_EQ(r["unit"], "GY");
    EXPECT_EQ(r["metrics"], (json{"Volume", "Dmin", "Dmean", "Dmax", "D95%", "D2%"}));
    EXPECT_EQ(r["skipped"], json::array());
    // Optional parts are left out of the answer altogether when they were not asked for, rather
    // than sent as null or empty, so contains() is the right test for them.
    EXPECT_FALSE(r.contains("curves_csv"));
    EXPECT_FALSE(r.contains("protocol"));
    ASSERT_EQ(r["structures"].size(), 3u);
    const json* target = find_structure(r["structures"], "TARGET");
    const json* cord = find_structure(r["structures"], "CORD");
    ASSERT_TRUE(target && cord);
    expect_near_rel((*target)["volume_cm3"].get<double>(), 65.0, 0.01, "TARGET volume");
    expect_near_rel((*target)["max"].get<double>(), 59.3, 0.01, "TARGET Dmax");
    expect_near_rel((*target)["mean"].get<double>(), 38.2, 0.01, "TARGET Dmean");
    expect_near_rel((*target)["metrics"]["D95%"].get<double>(), 28.1, 0.01, "TARGET D95%");
    // The figures under the structure and those under metrics are compared exactly, so both must
    // come from the same value and be rounded the same way.
    EXPECT_EQ((*target)["metrics"]["Dmax"], (*target)["max"]);
    EXPECT_EQ((*target)["metrics"]["Volume"], (*target)["volume_cm3"]);
    EXPECT_EQ((*target)["outside_dose_grid_cm3"], 0.0);
    EXPECT_EQ((*target)["outside_fraction"], 0.0);
    EXPECT_LT((*cord)["max"].get<double>(), 2.0);
    const std::string csv = r["metrics_csv"];
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "Structure,Dose,Volume [cm³],Dmin [Gy],Dmean [Gy],Dmax [Gy],D95% [Gy],D2% [Gy]");
    // Four line ends: the header and one row per structure, with the last row ended by a newline
    // too.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);

    const json curves = p.ok("compute_dvh", {{"dataset", "ds1"},
                                             {"structures", {{{"structure", "TARGET"}}}},
                                             {"include_curves", true},
                                             {"bin_width", 0.5}});
    const std::string c = curves["curves_csv"];
    // The 60.00 Gy in the column header is not the TARGET's own maximum, which is about 59.3 Gy;
    // do not replace it with the structure's figure.
    EXPECT_EQ(c.substr(0, c.find('\n')), "Dose [Gy],TARGET [%] (RD_synth [PLAN] max 60.00 Gy)");
    // Every voxel receives at least 0 Gy, so a cumulative curve starts at 100 %. The newlines on
    // both sides make this match a whole row rather than part of a longer one.
    EXPECT_NE(c.find("\n0.0000,100.0000\n"), std::string::npos);
}

TEST(McpDvhTool, MetricLabelsAndProtocol) {
    Phantoms p;
    const json r = p.ok("compute_dvh", {{"dataset", "ds1"},
                                        {"structures", {{{"structure", "TARGET"}}, {{"structure", "CORD"}}}},
                                        {"metrics", {"D95", "d95%", "V20Gy", "V20Gy[cc]", "D2cc"}},
                                        {"protocol", "TARGET D95% >= 25\nCORD Dmax < 5\nLung* V20 < 30"}});
    // Labels come back in one normal form, in the order asked: D95 and d95% both read as D95%, and
    // the Gy unit is dropped, so V20Gy becomes V20 and V20Gy[cc] becomes V20cc.
    EXPECT_EQ(r["metrics"], (json{"D95%", "D95%", "V20", "V20cc", "D2cc"}));
    ASSERT_EQ(r["structures"].size(), 2u);
    EXPECT_EQ(r["structures"][0]["structure"], "TARGET");
    // Five metrics were asked for but the values are keyed by label, so the two spellings of D95%
    // share one entry and four remain.
    EXPECT_EQ(r["structures"][0]["metrics"].size(), 4u);
    EXPECT_EQ(r["structures"][0]["metrics"]["V20"], 100.0);
    const json& pr = r["protocol"];
    // A constraint whose pattern matches no structure still counts: Lung* finds nothing here, so
    // three constraints give two passes. Its verdict is a failure with an empty structure and a
    // null value, never silently left out.
    EXPECT_EQ(pr["constraints"], 3);
    EXPECT_EQ(pr["passed"], 2);
    ASSERT_EQ(pr["verdicts"].size(), 3u);
    EXPECT_EQ(pr["verdicts"][0]["structure"], "TARGET");
    EXPECT_EQ(pr["verdicts"][0]["pass"], true);
    EXPECT_EQ(pr["verdicts"][0]["value"], r["structures"][0]["metrics"]["D95%"]);
    // The protocol was written with a strict <, yet the verdict shows <=: the parser treats the
    // two alike, and the text sent back is the normalized constraint rather than the line as
    // typed.
    EXPECT_EQ(pr["verdicts"][1]["constraint"], "CORD Dmax <= 5");
    EXPECT_EQ(pr["verdicts"][2],
              (json{{"constraint", "Lung* V20 <= 30"}, {"pass", false}, {"structure", ""}, {"value", nullptr}}));
}

// A percentage of the prescription in a protocol reads the plan's prescription, as the metrics do.
TEST(McpDvhTool, ProtocolReadsPercentagesOfThePrescription) {
    Phantoms p;
    const json r = p.ok("compute_dvh", {{"dataset", "ds1"},
                                        {"structures", {{{"structure", "TARGET"}}}},
                                        {"metrics", {"V110%", "V90%"}},
                                        {"protocol", "TARGET V110% <= 1\nTARGET V90% >= 1"}});
    const json& pr = r["protocol"];
    // Against 60 Gy, V110% is the volume receiving at least 66 Gy, which is above the highest
    // dose, so it is 0 and meets <= 1. V90% asks for at least 54 Gy, which the part of the target
    // near its 59.3 Gy maximum receives.
    EXPECT_EQ(pr["passed"], 2) << pr.dump();
    ASSERT_EQ(pr["verdicts"].size(), 2u);
    EXPECT_EQ(pr["verdicts"][0]["value"], r["structures"][0]["metrics"]["V110%"]);
    EXPECT_EQ(pr["verdicts"][1]["value"], r["structures"][0]["metrics"]["V90%"]);
    // A verdict with a computed value carries no reason.
    EXPECT_FALSE(pr["verdicts"][0].contains("reason"));
}

// Beyond the wording, these cases fix which refusal wins when several arguments are bad. For ds2
// with dose 0 the missing dose grid is reported before the bad number, and dose 0 with an unknown
// metric reports the dose number.
TEST(McpDvhTool, RefusalsInOrder) {
    Phantoms p(true);
    const std::string all_zero = "the bin width must be a positive number of dose units";
    // Each case is compared with the complete message, so any change of wording or of the order of
    // the checks shows up here. In the list Dmax, Dmedian, nope it is the first unreadable metric
    // that gets named.
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"dataset", "ds9"}}, "no open dataset 'ds9'"},
        {{{"dataset", "ds2"}, {"dose", 0u}}, "ds2 holds no dose grid"},
        {{{"dataset", "ds1"}, {"dose", 0u}}, "dose numbers start at 1"},
        {{{"dataset", "ds1"}, {"dose", 3u}}, "ds1 has 1 dose grids; there is no dose 3"},
        {{{"dataset", "ds1"}, {"dose", 0u}, {"metrics", {"Dmedian"}}}, "dose numbers start at 1"},
        {{{"dataset", "ds1"}, {"metrics", {"Dmax", "Dmedian", "nope"}}}, "metric 'Dmedian' is not understood"},
        {{{"dataset", "ds1"}, {"metrics", {"Dmax", "D-5%"}}},
         "metric 'D-5%' is out of range: x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
        {{{"dataset", "ds1"}, {"metrics", {"D150%"}}},
         "metric 'D150%' is out of range: x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
        {{{"dataset", "ds1"}, {"metrics", {"V-10"}}},
         "metric 'V-10' is out of range: x of Vx (% of the volume receiving at least x dose units) is at least 0"},
        {{{"dataset", "ds1"}, {"series", 0u}}, "series numbers start at 1"},
        {{{"dataset", "ds1"}, {"bin_width", 0}}, all_zero},
        {{{"dataset", "ds1"}, {"bin_width", -1}}, all_zero},
        {{{"dataset", "ds1"}, {"bin_width", 1e-9}},
         "bin width 0.000000001 asks for 60000000001 bins; the most is 1000000 (0.0000601 or wider fits)"},
        {{{"dataset", "ds1"}, {"protocol", "# only a comment\n\n  # another\r\n"}},
         "the protocol text holds no constraint that could be parsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.error("compute_dvh", c.args), c.error) << c.args.dump();

    // A misspelled name ends the call with the session's refusal, not a skipped entry.
    EXPECT_EQ(p.error("compute_dvh", {{"dataset", "ds1"}, {"structures", {{{"structure", "TARGTE"}}}}})
                  .rfind("no structure 'TARGTE' in ds1", 0),
              0u);
    // The widest width the bound allows still computes; the default is always far below it.
    const json fine =
        p.ok("compute_dvh",
             {{"dataset", "ds1"}, {"structures", {{{"structure", "CORD"}}}}, {"bin_width", 60.0 / 999'999.0}});
    // Why this width is the limit: the count is the 60 Gy range divided by the width, plus one
    // bin. 60 / 999999 gives 999999 + 1 = 1000000 bins, exactly the most allowed, while 60 /
    // 1000000 would need one more. The same rule gives 60000000001 bins for a width of 1e-9.
    EXPECT_EQ(fine["structures"].size(), 1u);

    // A width near the smallest a double holds is refused by the same bound, before any histogram.
    const std::string tiny = p.error("compute_dvh", {{"dataset", "ds1"}, {"bin_width", 1e-300}});
    // About 6e301 bins would be needed, far more than a 64-bit integer can hold, so the bound has
    // to be tested before the count is converted to one. The digits in the middle of the message
    // are too long to be worth spelling out, so its start and end are checked.
    EXPECT_TRUE(tiny.starts_with("bin width 0.0") &&
                tiny.ends_with(" bins; the most is 1000000 (0.0000601 or wider fits)"))
        << tiny;
}

// The schema tells a client which metric texts it may send: every example it names is one the
// catalogue reads, and together they cover the catalogue's kinds apart from the volume.
// A dataset of structures and dose without an image: the DVH on the dose's own lattice, with a
// note, equal to the DVH of the same objects with a CT on that lattice.
TEST(McpDvhTool, DoseOnlyDatasetOnTheDoseLattice) {
    Phantoms p;
    qrv::testing::split_on_dose_grid(qrv::testing::phantom_master(), p.base / "r" / "doseonly",
                                     p.base / "r" / "withct");
    // The fixture already holds ds1, so opening the folders in this order makes the one without an
    // image ds2 and the one with the CT ds3.
    for (const char* folder : {"root1/doseonly", "root1/withct"}) {
        const auto o = call(p.core, "open_dataset", {{"path", folder}});
        ASSERT_TRUE(o.ok) << o.error;
    }
    const json alone = p.ok("compute_dvh", {{"dataset", "ds2"}});
    const json with_ct = p.ok("compute_dvh", {{"dataset", "ds3"}});
    EXPECT_EQ(alone["note"], std::string(dvh::kDoseLatticeNote));
    EXPECT_FALSE(with_ct.contains("note"));
    ASSERT_EQ(alone["structures"].size(), 3u) << alone.dump();
    // The whole entries are compared for equality, volumes, metrics and any notes included, with
    // no tolerance. That holds because both datasets are rasterized on the same lattice.
    EXPECT_EQ(alone["structures"], with_ct["structures"]);
    EXPECT_EQ(alone["skipped"], json::array());
}

// Every dose of a dataset by its number, the last one included: a second dose at half the first
// one's peak gives half its doses; no number is the first dose; one past the last is refused.
TEST(McpDvhTool, EveryDoseByItsNumber) {
    Phantoms p;
    const fs::path study = p.base / "r" / "study";
    const auto first = rtdose::load(study / "RD_synth.dcm");
    ASSERT_TRUE(first) << first.error().chain();
    gen_test_data::GenParams half;
    // Half of the first dose's 60 Gy peak, so each structure's doses should come out at half as
    // well.
    half.dose_peak = 30.0;
    gen_test_data::Ids ids;
    ids.study_uid = "1.2.826.0.1.3680043.8.498.71";
    // The second dose takes over the frame of reference of the first. In a frame of its own it
    // would not belong to the study's structures, and the tool refuses to evaluate structures
    // whose frame differs from the dose's.
    ids.frame_uid = first->frame_of_reference_uid;
    ids.plan_uid = "1.2.826.0.1.3680043.8.498.72";
    ids.date = "20240101";
    ids.time = "120000";
    // The generator writes its file as RD_synth.dcm, the name the study's own dose already has.
    // Writing to a separate folder and copying under another name keeps the first dose from being
    // overwritten.
    const fs::path other = p.base / "second";
    fs::create_directories(other);
    ASSERT_TRUE(gen_test_data::write_rtdose(other, half, ids));
    fs::copy_file(other / "RD_synth.dcm", study / "RD_second.dcm");
    // ds1 was opened by the fixture before the second dose file existed, so the folder has to be
    // closed and read again. The new dataset's name is taken from the answer rather than assumed.
    ASSERT_TRUE(call(p.core, "close_dataset", {{"dataset", "ds1"}}).ok);
    const auto o = call(p.core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_TRUE(o.ok) << o.error;
    const std::string ds = o.result["dataset"];
    ASSERT_EQ(p.ok("describe_dataset", {{"dataset", ds}})["doses"].size(), 2u);

    // Returns the dose number the tool reports together with the TARGET maximum. args is laid over
    // the common arguments, so an empty object leaves the dose unspecified; an answer without a
    // dose number yields 0, which none of the expectations accept.
    auto target_max = [&](const json& args) {
        json a{{"dataset", ds}, {"structures", {{{"structure", "TARGET"}}}}};
        a.update(args);
        const json r = p.ok("compute_dvh", a);
        return std::pair{r.value("dose", 0), (*find_structure(r["structures"], "TARGET"))["max"].get<double>()};
    };
    const auto [none, none_max] = target_max(json::object());
    const auto [one, one_max] = target_max({{"dose", 1u}});
    const auto [two, two_max] = target_max({{"dose", 2u}});
    EXPECT_EQ(none, 1);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(two, 2);
    // Leaving the number out must select the very same dose as asking for 1, so the two maxima are
    // compared exactly.
    EXPECT_EQ(none_max, one_max);
    // Which of the two files is dose 1 is the loader's order; either way one is half the other.
    const double hi = std::max(one_max, two_max), lo = std::min(one_max, two_max);
    expect_near_rel(hi, 59.3, 0.01, "TARGET Dmax on the 60 Gy dose");
    expect_near_rel(lo, hi / 2.0, 0.01, "TARGET Dmax on the 30 Gy dose");
    EXPECT_EQ(p.error("compute_dvh", {{"dataset", ds}, {"dose", 3u}}),
              fmt::format("{} has 2 dose grids; there is no dose 3", ds));
}

// The edges as the tool gives them: D0% the maximum, D100% the minimum, labels as asked, a volume
// larger than the structure null with a note, V110% against the plan's 60 Gy; and when nothing
// can be evaluated (the structures in another frame of reference), an error in words.
TEST(McpDvhTool, EdgesAndNothingEvaluatedInWords) {
    Phantoms p;
    const json r = p.ok("compute_dvh", {{"dataset", "ds1"},
                                        {"structures", {{{"structure", "TARGET"}}}},
                                        {"metrics", {"D0%", "D100%", "D0.001cc", "D1e9cc", "V110%", "V66Gy"}}});
    // Labels keep the numbers as they were typed, even D1e9cc, and V66Gy loses its unit. These
    // strings are also the keys used to look up the values below.
    EXPECT_EQ(r["metrics"], (json{"D0%", "D100%", "D0.001cc", "D1e9cc", "V110%", "V66"}));
    const json& t = r["structures"][0];
    EXPECT_EQ(t["metrics"]["D0%"], t["max"]);
    EXPECT_EQ(t["metrics"]["D100%"], t["min"]);
    // Guards the line before it: if the minimum were 0, D100% could equal it without having been
    // worked out from the target's doses.
    EXPECT_GT(t["min"].get<double>(), 1.0);
    // No part of the structure can fill 1e9 cm³, so there is no dose to report. The metric stays
    // in the answer as null with one note explaining why, and the other metrics are still
    // computed.
    EXPECT_TRUE(t["metrics"]["D1e9cc"].is_null());
    // 110 % of the 60 Gy prescription is 66 Gy, so both labels ask for the same volume and must
    // give the same value.
    EXPECT_EQ(t["metrics"]["V110%"], t["metrics"]["V66"]);
    ASSERT_EQ(t["notes"].size(), 1u) << t.dump();
    EXPECT_TRUE(
        t["notes"][0].get<std::string>().starts_with("D1e9cc asks for 1000000000 cm³, more than the structure's "))
        << t["notes"];

    gen_test_data::GenParams gp;
    gp.extras = false;
    // Generated outside the root, because this phantom is just a source of files: its structure
    // set has a frame of reference different from the study's. Pairing that set with the study's
    // dose in mixed gives a folder that opens normally but in which no structure fits the dose.
    const fs::path other = p.base / "other";
    ASSERT_TRUE(gen_test_data::generate(other, gp, [](std::string_view) {}));
    const fs::path mixed = p.base / "r" / "mixed";
    fs::create_directories(mixed);
    for (const auto& e : fs::directory_iterator(p.base / "r" / "study"))
        if (e.path().filename().string().starts_with("RD_")) fs::copy_file(e.path(), mixed / e.path().filename());
    for (const auto& e : fs::directory_iterator(other))
        if (e.path().filename().string().starts_with("RS_")) fs::copy_file(e.path(), mixed / e.path().filename());
    const auto o = call(p.core, "open_dataset", {{"path", "root1/mixed"}});
    ASSERT_TRUE(o.ok) << o.error;
    const std::string e = p.error("compute_dvh", {{"dataset", o.result["dataset"]}});
    // When every structure is skipped the call fails as a whole, and the message lists each
    // structure with its own reason, separated by semicolons. A client therefore learns about
    // TARGET as well as BODY from a single refusal.
    EXPECT_TRUE(e.starts_with("no structure could be evaluated: 'BODY': the structure set's frame of reference ")) << e;
    EXPECT_NE(e.find("; 'TARGET': "), std::string::npos) << e;
    // The reasons must be put into words; this catches skipped entries being printed as raw
    // objects.
    EXPECT_EQ(e.find("Object {"), std::string::npos) << e;
}

// Ties the description a client reads to the parser: every text between backticks must parse as a
// metric. Quoting anything else in backticks there, such as an argument name, makes this test
// fail.
TEST(McpDvhTool, SchemaMetricExamplesAreCatalogueMetrics) {
    const json schema = schema_of<DvhArgs>();
    const std::string text = schema["properties"]["metrics"]["description"].get<std::string>();
    std::set<dvh::Metric::Kind> kinds;
    std::size_t examples = 0;
    for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
        const std::size_t close = text.find('`', open + 1);
        ASSERT_NE(close, std::string::npos) << text;
        const std::string example = text.substr(open + 1, close - open - 1);
        const auto m = dvh::Metric::parse(example);
        ASSERT_TRUE(m) << example;
        kinds.insert(m->kind);
        ++examples;
        // Continue the search after the closing backtick. Without this the closing mark of one
        // example would be taken as the opening of the next, and the text between two examples
        // would be parsed as a metric.
        open = close;
    }
    // The count is fixed, so adding or removing an example in the description means changing this
    // number as well. It also keeps the loop from passing when the description quotes nothing.
    EXPECT_EQ(examples, 8u) << text;
    for (const dvh::MetricInfo& k : dvh::kMetrics) {
        // The catalogue itself is walked, so a metric kind added there without an example in the
        // schema fails here. The 1 is just a filler argument that lets the failure message print a
        // label.
        if (k.kind != dvh::Metric::Kind::Volume) {
            EXPECT_TRUE(kinds.contains(k.kind)) << dvh::Metric{k.kind, 1}.label();
        }
    }
}

TEST(McpDvhTool, ProtocolLinesReadLikeTheViewerWritesThem) {
    using K = dvh::Metric::Kind;
    // The fields are positional: the metric with its number, the structure, the limit, and a flag
    // that is true for a minimum (>=) and false for a maximum (<=). Dmax takes no number, hence
    // the 0.
    const dvh::Constraint heart{{K::Dmax, 0}, "Heart", 5, false};
    const dvh::Constraint lung{{K::VolPct, 20}, "Left Lung", 30, false};
    const dvh::Constraint ptv{{K::DosePct, 95}, "PTV", 95, true};
    // Reading is lenient by line: one that cannot be read gives no constraint and does not stop
    // the others. Strict and non-strict signs mean the same, trailing words are ignored, => is not
    // an operator, and a # inside a quoted name still leaves no constraint.
    const struct {
        std::string text;
        std::vector<dvh::Constraint> expected;
    } cases[] = {
        {"Heart Dmax < 5", {heart}},
        {"Heart Dmax <= 5", {heart}},
        {"\"Left Lung\" V20Gy <= 30", {lung}},
        {"\"Heart #2\" Dmax <= 5", {}},
        {"PTV D95%", {}},
        {"PTV D95% >= 95 extra words", {ptv}},
        {"PTV D95% > 95", {ptv}},
        {"PTV Dfoo >= 95\nPTV D95% => 95\nPTV D95% >= high\nPTV V20Gy% <= 3", {}},
        {"Heart Dmax < 5\r\nPTV D95% >= 95\r\n", {heart, ptv}},
        {"# a comment\n\n   \n# another", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dvh::parse_protocol(c.text), c.expected) << c.text;
    const std::vector<dvh::Constraint> all{heart, lung, ptv};
    // What the writer produces must read back as the same constraints. Left Lung is the telling
    // case, since a name with a space has to be written so that the parser does not split it.
    EXPECT_EQ(dvh::parse_protocol(dvh::write_protocol(all)), all);
}

TEST(McpStructureTools, CombineOperatorsMarginsAndFiling) {
    Phantoms p;
    // Each call files its result in the session under name, so later steps can use it as an
    // operand or in a comparison. extra is merged over the arguments and serves for options of the
    // whole result, such as its margin, as opposed to a margin on one operand.
    auto combine = [&](const std::string& op, const json& operands, const std::string& name,
                       json extra = json::object()) {
        json args{{"dataset", "ds1"}, {"op", op}, {"operands", operands}, {"name", name}};
        args.update(extra);
        return p.ok("combine_structures", args);
    };
    // A union of a single structure without a margin leaves it unchanged, which makes it a way to
    // get a structure's voxel count from the tool itself. The set identities below can then be
    // checked as exact integers.
    auto voxels_of = [&](const std::string& s) {
        return combine("union", {{{"structure", s}}}, "copy of " + s)["voxels"].get<std::uint64_t>();
    };
    const std::uint64_t body = voxels_of("BODY"), target = voxels_of("TARGET"), cord = voxels_of("CORD");
    ASSERT_GT(target, 0u);
    ASSERT_GT(cord, 0u);

    const json u = combine("union", {{{"structure", "TARGET"}}, {{"structure", "CORD"}}}, "T+C");
    // Exact addition holds because the target and the cord share no voxel, which the empty
    // intersection further down confirms.
    EXPECT_EQ(u["voxels"], target + cord);
    EXPECT_EQ(u["op"], "Union (A ∪ B)");
    EXPECT_EQ(u["set"], "Segmentations 1");
    EXPECT_EQ(u["structure"], "T+C");
    EXPECT_EQ(u["dataset"], "ds1");
    // A voxel of 8 mm³ is 0.008 cm³, and volumes are rounded to two decimals: n * 0.008 rounded to
    // hundredths equals round(n * 0.8) / 100. For example, 8125 voxels give round(6500) / 100 =
    // 65.00 cm³.
    EXPECT_EQ(u["volume_cm3"], std::round(static_cast<double>(target + cord) * 0.8) / 100.0);

    const json i = combine("intersect", {{{"structure", "BODY"}}, {{"structure", "TARGET"}}}, "B*T");
    // The target lies entirely within the body, so intersecting the two returns it whole, and the
    // subtraction below removes exactly its voxels.
    EXPECT_EQ(i["voxels"], target);
    EXPECT_EQ(i["op"], "Intersection (A ∩ B)");
    const json s = combine("subtract", {{{"structure", "BODY"}}, {{"structure", "TARGET"}}}, "B-T");
    EXPECT_EQ(s["voxels"], body - target);
    // Cutting out the target leaves a cavity, not separate parts, so the remainder is still one
    // connected piece.
    EXPECT_EQ(s["pieces"], 1);
    EXPECT_EQ(s["op"], "Subtraction (A − B)");
    // An empty outcome is a valid result with zero voxels, pieces and volume, not a refusal.
    const json none = combine("intersect", {{{"structure", "TARGET"}}, {{"structure", "CORD"}}}, "none");
    EXPECT_EQ(none["voxels"], 0);
    EXPECT_EQ(none["pieces"], 0);
    EXPECT_EQ(none["volume_cm3"], 0.0);

    // Margins: 3 mm everywhere grows the target to about 92 cm³; an explicit inferior 0 keeps
    // the rest; a negative right shrinks toward the right only.
    const TargetReference ref;
    const json grown = combine("union", {{{"structure", "TARGET"}, {"margin", {{"uniform_mm", 3}}}}}, "T3");
    expect_near_rel(grown["voxels"].get<double>(), static_cast<double>(ref.dilated(3.0)), 0.01, "TARGET + 3 mm");
    // Here the margin belongs to the whole result instead of the operand; with a single operand
    // the two should act alike. The explicit inferior 0 overrides uniform_mm on that side, so the
    // count must fall between the bare target and the fully grown one.
    const json no_inf =
        combine("union", {{{"structure", "TARGET"}}}, "T3i", {{"margin", {{"uniform_mm", 3}, {"inferior", 0}}}});
    EXPECT_LT(no_inf["voxels"].get<std::uint64_t>(), grown["voxels"].get<std::uint64_t>());
    EXPECT_GT(no_inf["voxels"].get<std::uint64_t>(), target);
    const json right = combine("union", {{{"structure", "TARGET"}, {"margin", {{"right", -2}}}}}, "Tr");
    EXPECT_LT(right["voxels"].get<std::uint64_t>(), target);
    // Where the voxels went: shrinking from the right (−x) moves the centroid toward +x only;
    // leaving out the inferior side moves it toward +z (superior) only.
    auto shift = [&](const std::string& a, const std::string& b) {
        return p.ok("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", a}}},
                                           {"b", {{"dataset", "ds1"}, {"structure", b}}}})["centroid_shift_mm"];
    };
    const json from_right = shift("TARGET", "Tr");
    EXPECT_GT(from_right[0].get<double>(), 0.3) << from_right;
    EXPECT_NEAR(from_right[1].get<double>(), 0.0, 0.05) << from_right;
    EXPECT_NEAR(from_right[2].get<double>(), 0.0, 0.05) << from_right;
    const json not_inferior = shift("T3", "T3i");
    EXPECT_NEAR(not_inferior[0].get<double>(), 0.0, 0.05) << not_inferior;
    EXPECT_NEAR(not_inferior[1].get<double>(), 0.0, 0.05) << not_inferior;
    EXPECT_GT(not_inferior[2].get<double>(), 0.3) << not_inferior;

    // Seen through another tool, the new structure has to be part of the dataset and not just of
    // the answer to the call that made it.
    const json listed = p.ok("list_structures", {{"dataset", "ds1"}});
    bool found = false;
    for (const auto& e : listed["structures"])
        if (e["name"] == "T+C") {
            found = true;
            EXPECT_EQ(e["set"], "Segmentations 1");
            EXPECT_EQ(e["color"], (json{255, 200, 0}));
            EXPECT_EQ(e["kind"], "segment");
        }
    EXPECT_TRUE(found);

    const json two{{{"structure", "TARGET"}}, {{"structure", "CORD"}}};
    // The list also settles precedence: with an invalid series and no operands, the series is
    // reported. Operator names are matched with their case, so Union is refused, and a margin out
    // of range is named by side and by structure, or by the result when it applies to that.
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"dataset", "ds1"}, {"op", "Union"}, {"operands", two}, {"name", "x"}},
         "op must be union, intersect or subtract (got 'Union')"},
        {{{"dataset", "ds1"}, {"op", "xor"}, {"operands", two}, {"name", "x"}},
         "op must be union, intersect or subtract (got 'xor')"},
        {{{"dataset", "ds7"}, {"op", "union"}, {"operands", two}, {"name", "x"}}, "no open dataset 'ds7'"},
        {{{"dataset", "ds1"}, {"op", "subtract"}, {"operands", {{{"structure", "BODY"}}}}, {"name", "x"}},
         "a subtraction needs something to subtract"},
        {{{"dataset", "ds1"}, {"op", "union"}, {"operands", json::array()}, {"name", "x"}},
         "nothing to combine - add at least one structure"},
        {{{"dataset", "ds1"}, {"series", 2u}, {"op", "union"}, {"operands", json::array()}, {"name", "x"}},
         "dataset ds1 has 1 series; there is no series 2"},
        // Margins far beyond any body are refused before anything is read (one would fill the
        // grid, the other empty the structure).
        {{{"dataset", "ds1"}, {"op", "union"}, {"operands", two}, {"name", "x"}, {"margin", {{"uniform_mm", 1e9}}}},
         "the right margin of the result is 1000000000 mm; a margin lies within ±1000 mm"},
        {{{"dataset", "ds1"},
          {"op", "union"},
          {"operands", {{{"structure", "TARGET"}}, {{"structure", "CORD"}, {"margin", {{"inferior", -1e9}}}}}},
          {"name", "x"}},
         "the inferior margin of 'CORD' is -1000000000 mm; a margin lies within ±1000 mm"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.error("combine_structures", c.args), c.error) << c.args.dump();
    const std::string bare = p.error(
        "combine_structures",
        {{"dataset", "ds1"}, {"op", "union"}, {"name", "x"}, {"operands", {{{"structure", "TARGET"}, {"margin", 3}}}}});
    // A margin must be an object with named sides; a bare number is turned away while the
    // arguments are read, before the tool runs. The prefix is all that is compared, leaving the
    // reader's own wording free to change.
    EXPECT_EQ(bare.rfind("arguments of combine_structures: ", 0), 0u) << bare;
}

TEST(McpStructureTools, MarginResolution) {
    MarginArg m;
    m.uniform_mm = 3;
    m.inferior = 0;
    m.right = -2;
    // The six places are right, left, anterior, posterior, superior, inferior. A side that was
    // given wins over uniform_mm, even when it is 0 or negative, and the remaining sides take the
    // uniform 3.
    EXPECT_EQ(segment::resolve(m).mm, (std::array<double, 6>{-2, 3, 3, 3, 3, 0}));
    EXPECT_TRUE(segment::resolve(std::nullopt).is_zero());
    MarginArg only;
    // Without uniform_mm the sides not mentioned resolve to 0.
    only.left = 1.5;
    EXPECT_EQ(segment::resolve(only).mm, (std::array<double, 6>{0, 1.5, 0, 0, 0, 0}));
}

// Each side of a margin grows the target toward that side only, as the patient's axes name them
// (x toward the left, y toward the posterior, z toward the superior): the centroid moves along
// that axis with that sign, and the resolved margin holds the distance at that side's place.
TEST(McpStructureTools, EachMarginSideGrowsTowardItsSide) {
    Phantoms p;
    using M = structops::Margin;
    const struct {
        const char* side;
        std::size_t index;
        int axis;
        double sign;
    } cases[] = {
        {"right", M::R, 0, -1.0},     {"left", M::L, 0, +1.0},     {"anterior", M::A, 1, -1.0},
        {"posterior", M::P, 1, +1.0}, {"superior", M::S, 2, +1.0}, {"inferior", M::I, 2, -1.0},
    };
    for (const auto& c : cases) {
        const json margin{{c.side, 6.0}};
        std::array<double, 6> mm{};
        mm[c.index] = 6.0;
        // The same JSON is read here directly and sent to the tool below, so a side mapped to the
        // wrong place is told apart from one that is resolved correctly but grown in the wrong
        // direction.
        auto arg = MarginArg::read_json(margin);
        ASSERT_TRUE(arg) << c.side;
        EXPECT_EQ(segment::resolve(*arg).mm, mm) << c.side;
        const std::string name = std::string("T+") + c.side;
        p.ok("combine_structures", {{"dataset", "ds1"},
                                    {"op", "union"},
                                    {"operands", {{{"structure", "TARGET"}, {"margin", margin}}}},
                                    {"name", name}});
        const json shift =
            p.ok("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                        {"b", {{"dataset", "ds1"}, {"structure", name}}}})["centroid_shift_mm"];
        ASSERT_TRUE(shift.is_array()) << c.side;
        for (int axis = 0; axis < 3; ++axis) {
            const double v = shift[static_cast<std::size_t>(axis)].get<double>();
            // Multiplying by the sign makes growth toward the named side positive: a right margin
            // moves the centroid toward -x, so v is negative and v * -1 must exceed 0.5 mm. The
            // other two axes have to stay still, which catches swapped axes.
            if (axis == c.axis)
                EXPECT_GT(v * c.sign, 0.5) << c.side << " " << shift;
            else
                EXPECT_NEAR(v, 0.0, 0.05) << c.side << " axis " << axis << " " << shift;
        }
    }
}

// The comparison's box: the two masks' common bounds widened by one voxel each way, kept within
// the lattice, with every voxel copied to its place; nothing for two empty masks.
TEST(McpStructureTools, TheComparisonBoxKeepsABorderEachWay) {
    // Dimensions and spacings differ on every axis, so mixing up two axes in the cropping changes
    // the box or its origin instead of going unnoticed.
    volume::Grid grid;
    grid.dims = {6, 5, 4};
    grid.spacing = {1.5, 2.0, 3.0};
    grid.origin = {-10.0, 20.0, 30.0};
    using V = std::array<std::size_t, 3>;
    const struct {
        std::vector<V> a, b;
        V lo, hi;  // the expected box, both ends included
    } cases[] = {
        {{{2, 2, 1}}, {{3, 2, 2}}, {1, 1, 0}, {4, 3, 3}},      // inside: one voxel more each way
        {{{0, 0, 0}}, {{1, 1, 1}}, {0, 0, 0}, {2, 2, 2}},      // at the low corner: nothing below 0
        {{{5, 4, 3}}, {{4, 3, 2}}, {3, 2, 1}, {5, 4, 3}},      // at the high corner: nothing past the end
        {{{1, 1, 1}}, {{4, 3, 2}}, {0, 0, 0}, {5, 4, 3}},      // apart: the box spans both
        {{{2, 2, 1}, {3, 2, 1}}, {}, {1, 1, 0}, {4, 3, 2}},    // one mask empty
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> a(grid.voxel_count(), 0), b(grid.voxel_count(), 0);
        // Same layout as the masks elsewhere, x fastest: {2, 2, 1} lands at (1 * 5 + 2) * 6 + 2 =
        // 44.
        auto at = [&](const V& v) { return (v[2] * grid.dims[1] + v[1]) * grid.dims[0] + v[0]; };
        for (const V& v : c.a) a[at(v)] = 1;
        for (const V& v : c.b) b[at(v)] = 1;
        const auto box = analysis::crop_pair(a, b, grid);
        ASSERT_TRUE(box.has_value());
        // Both ends belong to the box, hence the + 1. In the first case the set voxels span x 2 to
        // 3, y 2, and z 1 to 2; widened by one they run from {1, 1, 0} to {4, 3, 3}, which is 4 by
        // 3 by 4 voxels.
        const V dims{c.hi[0] - c.lo[0] + 1, c.hi[1] - c.lo[1] + 1, c.hi[2] - c.lo[2] + 1};
        EXPECT_EQ(box->grid.dims, dims) << c.lo[0] << c.lo[1] << c.lo[2];
        // The box's origin must be the patient position of its lowest voxel, or distances would
        // still be right while the centroids moved.
        const geometry::Vec3 o = grid.position(c.lo[0], c.lo[1], c.lo[2]);
        EXPECT_NEAR((box->grid.origin - o).length(), 0.0, 1e-12);
        std::size_t set_a = 0, set_b = 0;
        for (const V& v : c.a) {
            // Index within the box: the low corner is subtracted before the box's own dimensions
            // are applied. In the first case {2, 2, 1} becomes {1, 1, 1}, at (1 * 3 + 1) * 4 + 1 =
            // 17.
            const std::size_t i = ((v[2] - c.lo[2]) * dims[1] + v[1] - c.lo[1]) * dims[0] + v[0] - c.lo[0];
            set_a += box->a.at(i);
        }
        for (const V& v : c.b) {
            const std::size_t i = ((v[2] - c.lo[2]) * dims[1] + v[1] - c.lo[1]) * dims[0] + v[0] - c.lo[0];
            set_b += box->b.at(i);
        }
        EXPECT_EQ(set_a, c.a.size());
        EXPECT_EQ(set_b, c.b.size());
        // The sum above shows that each voxel arrived at its place; this total shows that nothing
        // else was set.
        EXPECT_EQ(static_cast<std::size_t>(std::count(box->a.begin(), box->a.end(), 1)), c.a.size());
        EXPECT_EQ(static_cast<std::size_t>(std::count(box->b.begin(), box->b.end(), 1)), c.b.size());
    }
    const std::vector<std::uint8_t> empty(grid.voxel_count(), 0);
    EXPECT_FALSE(analysis::crop_pair(empty, empty, grid).has_value());
    // A mask of 3 entries does not fit the 120-voxel grid and gives no box, rather than being read
    // past its end.
    EXPECT_FALSE(analysis::crop_pair(std::vector<std::uint8_t>(3, 1), empty, grid).has_value());
}

TEST(McpStructureTools, CompareSelfAndShifted) {
    Phantoms p(false, true);
    const json self = p.ok("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                                  {"b", {{"dataset", "ds1"}, {"structure", "TARGET"}}}});
    // A structure against itself has to give the ideal figures exactly, with no tolerance for
    // rounding.
    EXPECT_EQ(self["dice"], 1.0);
    EXPECT_EQ(self["hd95_mm"], 0.0);
    EXPECT_EQ(self["mean_surface_distance_mm"], 0.0);
    EXPECT_EQ(self["centroid_shift_mm"], (json{0.0, 0.0, 0.0}));
    EXPECT_EQ(self["centroid_shift_norm_mm"], 0.0);
    EXPECT_EQ(self["same_frame_of_reference"], true);
    EXPECT_FALSE(self.contains("warning"));
    EXPECT_EQ(self["a"], self["b"]);
    EXPECT_EQ(self["a"]["structure"], "TARGET");

    const json moved = p.ok("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                                   {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}});
    ASSERT_TRUE(moved["centroid_shift_mm"].is_array()) << moved.dump();
    EXPECT_NEAR(moved["centroid_shift_mm"][0].get<double>(), 0.0, 0.1);
    EXPECT_NEAR(moved["centroid_shift_mm"][1].get<double>(), 4.0, 0.1);
    EXPECT_NEAR(moved["centroid_shift_mm"][2].get<double>(), 0.0, 0.1);
    EXPECT_NEAR(moved["centroid_shift_norm_mm"].get<double>(), 4.0, 0.1);
    EXPECT_EQ(moved["same_frame_of_reference"], false);
    EXPECT_EQ(moved["warning"],
              "the two series are in different frames of reference; the comparison assumes their patient "
              "coordinates coincide, which they do only after a registration");
    EXPECT_GT(moved["dice"].get<double>(), 0.8);
    EXPECT_LT(moved["dice"].get<double>(), 1.0);
    // The 4 mm shift is two voxels of 2 mm, so the 95th percentile of the surface distance is
    // allowed one voxel either way: 2 to 6 mm.
    EXPECT_GE(moved["hd95_mm"].get<double>(), 2.0);
    EXPECT_LE(moved["hd95_mm"].get<double>(), 6.0);

    // Both sides are wrong in this call, and the answer concerns a: its series number is refused
    // before b's unknown dataset is looked up.
    EXPECT_EQ(p.error("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}, {"series", 0u}}},
                                             {"b", {{"dataset", "ds9"}, {"structure", "TARGET"}}}}),
              "series numbers start at 1");
    EXPECT_EQ(p.error("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                             {"b", {{"dataset", "ds9"}, {"structure", "TARGET"}}}}),
              "no open dataset 'ds9'");
    // An unknown key such as colour is refused instead of ignored, so a misspelled option cannot
    // pass unnoticed.
    EXPECT_EQ(p.error("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                             {"b", {{"dataset", "ds1"}, {"structure", "TARGET"}, {"colour", 1}}}})
                  .rfind("arguments of compare_structures: ", 0),
              0u);
}

// The tool measures on the box round the two masks; the figures are those of the whole lattice,
// for nested, disjoint and lattice-wide (the cord reaches the first and last slice) pairs.
TEST(McpStructureTools, CompareMatchesTheWholeLattice) {
    Phantoms p;
    progress::Progress progress;
    auto study = loader::load_directory(qrv::testing::phantom_master(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    const volume::Grid grid = study->volume->grid();
    auto mask = [&](const char* name) {
        auto st = workflow::select::find(*study, name);
        EXPECT_TRUE(st.has_value()) << name;
        return st ? st->mask_on(grid).value_or(std::vector<std::uint8_t>{}) : std::vector<std::uint8_t>{};
    };
    const std::pair<const char*, const char*> pairs[] = {
        {"BODY", "TARGET"}, {"TARGET", "CORD"}, {"CORD", "CORD"}, {"CORD", "BODY"}};
    for (const auto& [a, b] : pairs) {
        // The reference runs on the full CT lattice with no cropping, so a border cut too tight by
        // the tool would show as a different surface distance.
        const auto whole = motion::overlap(mask(a), mask(b), grid);
        ASSERT_TRUE(whole.has_value()) << a << " " << b;
        const json r = p.ok("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", a}}},
                                                   {"b", {{"dataset", "ds1"}, {"structure", b}}}});
        // The reference is rounded exactly as the tool rounds, three decimals for Dice and two for
        // millimetres and volumes, so the values can be compared for equality.
        EXPECT_EQ(r["dice"], analysis::rounded(whole->dice, 3)) << a << " " << b;
        EXPECT_EQ(r["hd95_mm"], analysis::rounded(whole->p95, 2)) << a << " " << b;
        EXPECT_EQ(r["mean_surface_distance_mm"], analysis::rounded(whole->mean, 2)) << a << " " << b;
        EXPECT_EQ(r["a"]["volume_cm3"], analysis::rounded(whole->volume_a, 2)) << a << " " << b;
        const geometry::Vec3 shift = *whole->centroid_b - *whole->centroid_a;
        // Rounding a shift to two decimals moves it by at most 0.005 mm; 0.006 leaves a little
        // room for floating-point error.
        EXPECT_NEAR(r["centroid_shift_mm"][0].get<double>(), shift.x, 0.006) << a << " " << b;
        EXPECT_NEAR(r["centroid_shift_mm"][1].get<double>(), shift.y, 0.006) << a << " " << b;
        EXPECT_NEAR(r["centroid_shift_mm"][2].get<double>(), shift.z, 0.006) << a << " " << b;
    }
}

TEST(McpStructureTools, SecondStructureOutsideTheFirstLattice) {
    Phantoms p;
    // A bad series number ends the call before any volume is loaded.
    EXPECT_EQ(p.error("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                             {"b", {{"dataset", "ds1"}, {"structure", "TARGET"}, {"series", 0u}}}}),
              "series numbers start at 1");
    // An empty cache shows that the refusal came before any voxels were read. The check has to
    // stay ahead of the comparison further down, which does need the volume.
    EXPECT_TRUE(p.core.session().datasets()[0].volume_cache.empty());
    gen_test_data::GenParams far;
    // At 600 mm along x the second phantom lies wholly off the first one's lattice. Its target
    // then rasterizes to nothing there, and the tool names b in an error instead of returning a
    // Dice of 0.
    far.phantom_shift_x = 600.0;
    ASSERT_TRUE(gen_test_data::generate(p.base / "r" / "far", far, [](std::string_view) {}));
    ASSERT_TRUE(call(p.core, "open_dataset", {{"path", "root1/far"}}).ok);
    EXPECT_EQ(p.error("compare_structures", {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                                             {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}}),
              "b, rasterized on a's lattice: 'TARGET' is empty on the reference phase");
}

TEST(McpStructureTools, ThroughTheDevDriver) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    qrv::testing::copy_phantom(base / "r" / "study");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the driver starts and reads the file.
    std::ofstream(base / "mcp.toml") << fmt::format("roots = [\"{}\"]\nphi_policy = \"redact\"\n",
                                                    (base / "r").string());
    // One process runs all four calls in a single session, given as pairs of tool name and JSON
    // arguments. The order matters: the later calls rely on ds1 from the first and on the
    // structure T filed by the second.
    const auto run = qrv::testing::run_command(
        std::string(qrv::testing::dev_exe()) + " mcp-call --config " + qrv::testing::quoted(base / "mcp.toml") +
        " open_dataset '{\"path\":\"root1/study\"}'"
        " combine_structures "
        "'{\"dataset\":\"ds1\",\"op\":\"union\",\"operands\":[{\"structure\":\"TARGET\"}],\"name\":\"T\"}'"
        " compare_structures "
        "'{\"a\":{\"dataset\":\"ds1\",\"structure\":\"TARGET\"},\"b\":{\"dataset\":\"ds1\",\"structure\":\"T\"}}'"
        " compute_dvh '{\"dataset\":\"ds1\",\"structures\":[{\"structure\":\"T\"}]}'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<json> out;
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    // The driver prints one line of JSON per call, in the order of the calls, so out[1] is the
    // combination and out[3] the DVH.
    ASSERT_EQ(out.size(), 4u) << run.output;
    EXPECT_EQ(out[1]["result"]["set"], "Segmentations 1");
    // T is a union of TARGET alone, hence an exact copy, and a Dice of 1 also shows that the
    // second call's result reached the third.
    EXPECT_EQ(out[2]["result"]["dice"], 1.0);
    EXPECT_EQ(out[3]["result"]["structures"][0]["structure"], "T");
}

}  // namespace
}  // namespace qrv::mcp::tools
