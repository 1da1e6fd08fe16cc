// The registration tools as a client sees them: registering phantom B (content moved 6 mm along
// x, its own frame of reference) onto phantom A, describing the result, carrying a structure
// across, and the refusals that must leave the session unchanged; the same request through the
// library, qrv-dev and the tool giving one answer.
#include <filesystem>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/propagate.hpp"
#include "analysis/reg_service.hpp"
#include "mcp/tools/registration.hpp"
#include "registration/field.hpp"
#include "rt/gen_test_data.hpp"
#include "rt/rtstruct.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

// Phantoms A and B written once per test binary.
const fs::path& phantom_pair() {
    static TempDir dir;
    static const bool made = [] {
        gen_test_data::GenParams a;
        a.extras = false;
        gen_test_data::GenParams b = a;
        b.phantom_shift_x = 6.0;
        auto quiet = [](std::string_view) {};
        if (!gen_test_data::generate(dir / "r1" / "A", a, quiet) ||
            !gen_test_data::generate(dir / "r1" / "B", b, quiet))
            return false;
        // C: B under another Patient ID.
        fs::copy(dir / "r1" / "B", dir / "r1" / "C", fs::copy_options::recursive);
        return ::qrv::testing::run_command("dcmodify -nb -m \"(0010,0020)=OTHER-PATIENT\" " +
                                           ::qrv::testing::quoted(dir / "r1" / "C") + "/* 2>&1")
                   .status == 0;
    }();
    EXPECT_TRUE(made);
    static const fs::path p = fs::canonical(dir.path());
    return p;
}

struct Pair {
    TempDir out;
    Core core = qrv::testing::core_with([this] {
        config::Config c;
        c.roots = {phantom_pair() / "r1"};
        c.output_dir = fs::canonical(out.path());
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }());
    Pair() {
        EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/A"}}).result["dataset"], "ds1");
        EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/B"}}).result["dataset"], "ds2");
    }
};

// Few iterations keep the runs short; the 6 mm shift is still found well within half a millimetre.
json quick(json args) {
    args["levels"] = 2u;
    args["iterations"] = 120u;
    args["samples"] = 2000u;
    return args;
}

std::string error_of(Core& core, const std::string& tool, const json& args) {
    const auto out = call(core, tool, args);
    EXPECT_FALSE(out.ok) << tool << " " << args.dump() << " -> " << out.result.dump();
    return out.error;
}

