// The 4D workflow tools as a client sees them, on the generated 4D CT (ten phases, the target
// moving along y by up to 8 mm, each phase with its own structure set) and a phantom moved 20 mm
// along x in its own frame of reference (the "cardiac CT"): the plain group run and its reuse,
// the anchored run, the motion analysis and its report, and the refusals that file nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/group.hpp"
#include "analysis/motion_report.hpp"
#include "analysis/motion_run.hpp"
#include "analysis/select.hpp"
#include "mcp/tools/fourd_motion.hpp"
#include "rt/gen_test_data.hpp"
#include "support/mcp_fixture.hpp"
#include "support/motion_front_ends.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

constexpr int kPhases = 10;

// r1/4d: the 4D CT; r1/heart: the moved phantom; r1/bare: the 4D CT without its structure sets;
// r1/gap: the 4D CT with the 30 % phase's structure set left out; r1/one: the 4D CT with only the
// 30 % phase's structure set; r1/named: the 4D CT with the 50 % phase described "CT exhale" (and a
// second structure set there, its TARGET named "EXHALE TARGET": drawn only outside the group) and
// the 60 % phase "CT 65%".
const fs::path& roots() {
    static TempDir dir;
    static const bool made = [] {
        const fs::path r1 = dir / "r1";
        const auto gen = qrv::testing::run_command(fmt::format("{} gen-test-data --4d {} {}", qrv::testing::dev_exe(),
                                                               kPhases, qrv::testing::quoted(r1 / "4d")));
        if (gen.status != 0) {
            ADD_FAILURE() << gen.output;
            return false;
        }
        gen_test_data::GenParams heart;
        heart.extras = false;
        heart.phantom_shift_x = 20.0;
        if (!gen_test_data::generate(r1 / "heart", heart, [](std::string_view) {})) return false;
        fs::copy(r1 / "4d", r1 / "bare", fs::copy_options::recursive);
        for (const auto& e : fs::recursive_directory_iterator(r1 / "bare"))
            if (e.path().filename().string().starts_with("RS")) fs::remove(e.path());
        // One phase without a structure set of its own.
        fs::copy(r1 / "4d", r1 / "gap", fs::copy_options::recursive);
        fs::remove(r1 / "gap" / "P03" / "RS_synth.dcm");
        // The structures drawn on the 30 % phase only.
        fs::copy(r1 / "4d", r1 / "one", fs::copy_options::recursive);
        for (const auto& e : fs::recursive_directory_iterator(r1 / "one"))
            if (e.path().filename().string().starts_with("RS") && e.path().parent_path().filename() != "P03")
                fs::remove(e.path());
        // The 50 % phase described "CT exhale", and the 60 % phase "CT 65%".
        fs::copy(r1 / "4d", r1 / "named", fs::copy_options::recursive);
        for (const auto& [folder, description] : {std::pair{"P05", "CT exhale"}, std::pair{"P06", "CT 65%"}}) {
            const auto mod =
                qrv::testing::run_command(fmt::format("dcmodify -nb -m \"SeriesDescription={}\" {}/CT*", description,
                                                      qrv::testing::quoted(r1 / "named" / folder)));
            if (mod.status != 0) {
                ADD_FAILURE() << mod.output;
                return false;
            }
        }
        const fs::path outside = r1 / "named" / "P05" / "RS_outside.dcm";
        fs::copy_file(r1 / "named" / "P05" / "RS_synth.dcm", outside);
        const auto renamed = qrv::testing::run_command(
            fmt::format("dcmodify -nb -gin -m \"(3006,0020)[1].(3006,0026)=EXHALE TARGET\" {} 2>&1",
                        qrv::testing::quoted(outside)));
        if (renamed.status != 0) {
            ADD_FAILURE() << renamed.output;
            return false;
        }
        return true;
    }();
    EXPECT_TRUE(made);
    static const fs::path p = fs::canonical(dir.path());
    return p;
}

struct Session4D {
    TempDir out;
    Core core = qrv::testing::core_with([this] {
        config::Config c;
        c.roots = {roots() / "r1"};
        c.output_dir = fs::canonical(out.path());
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }());
    std::string group;                    // the group's name
    std::vector<std::string> labels;      // phase labels in order
    std::vector<std::uint32_t> numbers;   // their series numbers
    Session4D() {
        EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/4d"}}).result["dataset"], "ds1");
        EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/heart"}}).result["dataset"], "ds2");
        EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/bare"}}).result["dataset"], "ds3");
        const auto listed = call(core, "list_4d_groups", {{"dataset", "ds1"}});
        EXPECT_EQ(listed.result["groups"].size(), 1u) << listed.result.dump();
        const json& g = listed.result["groups"][0];
        group = g["name"];
        for (const auto& m : g["members"])
            if (m["role"] == "phase") {
                labels.push_back(m["label"]);
                numbers.push_back(m["series"]);
            }
        EXPECT_EQ(labels.size(), std::size_t(kPhases));
        EXPECT_EQ(g["default_reference"], "0%");
    }
    const loader::LoadedStudy& study(const std::string& handle) { return (*core.session().dataset(handle))->study; }
    std::size_t seg_count(const std::string& handle) { return study(handle).seg_series.size(); }
    std::size_t roi_count(const std::string& handle) {
        std::size_t n = 0;
        for (const auto& s : study(handle).structure_sets) n += s.rois.size();
        return n;
    }
};

// Few iterations keep a run over ten phases short.
json quick(json args) {
    args["levels"] = 2u;
    args["iterations"] = 20u;
    args["samples"] = 2000u;
    return args;
}

std::string error_of(Core& core, const std::string& tool, const json& args) {
    const auto out = call(core, tool, args);
    EXPECT_FALSE(out.ok) << tool << " " << args.dump() << " -> " << out.result.dump();
    return out.error;
}

// The centroid of a structure drawn on the phase's own series (or of a segment of a segmentation
// series bound to it), on that phase's lattice.
std::optional<geometry::Vec3> centroid_on(Session4D& s, const workflow::select::Structure& st,
                                          const std::string& series_uid) {
    const auto& study = s.study("ds1");
    for (std::size_t i = 0; i < study.series.size(); ++i)
        if (study.series[i].series_instance_uid == series_uid) {
            progress::Progress quiet;
            const auto grid = s.core.session().grid("ds1", i, quiet);
            if (!grid) return std::nullopt;
            const auto mask = st.mask_on(*grid);
            if (!mask) return std::nullopt;
            return motion::centroid_mm(*mask, *grid);
        }
    return std::nullopt;
}

