// `qrv-dev field FILE`: reads a Deformable Spatial Registration and prints its field: the
// description, the lattice, the displacement statistics over the nodes and the deformation
// analysis of the field as a warp (Jacobian, rigid fit) on the field's inner nodes (the central
// differences of the outermost nodes would reach past the field, where it is zero).
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "registration/analysis.hpp"
#include "registration/transform3.hpp"
#include "rt/extras.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

J stats_json(const registration::analysis::VectorStats& s) {
    return {{"mean", text::plain(s.mean)},
            {"p95", text::plain(s.p95)},
            {"max", text::plain(s.max)},
            {"rms", text::plain(s.rms)}};
}

int run_field(const Args& args) {
    if (args.size() != 1) return usage_error("field");
    auto reg = extras::load_reg(args[0]);
    if (!reg) return fail_with(fmt::format("{:#}", reg.error()));
    if (!reg->deformation) return fail_with("the registration holds no deformation grid");
    auto field = std::make_shared<const registration::dvf::VectorField>(std::move(*reg->deformation));
    namespace an = registration::analysis;
    const auto node_stats = an::VectorStats::of(field->displacements);
    // The field's inner nodes as the fixed image (only its geometry is read); an axis of fewer than
    // three nodes keeps all of them.
    volume::Volume lattice;
    lattice.spacing = {field->spacing[0], field->spacing[1], field->spacing[2]};
    lattice.origin = field->origin;
    for (int ax = 0; ax < 3; ++ax) {
        const bool inner = field->dims[ax] >= 3;
        lattice.dims[ax] = inner ? field->dims[ax] - 2 : field->dims[ax];
        if (inner) lattice.origin += field->axes[ax] * field->spacing[ax];
    }
    lattice.row_dir = field->axes[0];
    lattice.col_dir = field->axes[1];
    lattice.normal = field->axes[2];
    const auto t = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}),
                                                      registration::Warp(field));
    const auto a = an::analyse(lattice, t, nullptr);
    print_json(
        J{{"label", utf8(reg->label)},
          {"describe", field->describe()},
          {"warp", t.warp.describe()},
          {"dims", field->dims},
          {"spacing", {text::plain(field->spacing[0]), text::plain(field->spacing[1]), text::plain(field->spacing[2])}},
          {"origin", vec_json(field->origin)},
          {"max_length", text::plain(field->max_length)},
          {"nodes", stats_json(node_stats)},
          {"analysis",
           {{"points", a.points},
            {"step_mm", text::plain(a.step_mm)},
            {"displacement", stats_json(a.displacement)},
            {"mean_displacement", vec_json(a.mean_displacement)},
            {"jacobian",
             {{"min", text::plain(a.jacobian.min)},
              {"mean", text::plain(a.jacobian.mean)},
              {"max", text::plain(a.jacobian.max)},
              {"folded", text::plain(a.jacobian.folded)},
              {"line", a.jacobian.line()}}},
            {"rigid",
             {{"translation", vec_json(a.rigid.translation)},
              {"rotation_deg", vec_json(a.rigid.rotation_deg)},
              {"residual", text::plain(a.rigid.residual)}}}}}});
    return 0;
}

Register reg_field("field",
                   {"field FILE", "describe a Deformable Registration's field with its statistics", run_field});

}  // namespace
}  // namespace qrv::dev
