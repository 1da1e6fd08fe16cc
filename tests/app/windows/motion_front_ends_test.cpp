// One generated 4D CT (its target moving by a known motion, each phase with its own structure set)
// through every front end of the motion run: the library's run on the study, `qrv-dev motion`, the
// server's analyse_motion (its core in a child, driven by `qrv-dev mcp-call`) and the viewer's
// Structure motion window scripted through the harness `qrv-ui` in a child. Each fills the one
// request the library makes, so the phases, the reference, the notes, every model's per-phase
// displacements and the ITVs are one answer.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/motion_run.hpp"
#include "app/support/dev_4d.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/motion_front_ends.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::run_command;

// The JSON objects a child printed one a line (its other lines left aside).
std::vector<json> json_lines(const std::string& output) {
    std::vector<json> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with('{'))
            if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
    return out;
}

TEST(MotionFrontEndsSlow, OneGeneratedSetGivesOneAnswerInEveryFrontEnd) {
    qrv::testing::TempDir tmp;
    const fs::path dir = tmp / "r" / "set";
    const auto gen = app::testing::dev_4d_ct(dir, 4);
    ASSERT_EQ(gen.status, 0) << gen.output;
    std::ofstream(tmp / "mcp.toml") << fmt::format("roots = [\"{}\"]\nphi_policy = \"redact\"\n",
                                                   fs::canonical(tmp / "r").string());

    // The library: rigid on the target's region and as contoured, a short schedule, the ITV.
    progress::Progress loading;
    const auto study = loader::load_directory(dir, loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto lib = qrv::testing::short_motion_run(*study, {"TARGET"});
    ASSERT_TRUE(lib) << fmt::format("{:#}", lib.error());
    const auto& rep = lib->report;
    ASSERT_EQ(rep.tracks.size(), 2u);
    ASSERT_EQ(rep.itvs.size(), 2u);

    // The command line.
    const auto dev = run_command(fmt::format(
        "{} motion {} --targets TARGET --models rigid,as-contoured --levels 2 --iterations 20 --samples 2000 "
        "--itv-margin 0",
        qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(dir)));
    ASSERT_EQ(dev.status, 0) << dev.output;
    const json cli = json::parse(dev.output, nullptr, false);
    ASSERT_FALSE(cli.is_discarded()) << dev.output;

    // The server.
    const json args{{"dataset", "ds1"},    {"group", "1"},      {"targets", {{{"structure", "TARGET"}}}},
                    {"deformable", false}, {"levels", 2},       {"iterations", 20},
                    {"samples", 2000},     {"build_itv", true}, {"itv_margin_mm", 0.0}};
    const auto served = run_command(
        fmt::format("{} mcp-call --config {} open_dataset {} analyse_motion {}",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(tmp / "mcp.toml"),
                    qrv::testing::quoted(json{{"path", "root1/set"}}.dump()), qrv::testing::quoted(args.dump())));
    ASSERT_EQ(served.status, 0) << served.output;
    const auto calls = json_lines(served.output);
    ASSERT_EQ(calls.size(), 2u) << served.output;
    ASSERT_TRUE(calls[1].contains("result")) << calls[1].dump();
    const json& mcp = calls[1]["result"]["report"];

    // The viewer's window, scripted: TARGET ticked on the left, deformable off, the same schedule.
    const fs::path script = tmp / "motion.qrv";
    std::ofstream(script) << fmt::format(
        "start {}\nsettle\nmotion open A\nframe\nmotion tick every-phase TARGET on\nmotion set deformable off\n"
        "motion set levels 2\nmotion set iterations 20\nmotion set samples 2000\nmotion analyse\nmotion wait\n"
        "motion report\n",
        dir.string());
    const auto ui =
        run_command(fmt::format("{} {}", qrv::testing::quoted(qrv::testing::ui_exe()), qrv::testing::quoted(script)));
    ASSERT_EQ(ui.status, 0) << ui.output;
    const auto ui_lines = json_lines(ui.output);
    ASSERT_EQ(ui_lines.size(), 1u) << ui.output;
    const json& win = ui_lines[0];

    const json phases(rep.phases), notes(rep.notes);
    for (const auto& [front, answer] :
         {std::pair{"qrv-dev", &cli}, std::pair{"server", &mcp}, std::pair{"viewer", &win}}) {
        SCOPED_TRACE(front);
        EXPECT_EQ((*answer)["phases"], phases);
        EXPECT_EQ((*answer)["reference_phase"], rep.reference_phase);
        EXPECT_EQ((*answer)["notes"], notes);
        ASSERT_EQ((*answer)["tracks"].size(), rep.tracks.size());
        ASSERT_EQ((*answer)["itvs"].size(), rep.itvs.size());
    }
    for (std::size_t t = 0; t < rep.tracks.size(); ++t) {
        const auto& track = rep.tracks[t];
        const std::string model = motion::label(track.model);
        EXPECT_EQ(cli["tracks"][t]["model"], model);
        EXPECT_EQ(mcp["tracks"][t]["model"], model);
        EXPECT_EQ(win["tracks"][t]["model"], model);
        const auto d = track.displacements();
        ASSERT_EQ(d.size(), rep.phases.size()) << model;
        for (std::size_t k = 0; k < d.size(); ++k) {
            const double want[3] = {d[k].x, d[k].y, d[k].z};
            for (std::size_t a = 0; a < 3; ++a) {
                // The command line and the harness print the shortest text that reads back; the
                // server rounds to hundredths.
                EXPECT_EQ(std::stod(cli["tracks"][t]["samples"][k]["displacement"][a].get<std::string>()), want[a])
                    << model << " " << rep.phases[k];
                EXPECT_EQ(std::stod(win["tracks"][t]["displacements"][k][a].get<std::string>()), want[a])
                    << model << " " << rep.phases[k];
                EXPECT_NEAR(mcp["tracks"][t]["displacements_mm"][k][a].get<double>(), want[a], 0.005 + 1e-9)
                    << model << " " << rep.phases[k];
            }
        }
    }
    for (std::size_t i = 0; i < rep.itvs.size(); ++i) {
        const auto& itv = rep.itvs[i];
        EXPECT_EQ(cli["itvs"][i]["name"], itv.name);
        EXPECT_EQ(mcp["itvs"][i]["structure"], itv.name);
        EXPECT_EQ(win["itvs"][i]["name"], itv.name);
        EXPECT_EQ(std::stod(cli["itvs"][i]["volume_cm3"].get<std::string>()), itv.volume_cm3);
        EXPECT_EQ(std::stod(win["itvs"][i]["volume_cm3"].get<std::string>()), itv.volume_cm3);
        EXPECT_NEAR(mcp["itvs"][i]["volume_cm3"].get<double>(), itv.volume_cm3, 0.005 + 1e-9);
        EXPECT_EQ(win["itvs"][i]["warning"], itv.warning);
        EXPECT_EQ(cli["itvs"][i]["warning"].is_null(), itv.warning.empty());
        EXPECT_EQ(mcp["itvs"][i]["warning"].is_null(), itv.warning.empty());
    }
}

}  // namespace
}  // namespace qrv