std::string series_uid(Session4D& s, std::size_t phase) {
    return s.study("ds1").series[s.numbers[phase] - 1].series_instance_uid;
}

// ---- the report object ---------------------------------------------------------------------

motion::PhaseSample sample(std::string phase, geometry::Vec3 c, double volume) {
    motion::PhaseSample s;
    s.phase = std::move(phase);
    s.centroid = c;
    s.volume = volume;
    return s;
}

TEST(McpMotionReportJson, RoundsCleansAndWordsTheCorrelations) {
    motion::MotionReport r;
    r.title = "#1 ds1 \u00B7 4D \u00B7 ref 0%";
    r.phases = {"0%", " 50%\n", "90%"};
    r.reference_phase = "0%";
    motion::Track t;
    t.name = "TARGET";
    t.model = motion::MotionModel::AsContoured;
    t.reference = 1;
    t.samples = {sample("0%", {0, 0, 0}, 0.125), sample("50%", {0, 3, 4}, std::nan("")), sample("90%", {0, 0, 8}, 1)};
    r.tracks.push_back(t);
    motion::Track single;
    single.name = "CORD";
    single.samples = {sample("0%", {1, 2, 3}, 2)};
    r.reference_tracks.push_back(single);
    r.correlations.push_back({"TARGET",
                              motion::MotionModel::Rigid,
                              {{"RL", -0.95, 0.0004}, {"AP", 0.3, std::nan("")}, {"SI", 0.2999, 0.5}}});
    motion::RegQa with;
    with.phase = "50%";
    with.model = motion::MotionModel::Deformable;
    with.text = "MSD 1.0 \u25B6 0.5";
    with.image_dice = std::make_pair(0.5, 0.98765);
    with.structure_dice = {{"TARGET", 0.98765}};
    with.folding_pct = 0.125;
    with.warnings = {"the transform folds at 0.13 % of points"};
    motion::RegQa without = with;
    without.warnings.clear();
    without.image_dice.reset();
    r.quality = {with, without};
    r.itvs.push_back({"TARGET", "ITV TARGET +2mm (rigid)", 2.345, 0.125, motion::MotionModel::Rigid});
    r.itvs.push_back({"TARGET", "ITV TARGET (deformable)", 0.0, 0.1, motion::MotionModel::Deformable,
                      "built from the deformable model, which may under-read 'TARGET' (see the notes)"});

    const json j = fourd::report_json(r);
    EXPECT_EQ(j["run_name"], r.title);
    EXPECT_EQ(j["phases"], (json{"0%", "50%", "90%"}));
    EXPECT_EQ(j["reference_structure"], nullptr);
    const json& tr = j["tracks"][0];
    EXPECT_EQ(tr["peak_to_peak_mm"], 8.0);
    EXPECT_EQ(tr["model"], "as contoured");
    EXPECT_EQ(tr["reference_phase"], "50%");
    EXPECT_EQ(tr["displacements_mm"], (json{{0, -3, -4}, {0, 0, 0}, {0, -3, 4}}));
    EXPECT_EQ(tr["phases"][0], (json{{"centroid_mm", {0, 0, 0}}, {"phase", "0%"}, {"volume_cm3", 0.13}}));
    EXPECT_EQ(tr["phases"][1]["volume_cm3"], nullptr);
    const json& one = j["reference_tracks"][0];
    EXPECT_EQ(one["peak_to_peak_mm"], 0.0);
    EXPECT_EQ(one["displacements_mm"], (json{{0, 0, 0}}));
    EXPECT_EQ(one["model"], "rigid");

    const json& axes = j["correlations"][0]["axes"];
    EXPECT_EQ(axes[0], (json{{"axis", "RL"}, {"p", 0.0}, {"r", -0.95}, {"synchrony", "very high"}}));
    EXPECT_EQ(axes[1]["synchrony"], "low");
    EXPECT_EQ(axes[1]["p"], nullptr);
    EXPECT_EQ(axes[2]["synchrony"], "negligible");
    EXPECT_EQ(axes[1]["r"], 0.3);
    EXPECT_EQ(axes[2]["r"], 0.3);

    EXPECT_EQ(j["qa"][0]["image_dice"], 0.988);
    EXPECT_EQ(j["qa"][0]["image_dice_before"], 0.5);
    EXPECT_EQ(j["qa"][0]["structure_dice"], (json{{{"dice", 0.988}, {"structure", "TARGET"}}}));
    EXPECT_EQ(j["qa"][0]["folding_pct"], 0.13);
    EXPECT_EQ(j["qa"][0]["registration"], with.text);
    EXPECT_EQ(j["qa"][1]["image_dice"], nullptr);
    EXPECT_EQ(j["qa"][1]["image_dice_before"], nullptr);
    EXPECT_EQ(j["qa"][0]["warnings"], (json{"the transform folds at 0.13 % of points"}));
    EXPECT_EQ(j["qa"][1]["warnings"], json::array());
    EXPECT_EQ(j["qa"][1].size(), 9u);
    EXPECT_EQ(j["itvs"][0], (json{{"margin_mm", 2.345},
                                  {"model", "rigid"},
                                  {"structure", "ITV TARGET +2mm (rigid)"},
                                  {"target", "TARGET"},
                                  {"volume_cm3", 0.13},
                                  {"warning", nullptr}}));
    EXPECT_EQ(j["itvs"][1]["warning"],
              "built from the deformable model, which may under-read 'TARGET' (see the notes)");
}

// ---- the group runs ------------------------------------------------------------------------

