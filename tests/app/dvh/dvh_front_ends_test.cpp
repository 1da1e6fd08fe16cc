// One DVH request through the three front ends: qrv-dev's dvh command (a child process), the MCP
// server's compute_dvh tool (its in-process core, driven by qrv-dev mcp-call) and the viewer's DVH
// window (real frames of the headless harness). The answers are the same numbers, on a study
// with its CT and on the same study without it (the dose's own lattice, with the note saying
// so), and the same metrics outside the catalogue's ranges are refused by all three alike.
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "analysis/dvh.hpp"
#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/widgets.hpp"
#include "rt/gen_test_data.hpp"
#include "support/dicom_testing.hpp"
#include "support/dose_lattice.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using json = nlohmann::json;
using qrv::testing::run_command;

const std::vector<std::string> kStructures{"BODY", "TARGET", "CORD"};
const std::vector<std::string> kMetrics{"Volume", "Dmean", "D95%", "D2cc", "V20", "V5cc", "Dmax"};

std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

// One front end's answer: per structure, the metric values by label and the notes; the metrics
// table; the note.
struct Answer {
    std::vector<std::string> names;
    std::vector<std::map<std::string, double>> values;
    std::vector<std::vector<std::string>> notes;
    std::string metrics_csv;
    std::string note;
};

// An answer printed as JSON: its structures (named under `name_key`) with their metric values
// (qrv-dev writes each as its exact decimal text, the server as a number), nothing skipped.
Answer answer_of(const json& j, const char* name_key) {
    Answer a;
    for (const auto& s : j["structures"]) {
        a.names.push_back(s[name_key]);
        std::map<std::string, double> v;
        for (const auto& [label, value] : s["metrics"].items())
            v[label] = value.is_null()     ? std::nan("")
                       : value.is_string() ? std::stod(value.get<std::string>())
                                           : value.get<double>();
        a.values.push_back(std::move(v));
        a.notes.push_back(s.value("notes", std::vector<std::string>{}));
    }
    EXPECT_EQ(j["skipped"], json::array()) << j.dump();
    a.metrics_csv = j["metrics_csv"];
    a.note = j.value("note", "");
    return a;
}

class DvhFrontEnds : public ViewerTest {
protected:
    fs::path study, dose_only, with_ct;
    std::optional<fs::path> shown;  // the folder the viewer has open

    void SetUp() override {
        ViewerTest::SetUp();
        gen_test_data::GenParams gp;
        gp.extras = false;
        study = tmp / "r" / "study";
        ASSERT_TRUE(gen_test_data::generate(study, gp, [](std::string_view) {}));
        dose_only = tmp / "r" / "dose_only";
        with_ct = tmp / "r" / "with_ct";
        qrv::testing::split_on_dose_grid(study, dose_only, with_ct);
        std::ofstream(tmp / "mcp.toml") << fmt::format("roots = [\"{}\"]\nphi_policy = \"redact\"\n",
                                                       fs::canonical(tmp / "r").string());
    }

    // `qrv-dev dvh`, or the refusal it printed.
    std::variant<Answer, std::string> dev(const fs::path& folder, const std::vector<std::string>& metrics) {
        const auto r = run_command(fmt::format("{} dvh {} --structures {} --metrics {}", qrv::testing::dev_exe(),
                                               qrv::testing::quoted(folder), joined(kStructures), joined(metrics)));
        if (r.status != 0) return r.output;
        return answer_of(json::parse(r.output), "name");
    }

    // The MCP tool on the folder (under the server's root), or its refusal.
    std::variant<Answer, std::string> mcp(const fs::path& folder, const std::vector<std::string>& metrics) {
        json structures = json::array();
        for (const auto& s : kStructures) structures.push_back({{"structure", s}});
        const json args{{"dataset", "ds1"}, {"structures", structures}, {"metrics", metrics}};
        const auto r =
            run_command(fmt::format("{} mcp-call --config {} open_dataset {} compute_dvh {}", qrv::testing::dev_exe(),
                                    qrv::testing::quoted(tmp / "mcp.toml"),
                                    qrv::testing::quoted(json{{"path", "root1/" + folder.filename().string()}}.dump()),
                                    qrv::testing::quoted(args.dump())));
        EXPECT_EQ(r.status, 0) << r.output;
        std::istringstream lines(r.output);
        std::vector<json> out;
        for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
        EXPECT_EQ(out.size(), 2u) << r.output;
        if (out.size() != 2) return r.output;
        if (out[1].contains("error")) return out[1]["error"].get<std::string>();
        return answer_of(out[1]["result"], "structure");
    }