TEST(McpRegisterTool, RefusalsFileNothingThenRigidFindsTheShift) {
    Pair p;
    const json ab = {{"fixed", {{"dataset", "ds1"}}}, {"moving", {{"dataset", "ds2"}}}};
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"method", "Elastix_rigid"}},
         "method must be elastix_rigid, elastix_bspline or plastimatch_bspline (got 'Elastix_rigid')"},
        {{{"method", "elastix_rigid "}},
         "method must be elastix_rigid, elastix_bspline or plastimatch_bspline (got 'elastix_rigid ')"},
        {{{"fixed", {{"dataset", "ds9"}}}}, "no open dataset 'ds9'"},
        {{{"moving", {{"dataset", "ds1"}}}}, "fixed and moving are the same series"},
        {{{"metric", "mi"}}, "metric must be mean_squares or mutual_information (got 'mi')"},
        {{{"init", "Auto"}}, "no structure 'Auto' in ds1; known: BODY, TARGET, CORD"},
        {{{"start", "reg7"}, {"method", "elastix_bspline"}}, "no registration 'reg7'"},
    };
    for (const auto& [extra, message] : refusals) {
        json args = ab;
        args.update(extra);
        EXPECT_EQ(error_of(p.core, "register", args), message) << extra.dump();
    }
    EXPECT_EQ(call(p.core, "describe_session", nullptr).result["registrations"].size(), 0u);

    const auto reg = call(p.core, "register", quick(ab));
    ASSERT_TRUE(reg.ok) << reg.error;
    const json& r = reg.result;
    EXPECT_EQ(r["reg"], "reg1");
    EXPECT_EQ(r["note"], "the transform maps fixed patient coordinates to moving ones");
    EXPECT_EQ(r["fixed"], (json{{"dataset", "ds1"}, {"series", 1}}));
    EXPECT_EQ(r["moving"], (json{{"dataset", "ds2"}, {"series", 1}}));
    const json& a = r["analysis"];
    EXPECT_EQ(a["method"], "Rigid - Euler 6-DOF (elastix, ASGD)");
    EXPECT_EQ(a["metric"], "MSD");
    EXPECT_EQ(a["region"], nullptr);
    EXPECT_NEAR(a["translation_mm"][0].get<double>(), 6.0, 0.5) << a.dump();
    EXPECT_NEAR(a["translation_mm"][1].get<double>(), 0.0, 0.5);
    EXPECT_NEAR(a["translation_mm"][2].get<double>(), 0.0, 0.5);
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(a["rotation_deg"][i].get<double>()), 0.5);
    EXPECT_LT(a["final_metric"].get<double>(), a["initial_metric"].get<double>());
    const std::string summary = a["summary"];
    EXPECT_TRUE(summary.starts_with("MSD ") && summary.find(" ▶ ") != std::string::npos &&
                summary.find(" iters, ") != std::string::npos && summary.ends_with(" s)"))
        << summary;
    for (const char* key : {"displacement_mm", "jacobian", "rigid_residual_mm", "elapsed_s", "iterations"})
        EXPECT_TRUE(a.contains(key)) << key;
    // The share of samples inside the moving image, at the start and at the end.
    EXPECT_GT(a["overlap"]["start"].get<double>(), 0.9) << a.dump();
    EXPECT_GT(a["overlap"]["end"].get<double>(), 0.9) << a.dump();
    EXPECT_EQ(a["warnings"], json::array()) << a.dump();
    // The one note: the pair checked from the other start; what that cost apart.
    ASSERT_EQ(a["notes"].size(), 1u) << a.dump();
    EXPECT_TRUE(a["notes"][0].get<std::string>().starts_with("the result was checked from the centres of gravity: "))
        << a.dump();
    EXPECT_EQ(r["failed"], false);
    EXPECT_EQ(a["failed"], false);

    // The description repeats the analysis and the sides, without the note.
    const auto d = call(p.core, "describe_registration", {{"reg", "reg1"}});
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.result["analysis"], a);
    EXPECT_EQ(d.result["fixed"], r["fixed"]);
    EXPECT_EQ(d.result["moving"], r["moving"]);
    EXPECT_FALSE(d.result.contains("note"));

    // A keyword with blanks round it is still the keyword, not a structure name.
    json identity = quick(ab);
    identity["init"] = "  identity ";
    const auto reg_identity = call(p.core, "register", identity);
    ASSERT_TRUE(reg_identity.ok) << reg_identity.error;
    EXPECT_EQ(reg_identity.result["reg"], "reg2");

    // Refinements: same pair and a deformable method only.
    json rigid_again = ab;
    rigid_again["start"] = "reg1";
    EXPECT_EQ(error_of(p.core, "register", rigid_again), "a refinement needs a deformable method");
    json other_pair = {{"fixed", {{"dataset", "ds2"}}}, {"moving", {{"dataset", "ds1"}}}, {"start", "reg1"}};
    EXPECT_EQ(error_of(p.core, "register", other_pair),
              "reg1 was made for another pair of series; a refinement needs the same pair");

    // A local deformable refinement on the target, started from the matched target centroids.
    json local = quick(ab);
    local["method"] = "elastix_bspline";
    local["start"] = "reg1";
    local["init"] = "TARGET";
    local["region"] = {{"structure", "TARGET"}, {"margin_mm", 15.0}};
    const auto reg2 = call(p.core, "register", local);
    ASSERT_TRUE(reg2.ok) << reg2.error;
    EXPECT_EQ(reg2.result["reg"], "reg3");
    EXPECT_EQ(reg2.result["analysis"]["region"], "TARGET");
    EXPECT_EQ(reg2.result["analysis"]["method"], "Deformable - rigid + B-spline FFD (elastix, ASGD)");
    EXPECT_NEAR(reg2.result["analysis"]["translation_mm"][0].get<double>(), 6.0, 0.5);

    // Matched target centroids start the search at B's 6 mm shift: before its first iteration the
    // metric is already far below where the identity starts, and one iteration ends within 0.5 mm.
    json from_target = ab;
    from_target.update({{"init", "TARGET"}, {"levels", 1u}, {"iterations", 0u}});
    const auto reg4 = call(p.core, "register", from_target);
    ASSERT_TRUE(reg4.ok) << reg4.error;
    EXPECT_EQ(reg4.result["reg"], "reg4");
    const json& started = reg4.result["analysis"];
    EXPECT_LT(started["initial_metric"].get<double>(), 0.05 * a["initial_metric"].get<double>())
        << started.dump() << " against " << a.dump();
    EXPECT_NEAR(started["translation_mm"][0].get<double>(), 6.0, 0.5) << started.dump();
    json from_identity = from_target;
    from_identity["init"] = "identity";
    const auto reg5 = call(p.core, "register", from_identity);
    ASSERT_TRUE(reg5.ok) << reg5.error;
    EXPECT_GT(std::abs(reg5.result["analysis"]["translation_mm"][0].get<double>() - 6.0), 1.0)
        << reg5.result["analysis"].dump();
    // One iteration from the identity stops far from the shift, turned and with the images no more
    // alike than unrelated samples of them: failed, with that warning and not the note; the cord
    // the two studies both contour lands off its own, which is named after it.
    EXPECT_EQ(reg5.result["failed"], true) << reg5.result["analysis"].dump();
    EXPECT_EQ(reg5.result["verdict"], "failed");
    const json& reg5_warnings = reg5.result["analysis"]["warnings"];
    ASSERT_EQ(reg5_warnings.size(), 2u) << reg5.result["analysis"].dump();
    EXPECT_NE(reg5_warnings[0].get<std::string>().find("no more alike at the result"), std::string::npos);
    EXPECT_TRUE(reg5_warnings[1].get<std::string>().starts_with("'CORD' carried through the result lands "))
        << reg5_warnings[1];
    for (const auto& w : reg5_warnings) EXPECT_EQ(w.get<std::string>().find("iterations 0 raised"), std::string::npos);
    // The iterations raised are a note, which fails nothing and is no warning; a propagation
    // through the run names the registration's standing.
    const json& one_step = reg4.result["analysis"];
    EXPECT_EQ(reg4.result["failed"], false) << one_step.dump();
    EXPECT_EQ(reg4.result["verdict"], "sound") << one_step.dump();
    EXPECT_EQ(one_step["failed"], false);
    EXPECT_EQ(one_step["warnings"], json::array()) << one_step.dump();
    ASSERT_EQ(one_step["notes"].size(), 2u) << one_step.dump();
    EXPECT_EQ(one_step["notes"][0], "iterations 0 raised to 1 a level") << one_step.dump();
    EXPECT_TRUE(
        one_step["notes"][1].get<std::string>().starts_with("the result was checked from the identity and the "
                                                            "centres of gravity: "))
        << one_step.dump();
    const auto through =
        call(p.core, "propagate",
             {{"reg", "reg4"}, {"structures", json::array({{{"structure", "TARGET"}}})}, {"to", "fixed"}});
    ASSERT_TRUE(through.ok) << through.error;
    EXPECT_EQ(through.result["registration"],
              (json{{"failed", false}, {"held", false}, {"verdict", "sound"}, {"warnings", one_step["warnings"]}}));

    // Closing B drops its registrations.
    ASSERT_TRUE(call(p.core, "close_dataset", {{"dataset", "ds2"}}).ok);
    EXPECT_EQ(error_of(p.core, "describe_registration", {{"reg", "reg1"}}), "no registration 'reg1'");
}