TEST(McpGroupTool, RefusalsComeFirstAndFileNothing) {
    Session4D s;
    const json base = {{"dataset", "ds1"}, {"group", "1"}, {"structures", {{{"structure", "TARGET"}}}}};
    const json anchored = {
        {"dataset", "ds3"}, {"group", "1"}, {"source_dataset", "ds2"}, {"anchor", {{"structure", "TARGET"}}}};
    const std::string rigid = "a run onto a 4D group needs a deformable method: the phases differ by breathing";
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"land", "Segmentation"}}, "land must be segmentation or structure_set (got 'Segmentation')"},
        {{{"land", " seg "}}, "land must be segmentation or structure_set (got 'seg')"},
        {{{"method", "elastix_rigid"}}, rigid},
        {{{"method", "elastix_rigid"}, {"anchor", {{"structure", "TARGET"}}}}, rigid},
        {{{"method", "bspline"}},
         "method must be elastix_rigid, elastix_bspline or plastimatch_bspline (got 'bspline')"},
        {{{"group", "2"}}, "no 4D group '2' in ds1; there are 1 (see list_4d_groups)"},
        {{{"dataset", "ds9"}}, "no open dataset 'ds9'"},
        {{{"source_dataset", "ds8"}}, "no open dataset 'ds8'"},
        {{{"source_series", 0u}}, "series numbers start at 1"},
        {{{"structures", {{{"structure", "HEART"}}}}}, "no structure 'HEART' in ds1; known: "},
    };
    for (const auto& [extra, message] : refusals) {
        json args = base;
        args.update(extra);
        const std::string e = error_of(s.core, "propagate_to_group", args);
        EXPECT_TRUE(e.starts_with(message)) << extra.dump() << " -> " << e;
    }

    const std::vector<std::pair<json, std::string>> anchored_refusals = {
        {{{"anchor_by", "Intensity"}, {"dataset", "ds1"}}, "anchor_by must be contours or intensity (got 'Intensity')"},
        {{{"anchor", {{"structure", "HEART"}}}, {"dataset", "ds1"}}, "no structure 'HEART' in ds2; known: "},
        // Blanks only select contours; the bare copy still fails on its first phase.
        {{{"anchor_by", "  "}},
         "no structure 'TARGET' for phase '0%' of ds3; an anchored run needs it contoured on every phase"},
    };
    for (const auto& [extra, message] : anchored_refusals) {
        json args = anchored;
        args.update(extra);
        const std::string e = error_of(s.core, "propagate_to_group", args);
        EXPECT_TRUE(e.starts_with(message)) << extra.dump() << " -> " << e;
        EXPECT_TRUE(s.core.session().group_registrations().empty()) << "refused only after registering: " << e;
    }

    // Another phase's contour never stands in for a phase's own.
    ASSERT_EQ(call(s.core, "open_dataset", {{"path", "root1/gap"}}).result["dataset"], "ds4");
    json gap = anchored;
    gap["dataset"] = "ds4";
    EXPECT_EQ(error_of(s.core, "propagate_to_group", gap),
              "no structure 'TARGET' for phase '30%' of ds4; an anchored run needs it contoured on every phase");
    EXPECT_EQ(error_of(s.core, "analyse_motion",
                       {{"dataset", "ds4"},
                        {"group", "1"},
                        {"targets", {{{"structure", "TARGET"}}}},
                        {"rigid", false},
                        {"deformable", false}}),
              "the 'as contoured' model needs a target that every phase carries");

    EXPECT_TRUE(s.core.session().group_registrations().empty());
    EXPECT_TRUE(s.core.session().runs().empty());
    EXPECT_EQ(s.seg_count("ds1"), 0u);
    EXPECT_EQ(s.seg_count("ds3"), 0u);
    EXPECT_EQ(s.seg_count("ds4"), 0u);
}

