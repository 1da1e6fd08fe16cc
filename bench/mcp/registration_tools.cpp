// The registration tools' own cost against the library calls they wrap, on the same pair in the
// same run (target: at most 5 % over):
//  - "register" (rigid, the server's defaults) against registration::register_images with the
//    same parameters on the session's cached volumes;
//  - "propagate" of the target onto the fixed side against Structure::subject_on plus
//    propagate::propagate.
// The pair is the generated phantom and a copy with its content moved 6 mm along x.
//
// usage: bench_registration_tools [REPEATS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/propagate.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "mcp/core.hpp"
#include "mcp/tools/registration.hpp"
#include "registration/register.hpp"
#include "rt/gen_test_data.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each call gets its own Progress, and a failed call prints the tool's name and error text, then
// aborts, so a timing never includes a call that did not succeed.
json must(qrv::mcp::Core& core, std::string_view tool, const json& args) {
    qrv::progress::Progress progress;
    auto out = core.call_public(tool, args, progress);
    if (!out) {
        std::fprintf(stderr, "%s: %s\n", std::string(tool).c_str(), out.error().text.c_str());
        std::abort();
    }
    return *out;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that atoi reads as 0, or a negative count, becomes 1, so that the medians below always
    // have at least one sample.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qrv::dcmtk_setup::ensure();
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-regtools-{}", ::getpid());
    qrv::gen_test_data::GenParams a;
    a.extras = false;
    // b copies a after extras is switched off, so the two phantoms' parameters differ only in the
    // 6 mm shift.
    auto b = a;
    b.phantom_shift_x = 6.0;
    auto quiet = [](std::string_view) {};
    if (!qrv::gen_test_data::generate(dir / "A", a, quiet) || !qrv::gen_test_data::generate(dir / "B", b, quiet))
        std::abort();

    qrv::mcp::config::Config config;
    config.roots = {dir};
    config.phi_policy = qrv::mcp::config::PhiPolicy::Redact;
    qrv::mcp::Core core{qrv::mcp::session::Session(config)};
    // The order matters: the code below takes A as ds1, the fixed side, and B as ds2, the moving
    // side.
    must(core, "open_dataset", {{"path", "root1/A"}});
    must(core, "open_dataset", {{"path", "root1/B"}});
    auto& session = core.session();
    qrv::progress::Progress load;
    // Both volumes are fetched before the first timed round, so the library side's times hold no
    // file loading.
    const auto fixed = *session.volume("ds1", 0, load);
    const auto moving = *session.volume("ds2", 0, load);
    // The empty second argument overrides nothing, which matches reg_args below: it names only the
    // two datasets and leaves the tool on its defaults.
    const auto params = *qrv::mcp::tools::reg::build_params(qrv::registration::RegMethod::ElastixRigid, {});

    const json reg_args = {{"fixed", {{"dataset", "ds1"}}}, {"moving", {{"dataset", "ds2"}}}};
    std::vector<double> lib_ms, tool_ms;
    // The two sides alternate within each round, so a slow spell of the machine falls on both
    // rather than on one median.
    for (int r = 0; r < repeats; ++r) {
        lib_ms.push_back(qrv::bench::ms_of([&] {
            qrv::progress::Progress progress;
            if (!qrv::registration::register_images(*fixed, *moving, params, progress)) std::abort();
        }));
        tool_ms.push_back(qrv::bench::ms_of([&] { must(core, "register", reg_args); }));
    }
    double lib = qrv::bench::median(lib_ms), tool = qrv::bench::median(tool_ms);
    // A tool median of 105 ms against 100 ms gives (1.05 - 1) * 100 = +5.0 %, just within the
    // target; a negative figure means the tool's median was the lower one.
    std::printf(
        "register rigid (defaults): tool %.1f ms; register_images alone %.1f ms; overhead %+.1f %% (target <= 5 %%)\n",
        tool, lib, (tool / lib - 1.0) * 100.0);

    const json prop_args = {{"reg", "reg1"}, {"structures", json::array({{{"structure", "TARGET"}}})}, {"to", "fixed"}};
    // The library side must use the same transform as the tool's reg1, or the two times would
    // describe different work.
    const auto transform = session.registrations()[0].result->transform;
    const auto target = *session.structure("ds2", "TARGET", std::nullopt);
    // The vectors are reused, and registration times left in them would distort the propagation
    // medians.
    lib_ms.clear();
    tool_ms.clear();
    for (int r = 0; r < repeats; ++r) {
        lib_ms.push_back(qrv::bench::ms_of([&] {
            qrv::progress::Progress progress;
            // The subject is rebuilt inside the timed part, so its cost counts for the library
            // side too and is not mistaken for tool overhead.
            std::vector<qrv::propagate::Subject> subjects{*target.subject_on(moving->grid())};
            if (!qrv::propagate::propagate(moving->grid(), fixed->grid(), *transform, false, subjects, progress))
                std::abort();
        }));
        tool_ms.push_back(qrv::bench::ms_of([&] { must(core, "propagate", prop_args); }));
    }
    lib = qrv::bench::median(lib_ms);
    tool = qrv::bench::median(tool_ms);
    std::printf(
        "propagate TARGET: tool %.1f ms; subject_on + propagate alone %.1f ms; overhead %+.1f %% (target <= 5 %%)\n",
        tool, lib, (tool / lib - 1.0) * 100.0);
    // With an error code passed, a failed removal does not throw and the run still returns 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