// A structure of A whose every contour lies a metre above A's slices: as the start of the search
// or as the region of a local run it fails with the rasteriser's sentence, and nothing is filed.
TEST(McpRegisterTool, StructureOutsideTheFixedLatticeIsRefused) {
    Pair p;
    auto& study = p.core.session().datasets()[0].study;
    ASSERT_EQ(p.core.session().datasets()[0].handle, "ds1");
    ASSERT_FALSE(study.structure_sets.empty());
    rtstruct::Roi far = study.structure_sets[0].rois[1];
    ASSERT_EQ(far.name, "TARGET");
    far.name = "FAR";
    far.number = 99;
    for (auto& c : far.contours)
        for (auto& pt : c.points) pt.z += 1000.0;
    study.structure_sets[0].rois.push_back(far);

    const json ab = {{"fixed", {{"dataset", "ds1"}}}, {"moving", {{"dataset", "ds2"}}}};
    json region = quick(ab);
    region["method"] = "elastix_bspline";
    region["region"] = {{"structure", "FAR"}, {"margin_mm", 15.0}};
    EXPECT_EQ(error_of(p.core, "register", region), "'FAR' has no contour inside the reference phase");
    json init = quick(ab);
    init["init"] = "FAR";
    init["init_moving"] = "TARGET";
    EXPECT_EQ(error_of(p.core, "register", init), "'FAR' has no contour inside the reference phase");
    EXPECT_EQ(call(p.core, "describe_session", nullptr).result["registrations"].size(), 0u);
}