TEST(McpGroupTool, PlainRunLandsOnEveryPhaseAndIsReused) {
    Session4D s;
    const json args = quick({{"dataset", "ds1"},
                             {"group", "1"},
                             {"source_series", s.numbers[0]},
                             {"structures", {{{"structure", "TARGET"}}}}});
    const auto first = call(s.core, "propagate_to_group", args);
    ASSERT_TRUE(first.ok) << first.error;
    const json& r = first.result;
    EXPECT_EQ(r["greg"], "greg1");
    EXPECT_EQ(r["transforms_reused"], 0);
    EXPECT_EQ(r["group"], s.group);
    EXPECT_EQ(r["source"], (json{{"chosen", "given"}, {"dataset", "ds1"}, {"phase", "0%"}, {"series", s.numbers[0]}}));
    ASSERT_EQ(r["phases"].size(), std::size_t(kPhases));
    const auto& study = s.study("ds1");
    ASSERT_EQ(study.seg_series.size(), std::size_t(kPhases));
    for (std::size_t k = 0; k < kPhases; ++k) {
        const json& ph = r["phases"][k];
        const std::string label = s.group + " " + s.labels[k];
        EXPECT_EQ(ph["phase"], s.labels[k]);
        EXPECT_EQ(ph["landed_as"], "segmentation series");
        EXPECT_EQ(ph["set"], label);
        EXPECT_NE(ph["registration"], "transform reused");
        // The source is the first phase's own series: that phase is carried through the identity,
        // unregistered, and warns of nothing; the others register and improve.
        const auto& warnings = ph["warnings"];
        const bool stuck = std::any_of(warnings.begin(), warnings.end(), [](const json& w) {
            return w.get<std::string>().starts_with("the similarity did not improve: ");
        });
        EXPECT_FALSE(stuck) << s.labels[k] << " " << warnings.dump();
        EXPECT_EQ(ph["registration"] == workflow::group::kSourcePhaseNote, k == 0) << ph["registration"];
        if (k == 0) {
            EXPECT_EQ(warnings, json::array());
        }
        ASSERT_EQ(ph["structures"].size(), 1u);
        EXPECT_EQ(ph["structures"][0]["structure"], "TARGET");
        EXPECT_EQ(ph["structures"][0]["rigid_residual_mm"], nullptr);
        EXPECT_GT(ph["structures"][0]["voxels"].get<std::uint64_t>(), 0u);
        // Filed on the phase's own series, and lying over the phase's own target.
        const auto& seg = study.seg_series[k];
        EXPECT_EQ(seg.description, label);
        EXPECT_EQ(seg.referenced_series_uid, series_uid(s, k));
        const auto landed = workflow::select::Structure::from_segment(seg, 0);
        const auto own = workflow::select::find_drawn_on(study, "TARGET", series_uid(s, k));
        ASSERT_TRUE(landed && own);
        // The phase's own contour is the one read from its file, never the copy just landed. The
        // target moves inside a body that stands still: one rigid transform of the whole image
        // follows only part of the target's motion, so the landed copy lies between the source
        // phase's target and the phase's own (nearer the source), never beyond either.
        const auto source_own = workflow::select::find_drawn_on(study, "TARGET", series_uid(s, 0));
        ASSERT_TRUE(source_own);
        const auto a = centroid_on(s, *landed, series_uid(s, k));
        const auto b = centroid_on(s, *own, series_uid(s, k));
        const auto c = centroid_on(s, *source_own, series_uid(s, 0));
        ASSERT_TRUE(a && b && c);
        const std::string where =
            fmt::format("{} landed {:.2f}, own {:.2f}, source {:.2f}", s.labels[k], a->y, b->y, c->y);
        EXPECT_GE(a->y, std::min(b->y, c->y) - 1.0) << where;
        EXPECT_LE(a->y, std::max(b->y, c->y) + 1.0) << where;
        EXPECT_LE(std::abs(a->y - c->y), std::abs(b->y - c->y) + 1.0) << where;
    }

    // The same call again takes every transform of greg1 and replaces it.
    const auto second = call(s.core, "propagate_to_group", args);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.result["greg"], "greg2");
    EXPECT_EQ(second.result["transforms_reused"], kPhases - 1);
    for (std::size_t k = 0; k < kPhases; ++k)
        EXPECT_EQ(second.result["phases"][k]["registration"],
                  k == 0 ? std::string(workflow::group::kSourcePhaseNote) : "transform reused");
    const auto& gregs = s.core.session().group_registrations();
    ASSERT_EQ(gregs.size(), 1u);
    EXPECT_EQ(gregs[0].handle, "greg2");
    EXPECT_EQ(study.seg_series.size(), std::size_t(2 * kPhases));

    // Register only: nothing filed, still a group registration.
    json none = args;
    none["structures"] = json::array();
    const auto bare = call(s.core, "propagate_to_group", none);
    ASSERT_TRUE(bare.ok) << bare.error;
    EXPECT_EQ(bare.result["greg"], "greg3");
    for (const auto& ph : bare.result["phases"]) {
        EXPECT_EQ(ph["structures"], json::array());
        EXPECT_EQ(ph["set"], "");
    }
    EXPECT_EQ(study.seg_series.size(), std::size_t(2 * kPhases));

    // Into each phase's own structure set, under a counted name.
    auto own_set = [&](std::size_t k) -> const rtstruct::StructureSet& {
        return *std::find_if(study.structure_sets.begin(), study.structure_sets.end(),
                             [&](const auto& x) { return x.referenced_series_uid == series_uid(s, k); });
    };
    for (const char* land : {" structure_set ", "rtstruct"}) {
        json into = args;
        into["land"] = land;
        std::vector<std::size_t> rois;
        for (std::size_t k = 0; k < kPhases; ++k) rois.push_back(own_set(k).rois.size());
        const std::size_t all = s.roi_count("ds1");
        const std::size_t sets = study.structure_sets.size();
        const auto landed = call(s.core, "propagate_to_group", into);
        ASSERT_TRUE(landed.ok) << landed.error;
        EXPECT_EQ(study.structure_sets.size(), sets) << land;
        EXPECT_EQ(s.roi_count("ds1"), all + kPhases) << land;
        for (std::size_t k = 0; k < kPhases; ++k) {
            const json& ph = landed.result["phases"][k];
            EXPECT_EQ(ph["landed_as"], "structure set");
            EXPECT_EQ(ph["set"], own_set(k).label);
            EXPECT_EQ(own_set(k).rois.size(), rois[k] + 1) << land << " " << s.labels[k];
        }
    }
}

