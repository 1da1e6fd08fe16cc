// Registering, describing registrations and propagating structures across them.
#include "mcp/tools/registration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analysis/motion.hpp"
#include "analysis/propagate.hpp"
#include "analysis/select.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/session_tools.hpp"
#include "registration/field.hpp"
#include "registration/register.hpp"
#include "rt/rt_writers.hpp"

namespace qrv::mcp::tools::reg {

namespace {

using json = nlohmann::json;
using registration::RegMethod;

// Rounded to `digits` decimals, halves away from zero; null when not finite.
json rounded(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    const double r = std::round(v * scale) / scale;
    if (!std::isfinite(r)) return nullptr;
    return r;
}

json side_json(const std::string& dataset, std::size_t index) {
    return json{{"dataset", dataset}, {"series", index + 1}};
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<RegMethod> parse_method(std::string_view text) {
    if (text == "elastix_rigid") return RegMethod::ElastixRigid;
    if (text == "elastix_bspline") return RegMethod::ElastixBSpline;
    if (text == "plastimatch_bspline") return RegMethod::PlastimatchBSpline;
    return fail(ErrorKind::InvalidArgument,
                "method must be elastix_rigid, elastix_bspline or plastimatch_bspline (got '{}')", text);
}

Result<registration::RegParams> build_params(RegMethod method, const ParamInputs& in) {
    registration::Metric metric = registration::Metric::MeanSquares;
    if (in.metric) {
        if (*in.metric == "mean_squares")
            metric = registration::Metric::MeanSquares;
        else if (*in.metric == "mutual_information")
            metric = registration::Metric::MutualInformation;
        else
            return fail(ErrorKind::InvalidArgument, "metric must be mean_squares or mutual_information (got '{}')",
                        *in.metric);
    }
    // The metric first: the bending weight a run starts from is the metric's.
    registration::RegParams p = registration::front_end_defaults(method, metric);
    if (in.levels) p.levels = std::clamp<std::uint32_t>(*in.levels, 1, 6);
    if (in.iterations) p.iterations = std::clamp<std::uint32_t>(*in.iterations, 1, 5000);
    if (in.samples) p.samples = std::clamp<std::uint32_t>(*in.samples, 100, 200000);
    // NaN is not ordered: it keeps the default rather than reaching the engines.
    if (in.grid_spacing_mm && !std::isnan(*in.grid_spacing_mm))
        p.grid_spacing_mm = std::clamp(*in.grid_spacing_mm, 4.0, 200.0);
    if (in.fixed_threshold) p.fixed_threshold = *in.fixed_threshold;
    if (in.regularization && !std::isnan(*in.regularization)) p.regularization = std::max(*in.regularization, 0.0);
    return p;
}

json analysis_json(const registration::RegistrationResult& r) {
    const auto& a = r.analysis;
    const auto& rigid = a.rigid;
    return json{
        {"displacement_mm", json{{"max", rounded(a.displacement.max, 2)},
                                 {"mean", rounded(a.displacement.mean, 2)},
                                 {"p95", rounded(a.displacement.p95, 2)},
                                 {"rms", rounded(a.displacement.rms, 2)}}},
        {"elapsed_s", rounded(r.elapsed_s, 1)},
        {"failed", r.failed},
        {"final_metric", rounded(r.final_metric, 2)},
        {"initial_metric", rounded(r.initial_metric, 2)},
        {"iterations", r.iterations},
        {"jacobian", json{{"folded_fraction", rounded(a.jacobian.folded, 3)},
                          {"max", rounded(a.jacobian.max, 3)},
                          {"mean", rounded(a.jacobian.mean, 3)},
                          {"min", rounded(a.jacobian.min, 3)}}},
        {"method", registration::method_label(r.method)},
        {"metric", registration::metric_label(r.metric)},
        {"notes", r.notes},
        {"region", r.region ? json(phi::clean_text(*r.region)) : json(nullptr)},
        {"rigid_residual_mm", rounded(rigid.residual, 2)},
        {"rotation_deg", json::array({rounded(rigid.rotation_deg.x, 2), rounded(rigid.rotation_deg.y, 2),
                                      rounded(rigid.rotation_deg.z, 2)})},
        {"summary", r.metric_line()},
        {"overlap", json{{"end", rounded(r.overlap_end, 3)}, {"start", rounded(r.overlap_start, 3)}}},
        {"translation_mm", session::vec3(rigid.translation)},
        {"warnings", r.warnings},
    };
}

Result<json> register_series(Session& s, const RegisterArgs& args, progress::Progress& progress) {
    QRV_TRY(const RegMethod method, parse_method(args.method));
    QRV_TRY(const auto* fixed_ds, s.dataset(args.fixed.dataset));
    QRV_TRY(const std::size_t fixed_index, Session::series_index(*fixed_ds, args.fixed.series));
    QRV_TRY(const auto* moving_ds, s.dataset(args.moving.dataset));
    QRV_TRY(const std::size_t moving_index, Session::series_index(*moving_ds, args.moving.series));
    if (args.fixed.dataset == args.moving.dataset && fixed_index == moving_index)
        return fail(ErrorKind::InvalidArgument, "fixed and moving are the same series");

    QRV_TRY(const auto fixed, s.volume(args.fixed.dataset, fixed_index, progress));
    QRV_TRY(const auto moving, s.volume(args.moving.dataset, moving_index, progress));

    QRV_TRY(auto params,
            build_params(method, ParamInputs{args.levels, args.iterations, args.samples, args.grid_spacing_mm,
                                             args.fixed_threshold, args.regularization, args.metric}));
    const auto modality_of = [](const mcp::session::Dataset& d, std::size_t index) {
        return index < d.study.series.size() ? d.study.series[index].modality : std::string();
    };
    params.fixed_modality = modality_of(*fixed_ds, fixed_index);
    params.moving_modality = modality_of(*moving_ds, moving_index);

    if (args.init) {
        const std::string_view word = trimmed(*args.init);
        if (word.empty() || word == "auto") {
            params.init = registration::init::Auto{};
        } else if (word == "identity") {
            params.init = registration::init::Identity{};
        } else if (word == "cog" || word == "center_of_gravity" || word == "centre_of_gravity") {
            params.init = registration::init::CentreOfGravity{};
        } else {
            const std::string_view moving_name = args.init_moving ? std::string_view(*args.init_moving) : word;
            // Both lookups first, so an unknown name fails before any rasterising.
            QRV_TRY(const auto fixed_st, s.structure(args.fixed.dataset, word, std::nullopt));
            QRV_TRY(const auto moving_st, s.structure(args.moving.dataset, moving_name, std::nullopt));
            QRV_TRY(params.init, workflow::select::centroid_start(fixed_st, *fixed, moving_st, *moving));
        }
    }

    if (args.region) {
        const auto& ra = *args.region;
        QRV_TRY(const auto st, s.structure(args.fixed.dataset, ra.structure,
                                           ra.set ? std::optional<std::string_view>(*ra.set) : std::nullopt));
        QRV_TRY(const auto mask, st.mask_on(fixed->grid()));
        auto region = registration::RegionMask::from_mask(*fixed, mask, st.name, std::max(ra.margin_mm, 0.0));
        if (!region) return fail(ErrorKind::InvalidArgument, "'{}' is empty on the fixed volume", st.name);
        params.region = std::make_shared<const registration::RegionMask>(std::move(*region));
    }

    if (args.start) {
        QRV_TRY(const auto* earlier, s.registration(*args.start));
        if (earlier->fixed != args.fixed.dataset || earlier->fixed_series != fixed_index ||
            earlier->moving != args.moving.dataset || earlier->moving_series != moving_index)
            return fail(ErrorKind::InvalidArgument,
                        "{} was made for another pair of series; a refinement needs the same pair", *args.start);
        if (method == RegMethod::ElastixRigid)
            return fail(ErrorKind::InvalidArgument, "a refinement needs a deformable method");
        params.start_transform = earlier->result->transform;
    }

    progress.set("Registering");
    QRV_TRY(auto result, registration::register_images(*fixed, *moving, params, progress));
    if (args.iterations && *args.iterations != params.iterations)
        result.warnings.push_back(fmt::format("iterations {} {} to {} a level", *args.iterations,
                                              *args.iterations < params.iterations ? "raised" : "lowered",
                                              params.iterations));
    auto shared = std::make_shared<const registration::RegistrationResult>(std::move(result));
    json analysis = analysis_json(*shared);

    mcp::session::Registration record;
    record.handle = s.mint("reg");
    record.fixed = args.fixed.dataset;
    record.fixed_series = fixed_index;
    record.moving = args.moving.dataset;
    record.moving_series = moving_index;
    record.result = shared;
    const std::string handle = record.handle;
    s.registrations().push_back(std::move(record));

    // A result whose checks failed says so at the top, where a script reads first.
    return json{{"analysis", std::move(analysis)},
                {"failed", shared->failed},
                {"fixed", side_json(args.fixed.dataset, fixed_index)},
                {"moving", side_json(args.moving.dataset, moving_index)},
                {"note", "the transform maps fixed patient coordinates to moving ones"},
                {"reg", handle}};
}

Result<json> describe_registration(const Session& s, const RegArgs& args) {
    QRV_TRY(const auto* r, s.registration(args.reg));
    return json{{"analysis", analysis_json(*r->result)},
                {"failed", r->result->failed},
                {"fixed", side_json(r->fixed, r->fixed_series)},
                {"moving", side_json(r->moving, r->moving_series)},
                {"reg", r->handle}};
}

Result<json> propagate(Session& s, const PropagateArgs& args, progress::Progress& progress) {
    if (args.structures.empty()) return fail(ErrorKind::InvalidArgument, "nothing selected to propagate");
    QRV_TRY(const auto* r, s.registration(args.reg));
    const std::string fixed_ds = r->fixed, moving_ds = r->moving;
    const std::size_t fixed_index = r->fixed_series, moving_index = r->moving_series;
    const std::shared_ptr<const registration::Transform3> transform = r->result->transform;

    bool to_moving = false;
    if (args.to == "fixed")
        to_moving = false;
    else if (args.to == "moving")
        to_moving = true;
    else
        return fail(ErrorKind::InvalidArgument, "to must be fixed or moving (got '{}')", args.to);
    const std::string& src_ds = to_moving ? fixed_ds : moving_ds;
    const std::string& dst_ds = to_moving ? moving_ds : fixed_ds;
    const std::size_t src_index = to_moving ? fixed_index : moving_index;
    const std::size_t dst_index = to_moving ? moving_index : fixed_index;

    QRV_TRY(const auto source, s.volume(src_ds, src_index, progress));
    QRV_TRY(const auto destination, s.volume(dst_ds, dst_index, progress));
    const auto source_grid = source->grid();

    std::vector<qrv::propagate::Subject> subjects;
    subjects.reserve(args.structures.size());
    for (const auto& sa : args.structures) {
        QRV_TRY(const auto st,
                s.structure(src_ds, sa.structure, sa.set ? std::optional<std::string_view>(*sa.set) : std::nullopt));
        QRV_TRY(auto subject, st.subject_on(source_grid));
        subjects.push_back(std::move(subject));
    }
    qrv::propagate::Finish finish;
    finish.close_mm = std::isnan(args.close_mm) ? 0.0 : std::clamp(args.close_mm, 0.0, 50.0);
    finish.fill = args.fill;
    if (args.keep_shape)
        for (auto& subject : subjects) subject.keep_shape = true;

    const auto destination_grid = destination->grid();
    QRV_TRY(auto results,
            qrv::propagate::propagate(source_grid, destination_grid, *transform, to_moving, subjects, progress));
    for (auto& entry : results) finish.apply(entry, destination_grid, progress);

    const std::string suffix = args.suffix ? *args.suffix : fmt::format("(from {})", src_ds);
    json items = json::array();
    json warnings = json::array();
    std::vector<mcp::session::LandMask> landing;
    for (auto& entry : results) {
        const auto warning = entry.warning();
        if (warning) warnings.push_back(phi::clean_text(*warning));
        const std::string landed_as = entry.name + " " + suffix;
        items.push_back(json{
            {"landed_as", phi::clean_text(landed_as)},
            {"mapped_cm3", session::round2(entry.occupancy_cm3)},
            {"result_cm3", session::round2(entry.volume_after_cm3)},
            {"rigid_residual_mm",
             entry.deformation_left_out_mm ? session::round2(*entry.deformation_left_out_mm) : json(nullptr)},
            {"source_cm3", session::round2(entry.volume_before_cm3)},
            {"structure", phi::clean_text(entry.name)},
            {"summary", entry.summary()},
            {"voxels", entry.landed_voxels},
            {"warning", warning ? json(phi::clean_text(*warning)) : json(nullptr)},
        });
        if (entry.landed_voxels != 0)
            landing.push_back(mcp::session::LandMask{landed_as, entry.colour, std::move(entry.mask)});
    }
    // Nothing landed: an error, never a success of 0 cm³.
    if (landing.empty()) {
        std::string why;
        for (const auto& w : warnings) why += (why.empty() ? "" : "; ") + w.get<std::string>();
        return fail(ErrorKind::InvalidArgument, "nothing landed on {}: {}", dst_ds,
                    why.empty() ? std::string("every structure was empty") : why);
    }
    std::string set;
    QRV_TRY(set, s.land_masks(dst_ds, dst_index, destination_grid, landing));

    // The registration's own warnings travel with every result made through it.
    json registration = json{{"failed", r->result->failed}, {"warnings", r->result->warnings}};
    return json{{"from", side_json(src_ds, src_index)},    {"reg", args.reg},
                {"registration", std::move(registration)}, {"set", phi::clean_text(set)},
                {"structures", std::move(items)},          {"to", side_json(dst_ds, dst_index)},
                {"warnings", std::move(warnings)}};
}

Result<json> export_registration(Session& s, const ExportRegArgs& args, progress::Progress& progress) {
    QRV_TRY(const auto* r, s.registration(args.reg));
    const std::string fixed_ds = r->fixed, moving_ds = r->moving;
    const std::size_t fixed_index = r->fixed_series;
    const std::shared_ptr<const registration::RegistrationResult> result = r->result;
    QRV_TRY(const auto fixed, s.volume(fixed_ds, fixed_index, progress));
    QRV_TRY(const auto moving, s.volume(moving_ds, r->moving_series, progress));

    progress.set("Sampling the vector field");
    const double step = std::isnan(args.step_mm) ? 1.0 : std::clamp(args.step_mm, 1.0, 50.0);
    const auto field = registration::dvf::sample(fixed->grid(), *result->transform, nullptr, step);

    const std::string folder_name = args.folder ? *args.folder : fmt::format("{}-registration", args.reg);
    QRV_TRY(const std::filesystem::path folder, s.fresh_out_subdir(folder_name));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).context("create the output folder"));
    const std::filesystem::path file = folder / fmt::format("{}.dcm", args.reg);

    QRV_TRY(const auto* d, s.dataset(fixed_ds));
    dicom_export::RegMeta meta;
    meta.source_for_uid = fixed->frame_of_reference_uid;
    meta.for_uid = moving->frame_of_reference_uid;
    if (fixed_index < d->study.series.size()) meta.study_uid = d->study.series[fixed_index].study_instance_uid;
    meta.patient_name = d->study.meta.patient_name;
    meta.patient_id = d->study.meta.patient_id;
    meta.label = std::string(registration::engine_name(result->method));
    meta.description = fmt::format("qrv-mcp {} {} -> {}{}", args.reg, fixed_ds, moving_ds,
                                   result->region ? fmt::format(" (local: {})", *result->region) : std::string());
    QRV_CHECK(dicom_export::write_deformable_registration(file, field, meta));

    return json{{"file", text::lossy_utf8(file)},
                {"grid_dims", json::array({field.dims[0], field.dims[1], field.dims[2]})},
                {"reg", args.reg},
                {"step_mm", json::array({field.spacing[0], field.spacing[1], field.spacing[2]})}};
}

}  // namespace qrv::mcp::tools::reg