TEST(McpPropagateTool, TargetLandsOnTheFixedSide) {
    Pair p;
    const json ab = {{"fixed", {{"dataset", "ds1"}}}, {"moving", {{"dataset", "ds2"}}}};
    ASSERT_TRUE(call(p.core, "register", quick(ab)).ok);
    const json target = json::array({{{"structure", "TARGET"}}});
    EXPECT_EQ(error_of(p.core, "propagate", {{"reg", "reg9"}, {"structures", json::array()}, {"to", "x"}}),
              "nothing selected to propagate");
    EXPECT_EQ(error_of(p.core, "propagate", {{"reg", "reg9"}, {"structures", target}, {"to", "fixed"}}),
              "no registration 'reg9'");
    EXPECT_EQ(error_of(p.core, "propagate", {{"reg", "reg1"}, {"structures", target}, {"to", "Fixed"}}),
              "to must be fixed or moving (got 'Fixed')");

    const auto out = call(p.core, "propagate", {{"reg", "reg1"}, {"structures", target}, {"to", "fixed"}});
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["from"], (json{{"dataset", "ds2"}, {"series", 1}}));
    EXPECT_EQ(r["to"], (json{{"dataset", "ds1"}, {"series", 1}}));
    EXPECT_EQ(r["reg"], "reg1");
    EXPECT_EQ(r["registration"],
              (json{{"failed", false}, {"held", false}, {"verdict", "sound"}, {"warnings", json::array()}}));
    EXPECT_FALSE(r["set"].get<std::string>().empty());
    ASSERT_EQ(r["structures"].size(), 1u);
    const json& s = r["structures"][0];
    EXPECT_EQ(s["structure"], "TARGET");
    EXPECT_EQ(s["landed_as"], "TARGET (from ds2)");
    EXPECT_EQ(s["rigid_residual_mm"], nullptr);
    const double source = s["source_cm3"];
    EXPECT_NEAR(source, 65.0, 0.02 * 65.0);
    EXPECT_NEAR(s["mapped_cm3"].get<double>(), source, 0.02 * source);
    EXPECT_NEAR(s["result_cm3"].get<double>(), source, 0.02 * source);
    EXPECT_GT(s["voxels"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(std::regex_match(s["summary"].get<std::string>(),
                                 std::regex(R"(TARGET: \d+\.\d\d cm³ ▶ \d+\.\d\d cm³ \([+-]\d+\.\d\d %\))")))
        << s["summary"];

    // The landed structure is now a structure of A, lying over A's own target.
    const auto listed = call(p.core, "list_structures", {{"dataset", "ds1"}});
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_NE(listed.result.dump().find("TARGET (from ds2)"), std::string::npos) << listed.result.dump();
    auto& session = p.core.session();
    progress::Progress quiet;
    const auto grid = session.grid("ds1", 0, quiet);
    ASSERT_TRUE(grid);
    const auto own = session.structure("ds1", "TARGET", std::nullopt)->mask_on(*grid);
    const auto landed = session.structure("ds1", "TARGET (from ds2)", std::nullopt)->mask_on(*grid);
    ASSERT_TRUE(own && landed);
    ASSERT_EQ(own->size(), landed->size());
    std::size_t both = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < own->size(); ++i) {
        a += (*own)[i] != 0;
        b += (*landed)[i] != 0;
        both += (*own)[i] != 0 && (*landed)[i] != 0;
    }
    EXPECT_GE(2.0 * static_cast<double>(both) / static_cast<double>(a + b), 0.95);

    // Carried as a rigid body: the residual is reported.
    const auto rigid = call(p.core, "propagate",
                            {{"reg", "reg1"},
                             {"structures", target},
                             {"to", "moving"},
                             {"keep_shape", true},
                             {"suffix", "rigid"},
                             {"close_mm", 80.0}});
    ASSERT_TRUE(rigid.ok) << rigid.error;
    const json& rs = rigid.result["structures"][0];
    EXPECT_EQ(rs["landed_as"], "TARGET rigid");
    ASSERT_TRUE(rs["rigid_residual_mm"].is_number()) << rs.dump();
    EXPECT_LT(rs["rigid_residual_mm"].get<double>(), 0.5);
    EXPECT_EQ(rigid.result["from"]["dataset"], "ds1");

    // Closing beyond 50 mm closes with 50: the landed target grows by the same voxels at 80 and
    // at 50, and by fewer at 30.
    auto closed = [&](double mm, const char* suffix) {
        const auto out =
            call(p.core, "propagate",
                 {{"reg", "reg1"}, {"structures", target}, {"to", "fixed"}, {"suffix", suffix}, {"close_mm", mm}});
        EXPECT_TRUE(out.ok) << out.error;
        return out.ok ? out.result["structures"][0]["voxels"].get<std::uint64_t>() : 0u;
    };
    const auto at80 = closed(80.0, "c80"), at50 = closed(50.0, "c50"), at30 = closed(30.0, "c30");
    EXPECT_EQ(at80, at50);
    EXPECT_GT(at50, at30);
    EXPECT_GT(at30, s["voxels"].get<std::uint64_t>());

    // A structure carried a metre away lands nowhere: refused with the reason, nothing filed.
    auto far = std::make_shared<registration::RegistrationResult>(*session.registrations()[0].result);
    const auto shift = registration::RigidTransform::make({0, 0, 0, 1000.0, 0, 0}, {});
    far->transform = std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(shift));
    session.registrations().push_back({"reg50", "ds1", "ds2", 0, 0, far});
    const auto sets_of = [&] {
        const auto& st = session.dataset("ds1").value()->study;
        return st.structure_sets.size() + st.seg_series.size();
    };
    const std::size_t sets_before = sets_of();
    const auto away = call(p.core, "propagate", {{"reg", "reg50"}, {"structures", target}, {"to", "fixed"}});
    ASSERT_FALSE(away.ok);
    EXPECT_TRUE(away.error.starts_with("nothing landed on ds1: 'TARGET' landed empty: ")) << away.error;
    EXPECT_EQ(sets_of(), sets_before);
}