// A phase described "CT exhale" is in no group and an uneven step is a phase missing or
// mislabelled: the listing and the opening both say so; the sound group says nothing.
TEST(McpFourDList, PhasesLeftOutOrSteppingUnevenlyAreNamed) {
    Session4D s;
    EXPECT_EQ(call(s.core, "list_4d_groups", {{"dataset", "ds1"}}).result["groups"][0]["notes"], json::array());
    const auto opened = call(s.core, "open_dataset", {{"path", "root1/named"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const auto listed = call(s.core, "list_4d_groups", {{"dataset", "ds4"}});
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.result["groups"].size(), 1u);
    const json& g = listed.result["groups"][0];
    EXPECT_EQ(g["members"].size(), std::size_t(kPhases - 1 + 2)) << g.dump();
    std::size_t exhale = 0;
    for (const auto& series : opened.result["series"])
        if (series["description"] == "CT exhale") exhale = series["number"];
    ASSERT_NE(exhale, 0u);
    const json want = {fmt::format("series {} 'CT exhale' is not in the group: 'exhale' names a breathing state but "
                                   "no phase percentage; make a group by hand to take it in",
                                   exhale),
                       "the phases step unevenly: 10 apart, but not from 40% to 65%, 65% to 70%; a phase may be "
                       "missing or mislabelled"};
    EXPECT_EQ(g["notes"], want);
    ASSERT_EQ(opened.result["fourd_groups"].size(), 1u);
    EXPECT_EQ(opened.result["fourd_groups"][0]["notes"], want);
}

// Named without a source series, the structures are carried from the phase whose images their
// structure set references, not from the series on display; the result says which and why, and
// that phase itself is carried unregistered.
TEST(McpGroupTool, WithoutASourceCarriesFromThePhaseTheSetReferences) {
    Session4D s;
    ASSERT_EQ(call(s.core, "open_dataset", {{"path", "root1/one"}}).result["dataset"], "ds4");
    const auto& study = s.study("ds4");
    ASSERT_NE(study.series[study.active_series].series_instance_uid, study.series[s.numbers[3] - 1].series_instance_uid)
        << "the displayed series must not be the contoured phase for this test to show anything";
    const auto out = call(s.core, "propagate_to_group",
                          quick({{"dataset", "ds4"}, {"group", "1"}, {"structures", {{{"structure", "TARGET"}}}}}));
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["source"],
              (json{{"chosen", "drawn on"}, {"dataset", "ds4"}, {"phase", "30%"}, {"series", s.numbers[3]}}));
    ASSERT_EQ(r["phases"].size(), std::size_t(kPhases));
    const json& own = r["phases"][3];
    EXPECT_EQ(own["phase"], "30%");
    EXPECT_EQ(own["registration"], workflow::group::kSourcePhaseNote);
    EXPECT_EQ(own["warnings"], json::array());
    // Carried through the identity: what landed is the contour as drawn, voxel for voxel.
    const auto drawn =
        workflow::select::find_drawn_on(study, "TARGET", study.series[s.numbers[3] - 1].series_instance_uid);
    ASSERT_TRUE(drawn);
    progress::Progress quiet;
    const auto grid = s.core.session().grid("ds4", s.numbers[3] - 1, quiet);
    ASSERT_TRUE(grid);
    const auto mask = drawn->mask_on(*grid);
    ASSERT_TRUE(mask);
    EXPECT_EQ(own["structures"][0]["voxels"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(std::count(mask->begin(), mask->end(), std::uint8_t{1})));
    for (std::size_t k = 0; k < kPhases; ++k) {
        if (k != 3) {
            EXPECT_NE(r["phases"][k]["registration"], workflow::group::kSourcePhaseNote) << k;
        }
    }

    // Register only, nothing named: the displayed series, said so.
    const auto bare = call(s.core, "propagate_to_group", quick({{"dataset", "ds4"}, {"group", "1"}}));
    ASSERT_TRUE(bare.ok) << bare.error;
    EXPECT_EQ(bare.result["source"]["chosen"], "displayed");
    EXPECT_EQ(bare.result["source"]["series"], study.active_series + 1);
}

TEST(McpGroupTool, AnchoredRunFromASeparatePhantom) {
    Session4D s;
    const json args = quick({{"dataset", "ds1"},
                             {"group", "1"},
                             {"source_dataset", "ds2"},
                             {"anchor", {{"structure", "TARGET"}}},
                             {"anchor_margin_mm", 10.0},
                             {"structures", {{{"structure", "CORD"}}}},
                             {"keep_shape", true}});
    const auto out = call(s.core, "propagate_to_group", args);
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["greg"], "greg1");
    EXPECT_EQ(r["anchor"], "TARGET");
    EXPECT_EQ(r["anchor_by"], "contours");
    EXPECT_EQ(r["stages"], "centroids, rigid, deformable");
    EXPECT_EQ(r["source"], (json{{"chosen", "drawn on"}, {"dataset", "ds2"}, {"phase", nullptr}, {"series", 1}}));
    EXPECT_EQ(r["note"],
              "each phase's transform maps the phase onto the source; the anchor's Dice against the phase's own "
              "contour is the check on everything that travelled with it");
    ASSERT_EQ(r["phases"].size(), std::size_t(kPhases));
    EXPECT_GE(r["worst_anchor_dice"].get<double>(), 0.85);
    for (const auto& ph : r["phases"]) {
        const json& c = ph["anchor_check"];
        EXPECT_EQ(c["verdict"], "good") << c.dump();
        EXPECT_GE(c["dice"].get<double>(), 0.85);
        EXPECT_EQ(c["anchor"], "TARGET");
        EXPECT_NEAR(c["initial_shift_mm"].get<double>(), 20.0, 9.0);
        EXPECT_NE(c["deformable"], nullptr);
        EXPECT_NE(c["displacement_p95_mm"], nullptr);
        EXPECT_NE(c["folded_fraction"], nullptr);
        ASSERT_TRUE(c["centroid_shift_mm"].is_array());
        ASSERT_EQ(ph["structures"].size(), 2u);
        EXPECT_EQ(ph["structures"][0]["structure"], "CORD");
        EXPECT_NE(ph["structures"][0]["rigid_residual_mm"], nullptr);
        EXPECT_EQ(ph["structures"][1]["structure"], "TARGET_prop");
        EXPECT_EQ(ph["structures"][1]["rigid_residual_mm"], nullptr);
        const std::string reg = ph["registration"];
        EXPECT_TRUE(reg.starts_with("contours rigid ") && reg.find(" \u00B7 TARGET Dice ") != std::string::npos) << reg;
    }

    // The rigid stage alone, under another name for the landed anchor; it replaces greg1.
    json rigid = args;
    rigid["rigid_only"] = true;
    rigid["anchor_landed_as"] = "heart check ";
    rigid["structures"] = json::array();
    const auto ro = call(s.core, "propagate_to_group", rigid);
    ASSERT_TRUE(ro.ok) << ro.error;
    EXPECT_EQ(ro.result["stages"], "centroids, rigid");
    EXPECT_EQ(ro.result["greg"], "greg2");
    for (const auto& ph : ro.result["phases"]) {
        const json& c = ph["anchor_check"];
        EXPECT_EQ(c["deformable"], nullptr);
        EXPECT_EQ(c["displacement_p95_mm"], nullptr);
        EXPECT_EQ(c["folded_fraction"], nullptr);
        ASSERT_EQ(ph["structures"].size(), 1u);
        // The result shows the name cleaned; the segment keeps it exactly.
        EXPECT_EQ(ph["structures"][0]["structure"], "heart check");
    }
    EXPECT_EQ(s.study("ds1").seg_series.back().segments.at(0).name, "heart check ");
    ASSERT_EQ(s.core.session().group_registrations().size(), 1u);

    // A plain run of the same source onto the same group takes the anchored transforms.
    json plain = quick({{"dataset", "ds1"}, {"group", "1"}, {"source_dataset", "ds2"}});
    const auto reused = call(s.core, "propagate_to_group", plain);
    ASSERT_TRUE(reused.ok) << reused.error;
    EXPECT_EQ(reused.result["transforms_reused"], kPhases);
    EXPECT_EQ(reused.result["greg"], "greg3");
}

// ---- the motion run and its report ---------------------------------------------------------

TEST(McpMotionTool, RefusalsFileNothing) {
    Session4D s;
    const json base = {{"dataset", "ds1"}, {"group", "1"}, {"targets", {{{"structure", "TARGET"}}}}};
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"targets", json::array()}, {"dataset", "ds9"}}, "name at least one target structure"},
        {{{"dataset", "ds9"}}, "no open dataset 'ds9'"},
        {{{"group", "x"}}, "no 4D group 'x' in ds1; there are 1 (see list_4d_groups)"},
        {{{"reference_phase", "55%"}}, "the group has no phase '55%'; the phases are 0%, 10%, 20%, "},
        {{{"phases", {"0%", "nope"}}}, "select at least one phase besides the reference"},
        {{{"rigid", false}, {"deformable", false}, {"contoured", false}},
         "choose at least one model (rigid / deformable / as contoured)"},
        {{{"targets", {{{"structure", "HEART"}}}}},
         "'HEART' is not drawn on the reference phase 0%, nor on any other series of the study"},
    };
    for (const auto& [extra, message] : refusals) {
        json args = base;
        args.update(extra);
        const std::string e = error_of(s.core, "analyse_motion", args);
        EXPECT_TRUE(e.starts_with(message)) << extra.dump() << " -> " << e;
    }
    EXPECT_TRUE(s.core.session().runs().empty());
    EXPECT_EQ(s.seg_count("ds1"), 0u);
    EXPECT_EQ(error_of(s.core, "motion_report", {{"run", "run1"}}), "no motion run 'run1'");
}