    // The viewer's DVH window on the folder: the structures picked, the metrics typed into the
    // window's field one by one (its message when one is refused), the job run to its end.
    std::variant<Answer, std::string> viewer(const fs::path& folder, const std::vector<std::string>& metrics) {
        if (shown != folder) {
            h.start(folder);
            EXPECT_TRUE(h.settle());
            shown = folder;
        }
        ViewerApp& a = h.app();
        EXPECT_TRUE(a.model.slots[0].study);
        if (!a.model.slots[0].study) return "no study";
        std::vector<ItemRef> items;
        const auto candidates = editor::combine_candidates(a.model.slots, 0);
        for (const auto& name : kStructures)
            for (const auto& [ref, label] : candidates)
                if (label.ends_with("/ " + name)) items.push_back(ref);
        EXPECT_EQ(items.size(), kStructures.size());
        a.features.dvh_dialog.reset();
        a.features.dvh_dialog.emplace();
        // As the window opens: its reference dose is the plan's prescription.
        if (auto rx = dvh_win::prescription(a)) a.features.dvh_dialog->reference_dose = rx->first;
        a.features.dvh_dialog->metrics.clear();
        for (const auto& m : metrics) {
            a.features.dvh_dialog->metric_text = m;
            dvh_win::add_typed_metric(*a.features.dvh_dialog);
            if (!a.features.dvh_dialog->metric_text.empty()) return a.features.dvh_dialog->message.value_or("");
        }
        dvh_win::open_dvh_dialog(a, 0, items);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (a.model.jobs[dvh_win::kDvhJob]) {
            if (std::chrono::steady_clock::now() > end) return "the DVH job did not end";
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        h.frame();
        const auto& d = *a.features.dvh_dialog;
        EXPECT_TRUE(d.skipped.empty()) << fmt::format("{}", fmt::join(d.skipped, "; "));
        if (d.curves.empty() && d.message) return *d.message;
        // The notes as the window shows them: a value's at its "—" cell as its hover, the others as
        // the lines drawn under the tables.
        std::vector<std::string> drawn;
        for (const auto& [name, t] : widgets::drawn_texts())
            if (name.starts_with("dvh_note") && t.frame == ImGui::GetFrameCount()) drawn.push_back(t.whole);
        const auto rx = dvh_win::reference_prescription(d);
        Answer out;
        for (std::size_t i = 0; i < d.curves.size(); ++i) {
            const auto& c = d.curves[i];
            out.names.push_back(c.name);
            std::map<std::string, double> v;
            std::vector<std::string> notes;
            for (const auto& m : d.metrics) {
                v[m.label()] = dvh_win::shown_value(m, c, d);
                if (auto why = m.unanswered(c, rx)) notes.push_back(std::move(*why));
            }
            for (const auto& n : d.curve_notes.at(i)) {
                EXPECT_NE(std::find(drawn.begin(), drawn.end(), fmt::format("Note: {}.", n)), drawn.end()) << n;
                notes.push_back(n);
            }
            out.values.push_back(std::move(v));
            out.notes.push_back(std::move(notes));
        }
        out.metrics_csv = dvh::metrics_csv(
            d.curves, d.metrics, d.reference_dose > 0.0 ? std::optional<double>(d.reference_dose) : std::nullopt);
        out.note = d.notes.empty() ? "" : d.notes.front();
        return out;
    }
};

double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

// The three answers are one: qrv-dev prints the exact values, the server rounds them to two
// decimals, and the three metric tables are the same text.
void expect_equal(const Answer& dev, const Answer& mcp, const Answer& viewer, std::string_view what) {
    ASSERT_EQ(dev.names, kStructures) << what;
    ASSERT_EQ(mcp.names, kStructures) << what;
    ASSERT_EQ(viewer.names, kStructures) << what;
    for (std::size_t s = 0; s < kStructures.size(); ++s) {
        ASSERT_EQ(viewer.values[s].size(), kMetrics.size()) << what;
        for (const auto& [label, v] : viewer.values[s]) {
            EXPECT_EQ(dev.values[s].at(label), v) << what << " " << kStructures[s] << " " << label;
            EXPECT_EQ(mcp.values[s].at(label), two_decimals(v)) << what << " " << kStructures[s] << " " << label;
        }
    }
    EXPECT_EQ(dev.notes, viewer.notes) << what;
    EXPECT_EQ(mcp.notes, viewer.notes) << what;
    EXPECT_EQ(dev.metrics_csv, viewer.metrics_csv) << what;
    EXPECT_EQ(mcp.metrics_csv, viewer.metrics_csv) << what;
    EXPECT_EQ(dev.note, viewer.note) << what;
    EXPECT_EQ(mcp.note, viewer.note) << what;
}

TEST_F(DvhFrontEnds, OneRequestOneAnswerWithAndWithoutTheImage) {
    const auto d = dev(study, kMetrics), m = mcp(study, kMetrics), v = viewer(study, kMetrics);
    ASSERT_TRUE(std::holds_alternative<Answer>(d)) << std::get<std::string>(d);
    ASSERT_TRUE(std::holds_alternative<Answer>(m)) << std::get<std::string>(m);
    ASSERT_TRUE(std::holds_alternative<Answer>(v)) << std::get<std::string>(v);
    expect_equal(std::get<Answer>(d), std::get<Answer>(m), std::get<Answer>(v), "with the CT");
    EXPECT_EQ(std::get<Answer>(v).note, "");
    // The target sits in the high dose: a check that the numbers compared are not all zero.
    EXPECT_GT(std::get<Answer>(v).values[1].at("D95%"), 1.0);

    // Without the CT: every front end fills the structures on the dose grid's own lattice and
    // says so, and its numbers are the viewer's with a CT on exactly that lattice.
    const auto da = dev(dose_only, kMetrics), ma = mcp(dose_only, kMetrics), va = viewer(dose_only, kMetrics);
    ASSERT_TRUE(std::holds_alternative<Answer>(da)) << std::get<std::string>(da);
    ASSERT_TRUE(std::holds_alternative<Answer>(ma)) << std::get<std::string>(ma);
    ASSERT_TRUE(std::holds_alternative<Answer>(va)) << std::get<std::string>(va);
    expect_equal(std::get<Answer>(da), std::get<Answer>(ma), std::get<Answer>(va), "dose only");
    EXPECT_EQ(std::get<Answer>(va).note, std::string(dvh::kDoseLatticeNote));
    const auto on_grid = viewer(with_ct, kMetrics);
    ASSERT_TRUE(std::holds_alternative<Answer>(on_grid)) << std::get<std::string>(on_grid);
    EXPECT_EQ(std::get<Answer>(on_grid).note, "");
    EXPECT_EQ(std::get<Answer>(on_grid).values, std::get<Answer>(va).values);
    EXPECT_EQ(std::get<Answer>(on_grid).metrics_csv, std::get<Answer>(va).metrics_csv);
}

// The edges of the metrics read alike by the three: D0% the maximum, D100% the minimum, the
// labels as asked, a volume larger than the structure unanswered, and V110% read against the
// plan's prescription (60 Gy: V66Gy); with the structures in another frame of reference than the
// dose, nothing can be evaluated and each says so in the same words.
TEST_F(DvhFrontEnds, EveryEdgeAlikeAndNothingEvaluatedInWords) {
    const std::vector<std::string> edges{"D0%", "D100%", "D0.001cc", "D1e9cc", "V110%", "V66Gy"};
    const auto d = dev(study, edges), m = mcp(study, edges), v = viewer(study, edges);
    ASSERT_TRUE(std::holds_alternative<Answer>(d)) << std::get<std::string>(d);
    ASSERT_TRUE(std::holds_alternative<Answer>(m)) << std::get<std::string>(m);
    ASSERT_TRUE(std::holds_alternative<Answer>(v)) << std::get<std::string>(v);
    const Answer &da = std::get<Answer>(d), &ma = std::get<Answer>(m), &va = std::get<Answer>(v);
    ASSERT_EQ(va.names, kStructures);
    ASSERT_EQ(da.names, kStructures);
    ASSERT_EQ(ma.names, kStructures);
    for (std::size_t s = 0; s < kStructures.size(); ++s) {
        const auto& got = va.values[s];
        ASSERT_EQ(got.size(), edges.size());
        for (const auto& label : {"D0%", "D100%", "D0.001cc", "D1e9cc", "V110%", "V66"})
            ASSERT_TRUE(got.contains(label)) << label;
        EXPECT_TRUE(std::isnan(got.at("D1e9cc"))) << kStructures[s];
        EXPECT_GT(got.at("D0%"), got.at("D100%")) << kStructures[s];
        EXPECT_EQ(got.at("V110%"), got.at("V66")) << kStructures[s];
        for (const auto& [label, value] : got) {
            if (std::isnan(value)) {
                EXPECT_TRUE(std::isnan(da.values[s].at(label))) << kStructures[s] << " " << label;
                EXPECT_TRUE(std::isnan(ma.values[s].at(label))) << kStructures[s] << " " << label;
                continue;
            }
            EXPECT_EQ(da.values[s].at(label), value) << kStructures[s] << " " << label;
            EXPECT_EQ(ma.values[s].at(label), two_decimals(value)) << kStructures[s] << " " << label;
        }
    }
    // The tables alike, the unanswered value an empty cell.
    EXPECT_EQ(da.metrics_csv, va.metrics_csv);
    EXPECT_EQ(ma.metrics_csv, va.metrics_csv);
    EXPECT_NE(va.metrics_csv.find(",,"), std::string::npos) << va.metrics_csv;
    // Each note of every structure is shown by the window, the unanswered D1e9cc's among them.
    EXPECT_EQ(da.notes, va.notes);
    EXPECT_EQ(ma.notes, va.notes);
    for (const auto& n : va.notes) EXPECT_FALSE(n.empty());

    // The structures of another study's frame of reference on this dose.
    gen_test_data::GenParams gp;
    gp.extras = false;
    const fs::path other = tmp / "other";
    ASSERT_TRUE(gen_test_data::generate(other, gp, [](std::string_view) {}));
    const fs::path mixed = tmp / "r" / "mixed";
    fs::create_directories(mixed);
    for (const auto& e : fs::directory_iterator(study))
        if (!e.path().filename().string().starts_with("RS_")) fs::copy_file(e.path(), mixed / e.path().filename());
    for (const auto& e : fs::directory_iterator(other))
        if (e.path().filename().string().starts_with("RS_")) fs::copy_file(e.path(), mixed / e.path().filename());
    const auto dn = dev(mixed, {"Dmax"}), mn = mcp(mixed, {"Dmax"}), vn = viewer(mixed, {"Dmax"});
    ASSERT_TRUE(std::holds_alternative<std::string>(vn));
    const std::string words = std::get<std::string>(vn);
    EXPECT_TRUE(words.starts_with("no structure could be evaluated: 'BODY': the structure set's frame of reference "))
        << words;
    ASSERT_TRUE(std::holds_alternative<std::string>(mn));
    EXPECT_EQ(std::get<std::string>(mn), words);
    ASSERT_TRUE(std::holds_alternative<std::string>(dn));
    EXPECT_NE(std::get<std::string>(dn).find(words), std::string::npos) << std::get<std::string>(dn);
}

TEST_F(DvhFrontEnds, MetricsOutsideTheirRangeAreRefusedByEach) {
    const struct {
        std::string metric, why;
    } cases[] = {
        {"D-5%", "runs from 0 to 100"},
        {"D150%", "runs from 0 to 100"},
        {"V-10", "is at least 0"},
    };
    for (const auto& c : cases) {
        const dvh::Metric parsed = *dvh::Metric::parse(c.metric);
        const dvh::MetricInfo& k = dvh::info(parsed.kind);
        const std::string refusal = fmt::format("metric '{}' is out of range: x of {}x{} ({}) {}", c.metric, k.label,
                                                k.label_after, k.meaning, c.why);
        const std::vector<std::string> metrics{"Dmax", c.metric};
        const auto d = dev(study, metrics), m = mcp(study, metrics), v = viewer(study, metrics);
        ASSERT_TRUE(std::holds_alternative<std::string>(d)) << c.metric;
        EXPECT_NE(std::get<std::string>(d).find(refusal), std::string::npos) << std::get<std::string>(d);
        ASSERT_TRUE(std::holds_alternative<std::string>(m)) << c.metric;
        EXPECT_EQ(std::get<std::string>(m), refusal);
        ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.metric;
        EXPECT_EQ(std::get<std::string>(v), refusal);
    }
}

}  // namespace
}  // namespace qrv::app::testing
