// `qrv-dev isodose DIR GY OUT.stl`: the shell of the folder's first dose at GY grey, built as the
// 3D view builds its isodose shells, as a binary STL file.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/stl.hpp"
#include "render/scene3d_surfaces.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

int run_isodose(const Args& args) {
    if (args.size() != 3) return usage_error("isodose");
    double value = 0.0;
    const std::string& t = args[1];
    const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    const std::optional<double> gy =
        r.ec == std::errc() && r.ptr == t.data() + t.size() ? std::optional<double>(value) : std::nullopt;
    if (!gy || !std::isfinite(*gy) || *gy <= 0.0) return fail_with(fmt::format("not a dose in Gy: {}", utf8(args[1])));
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    if (study->doses.empty()) return fail_with(fmt::format("no dose in {}", utf8(args[0])));
    const auto& dose = study->doses.front();
    // One level of 100 % of the given dose: the threshold is the dose itself.
    const scene3d::ShellLevel level{0, 100.0f, {255, 255, 255}};
    auto shells = scene3d::isodose_shells(dose, static_cast<float>(*gy), {&level, 1});
    if (shells.empty()) return fail_with(fmt::format("no voxel reaches {} Gy", text::plain(*gy)));
    const auto& m = shells.front();
    auto st = fsio::write_atomic(args[2], stl_of(m, fmt::format("isodose {} Gy", text::plain(*gy))));
    if (!st) return fail_with(fmt::format("{:#}", st.error()));
    nlohmann::ordered_json j;
    j["output"] = utf8(args[2]);
    j["dose"] = utf8(dose.sop_instance_uid);
    j["level_gy"] = text::plain(*gy);
    j["vertices"] = m.positions.size();
    j["triangles"] = m.triangles.size();
    print_json(j);
    return 0;
}

Register reg("isodose", {"isodose DIR GY OUT.stl",
                         "the isodose shell of the folder's first dose at GY grey as a binary STL file", run_isodose});

}  // namespace
}  // namespace qrv::dev