TEST(McpMotionToolSlow, TracksTheTargetFilesTheItvAndReportsAgain) {
    Session4D s;
    // The server's own registration settings: fewer iterations leave the deformable model short
    // of the early phases' small shifts.
    const json args = {{"dataset", "ds1"},
                       {"group", "1"},
                       {"targets", {{{"structure", "TARGET"}}}},
                       {"reference_structure", {{"structure", "CORD"}}}};
    const auto out = call(s.core, "analyse_motion", args);
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["run"], "run1");
    EXPECT_EQ(r["dataset"], "ds1");
    EXPECT_EQ(r["group"], s.group);
    EXPECT_EQ(r["filed_series"], (json{"4D ITV - " + s.group}));
    const json& rep = r["report"];
    EXPECT_EQ(rep["run_name"], "#1 ds1 \u00B7 " + s.group + " \u00B7 ref 0%");
    EXPECT_EQ(rep["reference_phase"], "0%");
    EXPECT_EQ(rep["reference_structure"], "CORD");
    EXPECT_EQ(rep["phases"].size(), std::size_t(kPhases));

    std::map<std::string, double> p2p;
    for (const auto& t : rep["tracks"]) {
        EXPECT_EQ(t["target"], "TARGET");
        p2p[t["model"]] = t["peak_to_peak_mm"];
    }
    ASSERT_EQ(p2p.size(), 3u) << rep["tracks"].dump();
    EXPECT_NEAR(p2p["as contoured"], 8.0, 0.5);
    EXPECT_NEAR(p2p["rigid"], 8.0, 2.0);
    EXPECT_NEAR(p2p["deformable"], 8.0, 2.0);
    ASSERT_FALSE(rep["reference_tracks"].empty());
    for (const auto& t : rep["reference_tracks"]) EXPECT_LE(t["peak_to_peak_mm"].get<double>(), 1.5) << t.dump();
    ASSERT_FALSE(rep["correlations"].empty());
    for (const auto& c : rep["correlations"])
        for (const auto& a : c["axes"]) {
            EXPECT_TRUE(a.contains("r") && a.contains("p")) << a.dump();
            EXPECT_TRUE(a["synchrony"].is_string());
        }
    const double target_cm3 = rep["tracks"][0]["phases"][0]["volume_cm3"];
    ASSERT_FALSE(rep["itvs"].empty());
    for (const auto& itv : rep["itvs"]) EXPECT_GT(itv["volume_cm3"].get<double>(), target_cm3) << itv.dump();
    const auto& study = s.study("ds1");
    ASSERT_EQ(study.seg_series.size(), 1u);
    EXPECT_EQ(study.seg_series[0].referenced_series_uid, series_uid(s, 0));
    const std::string first_itv_uid = study.seg_series[0].series_instance_uid;

    // The report again, with the library's CSV; the run outlives its dataset.
    const auto again = call(s.core, "motion_report", {{"run", "run1"}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.result["report"], rep);
    EXPECT_EQ(again.result["csv"], s.core.session().runs()[0].report->csv());
    const auto lean = call(s.core, "motion_report", {{"run", "run1"}, {"include_csv", false}});
    ASSERT_TRUE(lean.ok);
    EXPECT_EQ(lean.result, (json{{"dataset", "ds1"}, {"report", rep}, {"run", "run1"}}));
    EXPECT_EQ(error_of(s.core, "motion_report", {{"run", "RUN1"}}), "no motion run 'RUN1'");

    // Two phases, per-phase series kept.
    json two = quick(args);
    two["phases"] = {"10%", "nope"};
    two["keep_phase_segs"] = true;
    const auto pair = call(s.core, "analyse_motion", two);
    ASSERT_TRUE(pair.ok) << pair.error;
    EXPECT_EQ(pair.result["run"], "run2");
    EXPECT_EQ(pair.result["report"]["phases"], (json{"0%", "10%"}));
    EXPECT_TRUE(pair.result["report"]["run_name"].get<std::string>().starts_with("#2 "));
    EXPECT_EQ(pair.result["filed_series"], (json{"4D ITV - " + s.group, "4D 10% - " + s.group}));
    // The second run's ITV series takes the first's place; its phase's series comes beside it.
    const auto& after = s.study("ds1");
    ASSERT_EQ(after.seg_series.size(), 2u);
    EXPECT_EQ(after.seg_series[0].description, "4D ITV - " + s.group);
    EXPECT_EQ(after.seg_series[1].description, "4D 10% - " + s.group);
    EXPECT_NE(after.seg_series[0].series_instance_uid, first_itv_uid);

    ASSERT_TRUE(call(s.core, "close_dataset", {{"dataset", "ds1"}}).ok);
    const auto closed = call(s.core, "motion_report", {{"run", "run1"}, {"include_csv", false}});
    ASSERT_TRUE(closed.ok) << closed.error;
    EXPECT_EQ(closed.result, lean.result);
}

