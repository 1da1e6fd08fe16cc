// `qrv-dev mesh DIR STRUCTURE OUT.stl`: the surface of one structure of the folder's first
// structure set holding it, as a binary STL file.
#include <string>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/stl.hpp"
#include "render/mesh3d.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

int run_mesh(const Args& args) {
    if (args.size() != 3) return usage_error("mesh");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    for (const auto& set : study->structure_sets)
        for (std::size_t i = 0; i < set.rois.size(); ++i) {
            // The name must match exactly, including case and spaces. Sets and structures are
            // searched in their stored order, and the first match decides.
            if (set.rois[i].name != args[1]) continue;
            auto mesh = mesh3d::build_roi_mesh(i, set.rois[i]);
            // A match without a surface ends the command; a structure of the same name in a later
            // set is not tried.
            if (!mesh) return fail_with(fmt::format("structure {} gives no surface", utf8(args[1])));
            // The file is written before the JSON is printed, so the summary appears only when the
            // output was written.
            auto st = fsio::write_atomic(args[2], stl_of(*mesh, set.rois[i].name));
            if (!st) return fail_with(fmt::format("{:#}", st.error()));
            nlohmann::ordered_json j;
            j["output"] = utf8(args[2]);
            j["structure"] = utf8(set.rois[i].name);
            j["vertices"] = mesh->positions.size();
            j["triangles"] = mesh->triangles.size();
            j["body"] = mesh->body;
            j["color"] = mesh->color;
            print_json(j);
            return 0;
        }
    // Reached only when the search found no match, which includes a folder without any structure
    // set.
    return fail_with(fmt::format("no structure named {} in {}", utf8(args[1]), utf8(args[0])));
}

Register reg("mesh",
             {"mesh DIR STRUCTURE OUT.stl", "the surface of a structure of the folder as a binary STL file", run_mesh});

}  // namespace
}  // namespace qrv::dev