TEST(McpRegisterTool, BuildParamsClampsEachValue) {
    using registration::RegMethod;
    const auto defaults = reg::build_params(RegMethod::ElastixRigid, {});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->levels, 3u);
    EXPECT_EQ(defaults->iterations, 300u);
    EXPECT_EQ(defaults->samples, 3000u);
    EXPECT_EQ(defaults->grid_spacing_mm, 32.0);
    EXPECT_EQ(defaults->regularization, 0.02);
    EXPECT_EQ(defaults->min_stride, 2u);
    EXPECT_EQ(defaults->fixed_threshold, -500.0f);
    struct Case {
        reg::ParamInputs in;
        std::size_t levels, iterations, samples;
        double spacing, weight;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 1.0, std::nullopt, -1.0, std::nullopt}, 1, 1, 100, 4.0, 0.0},
        {{10, 99999, 50, 500.0, std::nullopt, 7.0, std::nullopt}, 6, 5000, 100, 200.0, 7.0},
        {{6, 5000, 1000000, 4.0, std::nullopt, 0.0, std::nullopt}, 6, 5000, 200000, 4.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto p = reg::build_params(RegMethod::ElastixBSpline, c.in);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->levels, c.levels);
        EXPECT_EQ(p->iterations, c.iterations);
        EXPECT_EQ(p->samples, c.samples);
        EXPECT_EQ(p->grid_spacing_mm, c.spacing);
        EXPECT_EQ(p->regularization, c.weight);
    }
    reg::ParamInputs mi;
    mi.metric = "mutual_information";
    EXPECT_EQ(reg::build_params(RegMethod::ElastixRigid, mi)->metric, registration::Metric::MutualInformation);
    // Every method starts from the viewer's and the command line's settings for its metric, the
    // bending weight the metric's own; a weight given wins under either metric.
    using registration::Metric;
    for (const RegMethod method : {RegMethod::ElastixRigid, RegMethod::ElastixBSpline, RegMethod::PlastimatchBSpline})
        for (const auto& [text, metric] : {std::pair{"mean_squares", Metric::MeanSquares},
                                           std::pair{"mutual_information", Metric::MutualInformation}}) {
            reg::ParamInputs in;
            in.metric = text;
            const auto p = reg::build_params(method, in);
            ASSERT_TRUE(p);
            const auto want = registration::front_end_defaults(method, metric);
            EXPECT_EQ(p->method, method);
            EXPECT_EQ(p->metric, metric);
            EXPECT_EQ(p->levels, want.levels);
            EXPECT_EQ(p->iterations, want.iterations);
            EXPECT_EQ(p->samples, want.samples);
            EXPECT_EQ(p->grid_spacing_mm, want.grid_spacing_mm);
            EXPECT_EQ(p->regularization, registration::front_end_bending_weight(metric)) << text;
            EXPECT_EQ(p->min_stride, want.min_stride);
            EXPECT_EQ(p->fixed_threshold, want.fixed_threshold);
            in.regularization = 0.7;
            EXPECT_EQ(reg::build_params(method, in)->regularization, 0.7) << text;
        }
    EXPECT_NE(reg::build_params(RegMethod::ElastixBSpline, mi)->regularization, defaults->regularization);
    mi.metric = "MI";
    EXPECT_EQ(reg::build_params(RegMethod::ElastixRigid, mi).error().root(),
              "metric must be mean_squares or mutual_information (got 'MI')");
}

