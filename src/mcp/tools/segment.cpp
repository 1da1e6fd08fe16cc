// The body outline tool.
#include "mcp/tools/segment.hpp"

#include "mcp/phi.hpp"
#include "mcp/tools/session_tools.hpp"

namespace qrv::mcp::tools::segment {

using json = nlohmann::json;

bodymask::BodyOptions body_options(std::string_view modality, bool model_assisted) {
    bodymask::BodyOptions o = bodymask::default_options(modality);
    o.name = "BODY";
    o.method = model_assisted ? bodymask::Method::ModelAssisted : bodymask::Method::Classical;
    return o;
}

Result<json> segment_body(mcp::session::Session& s, const BodyArgs& args, progress::Progress& progress) {
    const mcp::session::Dataset* d = QRV_TRY(s.dataset(args.dataset));
    const std::size_t index = QRV_TRY(mcp::session::Session::series_index(*d, args.series));
    const std::string& modality = d->study.series[index].modality;
    if (args.method != "classical" && args.method != "model_assisted")
        return fail(ErrorKind::InvalidArgument, "method must be classical or model_assisted (got '{}')", args.method);
    // The body network is not wired into the server yet: refused before any image is loaded.
    if (args.method == "model_assisted")
        return fail(ErrorKind::Unsupported,
                    "the model_assisted body outline is not available in this build of the "
                    "server yet; use method classical");
    const bodymask::BodyOptions options = body_options(modality, false);

    const auto volume = QRV_TRY(s.volume(args.dataset, index, progress));
    const bodymask::BodyResult body = QRV_TRY(bodymask::contour_body(*volume, options, {}, progress));
    std::vector<mcp::session::LandMask> masks;
    masks.push_back({args.name, {0, 200, 0}, body.mask});
    const std::string set = QRV_TRY(s.land_masks(args.dataset, index, volume->grid(), masks));

    json pieces = json::array();
    for (const auto& p : body.pieces) pieces.push_back(session::round2(p.volume_cm3));
    return json{{"dataset", args.dataset},
                {"pieces", std::move(pieces)},
                {"removed_voxels", body.left_out_voxels},
                {"series", index + 1},
                {"set", phi::clean_text(set)},
                {"structure", args.name},
                {"volume_cm3", session::round2(body.volume_cm3)}};
}

}  // namespace qrv::mcp::tools::segment
