// `qrv-dev dvh`, which loads its folder without keeping the image's voxels, prints byte for byte
// what the same request prints on a full load of the folder: answers, notes, skipped structures,
// protocol verdicts and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/dvh_folder.hpp"
#include "base/progress.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::dvh::service {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// What the command prints for an answer or a refusal, and its exit status.
struct Printed {
    int status = 0;
    std::string text;
};

Printed printed(const Result<J>& answer) {
    if (answer) return {0, answer->dump(2, ' ', false, J::error_handler_t::replace) + "\n"};
    J j;
    j["error"] = fmt::format("{:#}", answer.error());
    return {1, j.dump(-1, ' ', false, J::error_handler_t::replace) + "\n"};
}

struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> args;  // after the folder
    FolderRequest request;          // the same request, the folder and voxels aside
    bool image;                     // whether the folder holds an image series
    bool refused;
};

TEST(DvhFolder, CommandPrintsWhatAFullLoadGives) {
    testing::TempDir dir;
    // The phantom's objects without its CT: filled on the dose grid's own lattice.
    const fs::path dose_only = dir / "dose_only";
    fs::create_directories(dose_only);
    for (const auto& e : fs::directory_iterator(testing::phantom()))
        if (!e.path().filename().string().starts_with("CT_")) fs::copy_file(e.path(), dose_only / e.path().filename());
    const fs::path protocol = dir / "protocol.txt";
    const std::string protocol_text = "TARGET D95% >= 50\nCORD Dmax <= 20\nHeart Dmax <= 5\nTARGET V110% <= 1\n";
    std::ofstream(protocol) << protocol_text;

    const Case cases[] = {
        {"the phantom, every structure, the default metrics", testing::phantom(), {}, {}, true, false},
        {"named structures, metrics, bin width, relative curves, a protocol",
         testing::phantom(),
         {"--structures", "TARGET,CORD", "--metrics", "D95%,V20,Dmean,V110%", "--bin-width", "0.1", "--relative",
          "--protocol", protocol.string()},
         {.names = {"TARGET", "CORD"},
          .metric_texts = {"D95%", "V20", "Dmean", "V110%"},
          .protocol = protocol_text,
          .bin_width = 0.1,
          .relative = true},
         true,
         false},
        {"a structure named that the folder lacks",
         testing::phantom(),
         {"--structures", "Heart"},
         {.names = {"Heart"}},
         true,
         true},
        {"the dose grid's own lattice", dose_only, {}, {}, false, false},
        // Structures and dose of other frames of reference: every structure is skipped.
        {"real RT objects without an image", testing::real_data("pydicom-rt"), {}, {}, false, true},
        {"real CT and structures without a dose", testing::real_data("mirp-lung1"), {}, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = fmt::format("{} dvh {}", testing::quoted(testing::dev_exe()), testing::quoted(c.dir));
        for (const auto& a : c.args) command += " " + testing::quoted(a);
        const auto run = testing::run_command(command);

        FolderRequest request = c.request;
        request.dir = c.dir;
        request.keep_voxels = true;
        progress::Progress progress;
        bool voxels = false;
        const Printed full = printed(answer_folder(
            request, progress, [&](const loader::LoadedStudy& s) { voxels = !s.volume->voxels.empty(); }));
        EXPECT_EQ(voxels, c.image) << "the full load keeps the image's voxels";
        EXPECT_EQ(full.status != 0, c.refused) << full.text;
        EXPECT_EQ(run.status, full.status);
        EXPECT_EQ(run.output, full.text);

        // The request as the command makes it holds no voxel.
        request.keep_voxels = false;
        progress::Progress again;
        const Printed lean = printed(answer_folder(request, again, [&](const loader::LoadedStudy& s) {
            EXPECT_TRUE(s.volume->voxels.empty());
            EXPECT_EQ(s.volume->grid().voxel_count() > 0, c.image);
        }));
        EXPECT_EQ(lean.text, full.text);
    }
}

}  // namespace
}  // namespace qrv::dvh::service