TEST(McpRegisterTool, AnalysisRoundsHalvesAwayAndWritesNullForNonFinite) {
    registration::RegistrationResult r;
    r.initial_metric = 0.125;
    r.final_metric = -0.125;
    r.analysis.rigid.translation = {0.125, -0.125, 6.0};
    r.analysis.jacobian.folded = 0.0625;
    r.elapsed_s = 1.25;
    json a = reg::analysis_json(r);
    EXPECT_EQ(a["initial_metric"], 0.13);
    EXPECT_EQ(a["final_metric"], -0.13);
    EXPECT_EQ(a["translation_mm"], (json{0.13, -0.13, 6.0}));
    EXPECT_EQ(a["jacobian"]["folded_fraction"], 0.063);
    EXPECT_EQ(a["elapsed_s"], 1.3);
    EXPECT_EQ(a["summary"], "MSD 0.1 ▶ -0.1  (0 iters, 1.2 s)");
    r.initial_metric = std::numeric_limits<double>::infinity();
    r.final_metric = std::numeric_limits<double>::quiet_NaN();
    a = reg::analysis_json(r);
    EXPECT_EQ(a["initial_metric"], nullptr);
    EXPECT_EQ(a["final_metric"], nullptr);
}

TEST(PropagatedSummary, LineTable) {
    struct Case {
        double before, after;
        std::optional<double> residual;
        const char* line;
    };
    const std::vector<Case> cases = {
        {12.5, 11.25, std::nullopt, "GTV: 12.50 cm³ ▶ 11.25 cm³ (-10.00 %)"},
        {8.0, 10.0, std::nullopt, "GTV: 8.00 cm³ ▶ 10.00 cm³ (+25.00 %)"},
        {0.0, 3.0, std::nullopt, "GTV: 0.00 cm³ ▶ 3.00 cm³ (+0.00 %)"},
        {4.0, 4.0, std::nullopt, "GTV: 4.00 cm³ ▶ 4.00 cm³ (+0.00 %)"},
        {4.0, 4.0, 2.3, "GTV: 4.00 cm³ ▶ 4.00 cm³ (+0.00 %), carried rigidly, 2.3 mm of deformation left out"},
    };
    for (const auto& c : cases) {
        qrv::propagate::Propagated p;
        p.name = "GTV";
        p.volume_before_cm3 = c.before;
        p.volume_after_cm3 = c.after;
        p.deformation_left_out_mm = c.residual;
        EXPECT_EQ(p.summary(), c.line);
    }
}

}  // namespace
}  // namespace qrv::mcp::tools

