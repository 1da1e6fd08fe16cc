// `qrv-dev gen-test-data OUT [--no-extras]`: writes the synthetic phantom study into OUT and
// prints what was written, with the progress messages in the order they came.
#include <fmt/format.h>

#include "command.hpp"
#include "rt/gen_test_data.hpp"
#include "base/text.hpp"

namespace qrv::dev {
namespace {

// Takes one output folder, before or after --no-extras. A second folder or any other word starting
// with "--" gives the usage error, before anything is generated.
int run_gen_test_data(const Args& args) {
    std::string out;
    gen_test_data::GenParams params;
    for (const auto& a : args) {
        if (a == "--no-extras")
            params.extras = false;
        else if (out.empty() && !a.starts_with("--"))
            out = a;
        else
            return usage_error("gen-test-data");
    }
    if (out.empty()) return usage_error("gen-test-data");

    std::vector<std::string> messages;
    // Each message is copied into a string of its own, because a string_view does not own its
    // text.
    auto written = gen_test_data::generate(out, params, [&](std::string_view m) { messages.emplace_back(m); });
    if (!written) return fail_with(fmt::format("{:#}", written.error()));

    std::vector<std::string> files;
    // The names are composed here, not read back from the folder, so they must be kept in step
    // with what the generator writes; index 7 gives CT_007.dcm. The files_written value comes from
    // the generator and is not compared with this list.
    for (int i = 0; i < gen_test_data::CT_SLICES; ++i) files.push_back(fmt::format("CT_{:03}.dcm", i));
    for (const char* f : {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm"}) files.emplace_back(f);
    if (params.extras)
        for (const char* f : {"DX_synth.dcm", "RI_synth.dcm", "REG_synth.dcm", "RT_record_synth.dcm"}) files.emplace_back(f);

    nlohmann::ordered_json j;
    j["folder"] = text::lossy_utf8(std::filesystem::path(out));
    j["files_written"] = *written;
    j["extras"] = params.extras;
    j["progress"] = messages;
    j["files"] = files;
    print_json(j);
    return 0;
}

Register reg("gen-test-data", {"gen-test-data OUT [--no-extras]",
                               "write the synthetic phantom study (CT, RTSTRUCT, RTPLAN, RTDOSE and extras) into OUT",
                               run_gen_test_data});

}  // namespace
}  // namespace qrv::dev