// One 4D set, one request, one answer: the library's run, `qrv-dev motion` and the server's
// analyse_motion give the same phases, notes (the group's own among them: a phase described
// "CT exhale" left out, an uneven step), the same per-phase displacements of every model for the
// target and the reference structure and the same ITVs, take the same reference phase by default,
// and refuse a structure drawn only outside the group with the same text.
TEST(McpMotionToolSlow, OneSetGivesTheSameAnswerInEveryFrontEnd) {
    Session4D s;
    const fs::path folder = roots() / "r1" / "named";
    // The library.
    progress::Progress loading;
    auto study = loader::load_directory(folder, loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto lib = qrv::testing::short_motion_run(*study, {"TARGET"}, "CORD");
    ASSERT_TRUE(lib) << fmt::format("{:#}", lib.error());
    const auto& rep = lib->report;
    ASSERT_FALSE(rep.notes.empty()) << "the set no longer carries the group's notes";

    // The command line.
    const auto dev = qrv::testing::run_command(
        fmt::format("{} motion {} --targets TARGET --reference CORD --models rigid,as-contoured --levels 2 "
                    "--iterations 20 --samples 2000 --itv-margin 0 2>&1",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(folder)));
    ASSERT_EQ(dev.status, 0) << dev.output;
    const json cli = json::parse(dev.output);

    // The server.
    const auto opened = call(s.core, "open_dataset", {{"path", "root1/named"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const std::string ds = opened.result["dataset"];
    const auto served = call(s.core, "analyse_motion",
                             quick({{"dataset", ds},
                                    {"group", "1"},
                                    {"targets", {{{"structure", "TARGET"}}}},
                                    {"reference_structure", {{"structure", "CORD"}}},
                                    {"deformable", false}}));
    ASSERT_TRUE(served.ok) << served.error;
    const json& mcp = served.result["report"];

    json phases = json::array();
    for (const auto& p : rep.phases) phases.push_back(p);
    EXPECT_EQ(cli["phases"], phases);
    EXPECT_EQ(mcp["phases"], phases);
    EXPECT_EQ(cli["reference_phase"], rep.reference_phase);
    EXPECT_EQ(mcp["reference_phase"], rep.reference_phase);
    json notes = json::array();
    for (const auto& n : rep.notes) notes.push_back(n);
    EXPECT_EQ(cli["notes"], notes);
    EXPECT_EQ(mcp["notes"], notes);

    // The targets' tracks and the reference structure's (CORD, drawn on every phase: also read as
    // contoured), model by model.
    ASSERT_EQ(rep.tracks.size(), 2u);
    ASSERT_EQ(rep.reference_tracks.size(), 2u);
    for (const auto& [tracks, key] :
         {std::pair{&rep.tracks, "tracks"}, std::pair{&rep.reference_tracks, "reference_tracks"}}) {
        ASSERT_EQ(cli[key].size(), tracks->size()) << key;
        ASSERT_EQ(mcp[key].size(), tracks->size()) << key;
        for (std::size_t t = 0; t < tracks->size(); ++t) {
            const auto& track = (*tracks)[t];
            const std::string model = motion::label(track.model);
            EXPECT_EQ(cli[key][t]["model"], model) << key;
            EXPECT_EQ(mcp[key][t]["model"], model) << key;
            const auto d = track.displacements();
            ASSERT_EQ(cli[key][t]["samples"].size(), d.size()) << key << " " << model;
            ASSERT_EQ(mcp[key][t]["displacements_mm"].size(), d.size()) << key << " " << model;
            for (std::size_t k = 0; k < d.size(); ++k) {
                const double want[3] = {d[k].x, d[k].y, d[k].z};
                for (int a = 0; a < 3; ++a) {
                    // The command line prints the shortest text that reads back; the server rounds to
                    // hundredths.
                    EXPECT_EQ(std::stod(cli[key][t]["samples"][k]["displacement"][a].get<std::string>()), want[a])
                        << key << " " << model << " " << rep.phases[k];
                    EXPECT_NEAR(mcp[key][t]["displacements_mm"][k][a].get<double>(), want[a], 0.005 + 1e-9)
                        << key << " " << model << " " << rep.phases[k];
                }
            }
        }
    }
    ASSERT_EQ(rep.itvs.size(), 2u);
    ASSERT_EQ(cli["itvs"].size(), rep.itvs.size());
    ASSERT_EQ(mcp["itvs"].size(), rep.itvs.size());
    for (std::size_t i = 0; i < rep.itvs.size(); ++i) {
        const auto& itv = rep.itvs[i];
        EXPECT_EQ(cli["itvs"][i]["name"], itv.name);
        EXPECT_EQ(mcp["itvs"][i]["structure"], itv.name);
        EXPECT_EQ(std::stod(cli["itvs"][i]["volume_cm3"].get<std::string>()), itv.volume_cm3);
        EXPECT_NEAR(mcp["itvs"][i]["volume_cm3"].get<double>(), itv.volume_cm3, 0.005 + 1e-9);
        EXPECT_EQ(cli["itvs"][i]["warning"].is_null(), itv.warning.empty());
        EXPECT_EQ(mcp["itvs"][i]["warning"].is_null(), itv.warning.empty());
    }

    // A structure drawn only on the series outside the group is refused alike everywhere, with
    // where it is drawn and what to do; it is never measured from a copy on another series.
    const std::string refusal =
        "'EXHALE TARGET' is not drawn on the reference phase 0%: it is drawn on the series 'CT exhale', outside the "
        "group; carry it onto the group's phases first (a group propagation takes it from there), then run the "
        "motion again";
    workflow::motion::StudyRun run;
    run.targets = {"EXHALE TARGET"};
    run.models = {motion::MotionModel::Rigid, motion::MotionModel::AsContoured};
    const auto refused = workflow::motion::request_on_study(*study, run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()), refusal);
    const auto dev_refused = qrv::testing::run_command(
        fmt::format("{} motion {} --targets \"EXHALE TARGET\" --models rigid,as-contoured 2>&1",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(folder)));
    ASSERT_EQ(dev_refused.status, 1) << dev_refused.output;
    EXPECT_EQ(json::parse(dev_refused.output)["error"], refusal);
    EXPECT_EQ(error_of(s.core, "analyse_motion",
                       quick({{"dataset", ds}, {"group", "1"}, {"targets", {{{"structure", "EXHALE TARGET"}}}}})),
              refusal);
    // Named with its set, the same.
    EXPECT_EQ(error_of(s.core, "analyse_motion",
                       quick({{"dataset", ds},
                              {"group", "1"},
                              {"targets", {{{"structure", "EXHALE TARGET"}, {"set", "SynthStructs"}}}}})),
              refusal);
}

// The structures drawn on the 30 % phase alone: the group's listed default reference, the motion
// run's reference and the propagation's source are that phase on a fresh load and after one and two
// group propagations (landed as segmentations, then as a structure set), whose copies on every phase
// never count as drawn.
TEST(McpMotionToolSlow, TheReferenceStaysTheDrawnPhaseAfterGroupPropagations) {
    Session4D s;
    ASSERT_EQ(call(s.core, "open_dataset", {{"path", "root1/one"}}).result["dataset"], "ds4");
    const auto all_on_the_drawn_phase = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto listed = call(s.core, "list_4d_groups", {{"dataset", "ds4"}});
        ASSERT_TRUE(listed.ok) << listed.error;
        EXPECT_EQ(listed.result["groups"][0]["default_reference"], "30%");
        const auto run = call(s.core, "analyse_motion",
                              quick({{"dataset", "ds4"},
                                     {"group", "1"},
                                     {"targets", {{{"structure", "TARGET"}}}},
                                     {"deformable", false},
                                     {"contoured", false},
                                     {"phases", {"0%", "50%", "55%"}}}));
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_EQ(run.result["report"]["reference_phase"], "30%");
        EXPECT_EQ(run.result["report"]["phases"], (json{"0%", "30%", "50%"}));
        // A phase the group lacks is the report's last note.
        ASSERT_FALSE(run.result["report"]["notes"].empty());
        EXPECT_EQ(run.result["report"]["notes"].back(),
                  fmt::format("no phase '55%' in the group {}: it was left out", s.group));
    };
    all_on_the_drawn_phase("fresh");
    for (const char* land : {"segmentation", "structure_set"}) {
        const auto out = call(
            s.core, "propagate_to_group",
            quick({{"dataset", "ds4"}, {"group", "1"}, {"structures", {{{"structure", "TARGET"}}}}, {"land", land}}));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.result["source"]["phase"], "30%") << land;
        EXPECT_EQ(out.result["source"]["chosen"], "drawn on") << land;
        all_on_the_drawn_phase(land);
    }
}

// One 4D set, one group propagation: the library's run on the study, `qrv-dev group` and the server's
// propagate_to_group carry TARGET from the same phase and give the same phases, notes (the group's own
// among them), per-phase registrations and landed volumes. (The viewer's run is held against
// `qrv-dev group` by the viewer's own tests: this binary does not build the viewer.)
TEST(McpGroupToolSlow, OneSetGivesTheSameGroupAnswerInEveryFrontEnd) {
    Session4D s;
    const fs::path folder = roots() / "r1" / "named";
    // A metric line without its seconds: "MSD 812.4 ▶ 64.1  (80 iters".
    const auto untimed = [](const std::string& line) { return line.substr(0, line.rfind(',')); };

    // The library.
    progress::Progress loading;
    auto study = loader::load_directory(folder, loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    workflow::group::StudyRun run;
    run.structures = {"TARGET"};
    run.params.levels = 2;
    run.params.iterations = 20;
    run.params.samples = 2000;
    progress::Progress running;
    const auto lib = workflow::group::run_on_study(*study, run, running);
    ASSERT_TRUE(lib) << fmt::format("{:#}", lib.error());
    const auto& out = lib->outcome;
    ASSERT_FALSE(out.notes.empty()) << "the set no longer carries the group's notes";
    json notes = json::array();
    for (const auto& n : out.notes) notes.push_back(n);

    // The command line.
    const auto dev = qrv::testing::run_command(
        fmt::format("{} group {} --structures TARGET --levels 2 --iterations 20 --samples 2000 2>/dev/null",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(folder)));
    ASSERT_EQ(dev.status, 0) << dev.output;
    const json cli = json::parse(dev.output);

    // The server.
    const auto opened = call(s.core, "open_dataset", {{"path", "root1/named"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const auto served = call(
        s.core, "propagate_to_group",
        quick({{"dataset", opened.result["dataset"]}, {"group", "1"}, {"structures", {{{"structure", "TARGET"}}}}}));
    ASSERT_TRUE(served.ok) << served.error;
    const json& mcp = served.result;

    EXPECT_EQ(cli["source_phase"], lib->source_label);
    EXPECT_EQ(mcp["source"]["phase"], lib->source_label);
    EXPECT_EQ(cli["notes"], notes);
    EXPECT_EQ(mcp["notes"], notes);
    ASSERT_EQ(cli["phases"].size(), out.phases.size());
    ASSERT_EQ(mcp["phases"].size(), out.phases.size());
    for (std::size_t k = 0; k < out.phases.size(); ++k) {
        const auto& ph = out.phases[k];
        SCOPED_TRACE(ph.phase);
        const json& c = cli["phases"][k];
        const json& m = mcp["phases"][k];
        EXPECT_EQ(c["phase"], ph.phase);
        EXPECT_EQ(m["phase"], ph.phase);
        EXPECT_EQ(untimed(c["note"]), untimed(ph.note));
        EXPECT_EQ(untimed(m["registration"]), untimed(ph.note));
        ASSERT_EQ(ph.propagated.size(), 1u);
        ASSERT_EQ(c["structures"].size(), 1u);
        ASSERT_EQ(m["structures"].size(), 1u);
        const double cm3 = ph.propagated[0].volume_after_cm3;
        EXPECT_EQ(std::stod(c["structures"][0]["result_cm3"].get<std::string>()), cm3);
        EXPECT_NEAR(m["structures"][0]["result_cm3"].get<double>(), cm3, 0.005 + 1e-9);
    }
}

}  // namespace
}  // namespace qrv::mcp::tools