namespace qrv::mcp::tools {
namespace {

// The lattice of a 512 × 512 × 100 study of 0.98 mm pixels and 2.5 mm slices at the default 5 mm.
TEST(McpExportRegistration, LatticeOfALargeStudy) {
    volume::Grid g;
    g.dims = {512, 512, 100};
    g.spacing = {0.98, 0.98, 2.5};
    const auto l = registration::dvf::node_lattice(g, nullptr, 5.0);
    EXPECT_EQ(l.step, (std::array<std::size_t, 3>{5, 5, 2}));
    EXPECT_EQ(l.count, (std::array<std::size_t, 3>{103, 103, 50}));
}

TEST(McpExportRegistrationExt, WrittenFieldReadsBackAsTheShift) {
    Pair p;
    EXPECT_EQ(error_of(p.core, "export_registration", {{"reg", "reg1"}}), "no registration 'reg1'");
    EXPECT_FALSE(fs::exists(p.out.path() / "reg1-registration"));
    for (const auto& d : p.core.session().datasets()) EXPECT_TRUE(d.volume_cache.empty()) << d.handle;
    const json ab = {{"fixed", {{"dataset", "ds1"}}}, {"moving", {{"dataset", "ds2"}}}};
    ASSERT_TRUE(call(p.core, "register", quick(ab)).ok);

    const auto first = call(p.core, "export_registration", {{"reg", "reg1"}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.result["reg"], "reg1");
    EXPECT_EQ(first.result["grid_dims"], (json{32, 32, 14}));
    EXPECT_EQ(first.result["step_mm"], (json{6.0, 6.0, 6.0}));
    EXPECT_EQ(first.result["file"], "output/session/reg1-registration/reg1.dcm");
    const auto second = call(p.core, "export_registration", {{"reg", "reg1"}, {"step_mm", 1000.0}});
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.result["file"], "output/session/reg1-registration-2/reg1.dcm");
    EXPECT_EQ(second.result["step_mm"], (json{50.0, 50.0, 50.0}));
    const auto fine = call(p.core, "export_registration", {{"reg", "reg1"}, {"step_mm", 0.0}});
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.result["step_mm"], (json{2.0, 2.0, 2.0}));

    // The session folder is the only entry of the output folder.
    std::vector<fs::path> sessions;
    for (const auto& e : fs::directory_iterator(p.out.path())) sessions.push_back(e.path());
    ASSERT_EQ(sessions.size(), 1u);
    const fs::path file = sessions[0] / "reg1-registration" / "reg1.dcm";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(qrv::testing::dciodvfy_lines(file, "Error"), std::vector<std::string>{});

    const std::string script = R"PY(
import sys, numpy as np, pydicom
ds = pydicom.dcmread(sys.argv[1])
print("label", ds.ContentLabel)
for item in ds.DeformableRegistrationSequence:
    for g in getattr(item, "DeformableRegistrationGridSequence", []):
        v = np.frombuffer(g.VectorGridData, dtype="<f4").reshape(-1, 3)
        print("dims", "\\".join(str(int(d)) for d in g.GridDimensions))
        print("worst", float(np.abs(v - np.array([6.0, 0.0, 0.0])).max()))
)PY";
    const auto r = qrv::testing::run_command("/usr/bin/python3 -c " + qrv::testing::quoted(script) + " " +
                                             qrv::testing::quoted(file));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("dims 32\\32\\14\n"), std::string::npos) << r.output;
    // The object names this system's own engine as its maker.
    EXPECT_NE(r.output.find("label QUORVIA_RIGID_EU\n"), std::string::npos) << r.output;
    const auto at = r.output.find("worst ");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_LT(std::stod(r.output.substr(at + 6)), 0.5) << r.output;
}

// One registration request through the library, `qrv-dev register` (a child process) and the
// register tool: a sound pair (B onto A) and a held one (C, the same images under another Patient
// ID): the same transform, the same warnings and the same verdict from every front end; the held
// one is refused by propagate by name until it is accepted.
struct Seen {
    std::array<double, 6> rigid{};  // angles (rad), translation (mm)
    std::vector<std::string> warnings;
    std::string verdict;
};

Seen library(const fs::path& fixed_dir, const fs::path& moving_dir) {
    progress::Progress progress;
    auto fixed = loader::load_directory(fixed_dir, progress);
    auto moving = loader::load_directory(moving_dir, progress);
    EXPECT_TRUE(fixed && moving);
    reg_service::Request r;
    const auto side = [](const loader::LoadedStudy& s) {
        return reg_service::Image{s.volume, s.series[s.active_series].modality,
                                  reg_service::patient_of(s.series[s.active_series])};
    };
    r.fixed = side(*fixed);
    r.moving = side(*moving);
    r.settings.levels = 2;
    r.settings.iterations = 120;
    r.settings.samples = 2000;
    const auto a = reg_service::answer(r, progress);
    EXPECT_TRUE(a) << a.error().root();
    if (!a) return {};
    return {a->result.transform->rigid.params, a->warnings, std::string(reg_service::verdict_word(a->verdict))};
}

