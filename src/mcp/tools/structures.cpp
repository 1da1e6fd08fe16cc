#include "mcp/tools/structures.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/motion.hpp"
#include "analysis/select.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/session_tools.hpp"

namespace qrv::mcp::tools {

namespace {

using json = nlohmann::json;
using analysis::rounded;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (s) return std::string_view(*s);
    return std::nullopt;
}

}  // namespace

namespace segment {

structops::Margin resolve(const std::optional<MarginArg>& margin) {
    structops::Margin out;
    if (!margin) return out;
    const double u = margin->uniform_mm.value_or(0.0);
    const std::optional<double>* sides[6] = {&margin->right,     &margin->left,     &margin->anterior,
                                             &margin->posterior, &margin->superior, &margin->inferior};
    for (std::size_t i = 0; i < 6; ++i) out.mm[i] = sides[i]->value_or(u);
    return out;
}

Result<json> combine_structures(mcp::session::Session& s, const CombineArgs& args, progress::Progress& progress) {
    structops::BoolOp op{};
    std::string_view label;
    if (args.op == "union") {
        op = structops::BoolOp::Union;
        label = "Union (A ∪ B)";
    } else if (args.op == "intersect") {
        op = structops::BoolOp::Intersect;
        label = "Intersection (A ∩ B)";
    } else if (args.op == "subtract") {
        op = structops::BoolOp::Subtract;
        label = "Subtraction (A − B)";
    } else {
        return fail(ErrorKind::InvalidArgument, "op must be union, intersect or subtract (got '{}')", args.op);
    }
    const mcp::session::Dataset* d = QRV_TRY(s.dataset(args.dataset));
    const std::size_t series = QRV_TRY(mcp::session::Session::series_index(*d, args.series));
    const auto vol = QRV_TRY(s.volume(args.dataset, series, progress));
    const volume::Grid grid = vol->grid();

    structops::Recipe recipe;
    recipe.op = op;
    for (const auto& o : args.operands) {
        const workflow::select::Structure st = QRV_TRY(s.structure(args.dataset, o.structure, view(o.set)));
        auto mask = QRV_TRY(st.mask_on(grid));
        recipe.operands.push_back({st.name, std::move(mask), resolve(o.margin)});
    }
    recipe.margin = resolve(args.margin);
    recipe.cleanup = {args.close_mm, args.min_volume_cm3, args.fill_holes, args.keep_largest};

    auto combined = QRV_TRY(structops::combine(recipe, grid, progress));
    const std::uint64_t voxels = combined.voxels;
    const std::uint64_t pieces = combined.pieces;
    const double volume = combined.volume_cm3;
    std::vector<mcp::session::LandMask> masks;
    masks.push_back({args.name, {255, 200, 0}, std::move(combined.mask)});
    const std::string set = QRV_TRY(s.land_masks(args.dataset, series, grid, masks));
    return json{{"dataset", args.dataset}, {"op", label},
                {"pieces", pieces},        {"set", phi::clean_text(set)},
                {"structure", args.name},  {"volume_cm3", rounded(volume, 2)},
                {"voxels", voxels}};
}

}  // namespace segment

namespace analysis {

Result<json> compare_structures(mcp::session::Session& s, const CompareArgs& args, progress::Progress& progress) {
    using Session = mcp::session::Session;
    const mcp::session::Dataset* da = QRV_TRY(s.dataset(args.a.dataset));
    const std::size_t sa = QRV_TRY(Session::series_index(*da, args.a.series));
    const mcp::session::Dataset* db = QRV_TRY(s.dataset(args.b.dataset));
    const std::size_t sb = QRV_TRY(Session::series_index(*db, args.b.series));
    const auto va = QRV_TRY(s.volume(args.a.dataset, sa, progress));
    const auto vb = QRV_TRY(s.volume(args.b.dataset, sb, progress));
    const volume::Grid grid = va->grid();

    const workflow::select::Structure a = QRV_TRY(s.structure(args.a.dataset, args.a.structure, view(args.a.set)));
    const workflow::select::Structure b = QRV_TRY(s.structure(args.b.dataset, args.b.structure, view(args.b.set)));
    const auto ma = QRV_TRY(a.mask_on(grid));
    const auto mb = QRV_TRY_CTX(b.mask_on(grid), "b, rasterized on a's lattice");
    const bool same_for = va->frame_of_reference_uid == vb->frame_of_reference_uid;

    const auto o = motion::overlap(ma, mb, grid);
    if (!o) return fail(ErrorKind::Failed, "one of the masks is empty");

    json out{{"a", json{{"dataset", args.a.dataset},
                        {"structure", phi::clean_text(a.name)},
                        {"volume_cm3", rounded(o->volume_a, 2)}}},
             {"b", json{{"dataset", args.b.dataset},
                        {"structure", phi::clean_text(b.name)},
                        {"volume_cm3", rounded(o->volume_b, 2)}}},
             {"dice", rounded(o->dice, 3)},
             {"hd95_mm", rounded(o->p95, 2)},
             {"mean_surface_distance_mm", rounded(o->mean, 2)},
             {"same_frame_of_reference", same_for}};
    if (o->centroid_a && o->centroid_b) {
        const geometry::Vec3 shift = *o->centroid_b - *o->centroid_a;
        out["centroid_shift_mm"] = session::vec3(shift);
        out["centroid_shift_norm_mm"] =
            rounded(std::sqrt(shift.x * shift.x + shift.y * shift.y + shift.z * shift.z), 2);
    } else {
        out["centroid_shift_mm"] = nullptr;
        out["centroid_shift_norm_mm"] = nullptr;
    }
    if (!same_for)
        out["warning"] =
            "the two series are in different frames of reference; the comparison assumes their patient coordinates "
            "coincide, which they do only after a registration";
    return out;
}

}  // namespace analysis

}  // namespace qrv::mcp::tools
