// `qrv-dev seg FILE`: the segments of one DICOM SEG file, with the lattice they lie on.
#include <fmt/format.h>

#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::dev {
namespace {

// The file is loaded before any JSON is built, so a failed load leaves through fail_with with its
// error text and no partial result.
int run_seg(const Args& args) {
    if (args.size() != 1) return usage_error("seg");
    auto series = dicomseg::load(args[0]);
    if (!series) return fail_with(fmt::format("{:#}", series.error()));
    const auto& g = series->grid;
    // An ordered_json prints its keys in the order they are assigned, so moving these lines
    // changes the output.
    nlohmann::ordered_json j;
    j["file_name"] = series->file_name;
    j["description"] = series->description;
    j["series_instance_uid"] = series->series_instance_uid;
    j["referenced_series_uid"] = series->referenced_series_uid;
    j["dims"] = g.dims;
    j["spacing"] = {text::plain(g.spacing.x), text::plain(g.spacing.y), text::plain(g.spacing.z)};
    j["origin"] = {text::plain(g.origin.x), text::plain(g.origin.y), text::plain(g.origin.z)};
    // Made an array explicitly: a default-constructed json is null, so a file without segments
    // would otherwise give null instead of an empty list.
    nlohmann::ordered_json segs = nlohmann::ordered_json::array();
    for (const auto& s : series->segments) {
        nlohmann::ordered_json e;
        e["name"] = s.name;
        e["color"] = s.color;
        e["voxel_count"] = s.voxel_count();
        segs.push_back(e);
    }
    j["segments"] = segs;
    print_json(j);
    return 0;
}

Register reg("seg", {"seg FILE", "the segments of a DICOM SEG file: name, colour and voxel count", run_seg});

}  // namespace
}  // namespace qrv::dev