Seen dev(const fs::path& fixed_dir, const fs::path& moving_dir) {
    const auto r = ::qrv::testing::run_command(
        fmt::format("{} register {} {} --method rigid --levels 2 --iterations 120 --samples 2000 2>/dev/null",
                    ::qrv::testing::dev_exe(), ::qrv::testing::quoted(fixed_dir), ::qrv::testing::quoted(moving_dir)));
    EXPECT_EQ(r.status, 0) << r.output;
    const auto j = json::parse(r.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.output;
    if (j.is_discarded()) return {};
    Seen s;
    for (int i = 0; i < 3; ++i) {
        s.rigid[i] = std::stod(j["rigid"]["angles_rad"][i].get<std::string>());
        s.rigid[3 + i] = std::stod(j["rigid"]["translation"][i].get<std::string>());
    }
    s.warnings = j["warnings"].get<std::vector<std::string>>();
    s.verdict = j["verdict"];
    return s;
}

TEST(RegFrontEnds, OnePairGivesOneAnswerEverywhere) {
    TempDir out;
    Core core = qrv::testing::core_with([&] {
        config::Config c;
        c.roots = {phantom_pair() / "r1"};
        c.output_dir = fs::canonical(out.path());
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }());
    for (const char* name : {"A", "B", "C"})
        ASSERT_TRUE(call(core, "open_dataset", {{"path", fmt::format("root1/{}", name)}}).ok) << name;
    struct Case {
        const char* moving;
        const char* dataset;
        const char* verdict;
    };
    for (const Case& c : {Case{"B", "ds2", "sound"}, Case{"C", "ds3", "held"}}) {
        const fs::path a = phantom_pair() / "r1" / "A", m = phantom_pair() / "r1" / c.moving;
        const Seen lib = library(a, m);
        const Seen cli = dev(a, m);
        const auto server = call(core, "register",
                                 {{"fixed", {{"dataset", "ds1"}}},
                                  {"moving", {{"dataset", c.dataset}}},
                                  {"levels", 2u},
                                  {"iterations", 120u},
                                  {"samples", 2000u}});
        ASSERT_TRUE(server.ok) << server.error;
        const json& r = server.result;
        EXPECT_EQ(lib.verdict, c.verdict) << c.moving;
        EXPECT_EQ(cli.verdict, lib.verdict) << c.moving;
        EXPECT_EQ(r["verdict"], lib.verdict) << c.moving;
        EXPECT_EQ(cli.rigid, lib.rigid) << c.moving;
        EXPECT_EQ(cli.warnings, lib.warnings) << c.moving;
        EXPECT_EQ(r["warnings"].get<std::vector<std::string>>(), lib.warnings) << c.moving;
        EXPECT_EQ(r["analysis"]["warnings"], r["warnings"]) << c.moving;
        EXPECT_NEAR(lib.rigid[3], 6.0, 0.5) << c.moving;
        // The server rounds its figures to hundredths of a millimetre.
        const auto& t = r["analysis"]["translation_mm"];
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i].get<double>(), lib.rigid[3 + i], 0.05) << c.moving;
        EXPECT_EQ(r["held"], std::string(c.verdict) != "sound") << c.moving;
        if (std::string(c.verdict) == "held") {
            ASSERT_EQ(lib.warnings.size(), 1u);
            EXPECT_TRUE(lib.warnings[0].starts_with("the images are of two patients: their Patient IDs differ"))
                << lib.warnings[0];
            const json through = {
                {"reg", r["reg"]}, {"structures", json::array({{{"structure", "TARGET"}}})}, {"to", "fixed"}};
            const auto refused = call(core, "propagate", through);
            EXPECT_FALSE(refused.ok);
            EXPECT_TRUE(refused.error.starts_with(
                fmt::format("{} maps between two patients and is held - accept it", r["reg"].get<std::string>())))
                << refused.error;
            json accepted = through;
            accepted["accept_held"] = true;
            const auto used = call(core, "propagate", accepted);
            ASSERT_TRUE(used.ok) << used.error;
            const auto warnings = used.result["warnings"].get<std::vector<std::string>>();
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings[0], fmt::format("{} maps between two patients and is used as it is, accepted",
                                               r["reg"].get<std::string>()));
            EXPECT_EQ(used.result["registration"]["verdict"], "held");
        }
    }
}

}  // namespace
}  // namespace qrv::mcp::tools
