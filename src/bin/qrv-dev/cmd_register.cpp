// `qrv-dev register FIXED MOVING --method rigid|bspline|dense [--metric msd|mi] [--levels N]
// [--iterations N] [--samples N] [--grid MM] [--regularization W] [--threshold HU]
// [--init auto|identity|cog|structure:NAME[,MOVING NAME]] [--out REG.dcm]`: loads
// two folders, registers the moving image onto the fixed one (from the settings the viewer and the
// server start from for the method and metric, changed by the options) and prints the result line, the
// transform, the quality analysis and, when the moving study was made by `simulate` from the
// fixed one, the error against the known mapping its images carry. With --out
// the transform is sampled on the fixed lattice and written as a Deformable Registration.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "analysis/reg_service.hpp"
#include "analysis/select.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "dicom/dicom_export.hpp"
#include "dicom/dicomfile.hpp"
#include "registration/field.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "rt/rt_writers.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;
namespace reg = registration;

template <class T>
bool number(const std::string& s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The known mapping of a simulated study, from the text its series description carries:
// "t=(x,y,z)mm r=(a,b,c)deg" and optionally " bump=(x,y,z)mm sigma=S at (x,y,z)".
std::optional<simulate::SimParams> truth_of(const std::string& description) {
    const auto at = description.find("t=(");
    if (at == std::string::npos) return std::nullopt;
    simulate::SimParams p;
    const char* s = description.c_str() + at;
    if (std::sscanf(s, "t=(%lf,%lf,%lf)mm r=(%lf,%lf,%lf)deg", &p.translation_mm.x, &p.translation_mm.y,
                    &p.translation_mm.z, &p.rotation_deg.x, &p.rotation_deg.y, &p.rotation_deg.z) != 6)
        return std::nullopt;
    const auto b = description.find(" bump=(", at);
    if (b != std::string::npos &&
        std::sscanf(description.c_str() + b, " bump=(%lf,%lf,%lf)mm sigma=%lf at (%lf,%lf,%lf)", &p.bump_mm.x,
                    &p.bump_mm.y, &p.bump_mm.z, &p.sigma_mm, &p.bump_centre_mm.x, &p.bump_centre_mm.y,
                    &p.bump_centre_mm.z) != 7)
        return std::nullopt;
    return p;
}

// The whole text of the known mapping: a simulated study's images carry it in their comments
// (the series description is cut at 64 characters); the first regular file of the folder that
// holds one gives it, else the series description.
std::string truth_text(const std::string& folder, const std::string& description) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (std::size_t seen = 0; !ec && it != end && seen < 64; it.increment(ec), ++seen) {
        if (!it->is_regular_file(ec)) continue;
        // Through the checked reader: a file of the folder may be anything.
        auto ff = dicomfile::open(it->path(), DCM_PixelData);
        if (!ff) continue;
        OFString comments;
        if ((*ff)->getDataset()->findAndGetOFStringArray(DCM_ImageComments, comments).good() &&
            comments.find("t=(") != OFString_npos)
            return std::string(comments.c_str());
    }
    return description;
}

J stats_json(const reg::analysis::VectorStats& s) {
    return {{"mean", text::plain(s.mean)},
            {"p95", text::plain(s.p95)},
            {"max", text::plain(s.max)},
            {"rms", text::plain(s.rms)}};
}

// Distances between the result and the truth over fixed voxels at or above the threshold, on a
// stride that keeps the count near 100 000.
J truth_error(const volume::Volume& fixed, const reg::Transform3& t, const simulate::SimParams& truth,
              float threshold) {
    const simulate::SimMapping f(truth, simulate::lattice_centre(fixed));
    const std::size_t n = fixed.dims[0] * fixed.dims[1] * fixed.dims[2];
    std::size_t stride = 1;
    while (n / (stride * stride * stride) > 100000) ++stride;
    std::vector<geometry::Vec3> errs;
    const auto g = fixed.grid();
    for (std::size_t k = 0; k < fixed.dims[2]; k += stride)
        for (std::size_t j = 0; j < fixed.dims[1]; j += stride)
            for (std::size_t i = 0; i < fixed.dims[0]; i += stride) {
                if (static_cast<float>(fixed.at(i, j, k)) < threshold) continue;
                const auto q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                errs.push_back(t.map(q) - f.forward(q));
            }
    return {{"truth", truth.describe()},
            {"points", errs.size()},
            {"error_mm", stats_json(reg::analysis::VectorStats::of(errs))}};
}

// The options of the command line, read into the request and the rest of the run.
struct Options {
    reg_service::Request request;
    std::string out;
    std::string init_fixed, init_moving;  // the structure whose centroids start the run
};

// Reads the options after the two folders; gives the exit code when one is wrong.
std::optional<int> parse_options(const Args& args, Options& o) {
    // The method and the metric first: the run starts from the settings the viewer and the server
    // start from for them, and the other options change those.
    reg::RegMethod method = reg::RegMethod::ElastixRigid;
    reg::Metric metric = reg::Metric::MeanSquares;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
        const std::string& key = args[i];
        const std::string& val = args[i + 1];
        if (key == "--method") {
            if (val == "rigid")
                method = reg::RegMethod::ElastixRigid;
            else if (val == "bspline")
                method = reg::RegMethod::ElastixBSpline;
            else if (val == "dense")
                method = reg::RegMethod::PlastimatchBSpline;
            else
                return fail_with("--method takes rigid, bspline or dense");
        } else if (key == "--metric") {
            if (val == "msd")
                metric = reg::Metric::MeanSquares;
            else if (val == "mi")
                metric = reg::Metric::MutualInformation;
            else
                return fail_with("--metric takes msd or mi");
        }
    }
    reg_service::Request& request = o.request;
    request.method = method;
    request.metric = metric;
    std::string& out = o.out;
    std::string& init_fixed = o.init_fixed;
    std::string& init_moving = o.init_moving;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage_error("register");
        const std::string& key = args[i];
        const std::string& val = args[i + 1];
        double v = 0.0;
        const bool is_number = number(val, v);
        bool ok = true;
        if (key == "--method" || key == "--metric") {
            // read above
        } else if (key == "--regularization") {
            request.settings.regularization = v;
            ok = is_number;
        } else if (key == "--levels") {
            request.settings.levels = v;
            ok = is_number;
        } else if (key == "--iterations") {
            request.settings.iterations = v;
            ok = is_number;
        } else if (key == "--samples") {
            request.settings.samples = v;
            ok = is_number;
        } else if (key == "--grid") {
            request.settings.grid_spacing_mm = v;
            ok = is_number;
        } else if (key == "--threshold") {
            request.settings.fixed_threshold = v;
            ok = is_number;
        } else if (key == "--init") {
            if (val == "auto")
                request.start = reg::init::Auto{};
            else if (val == "identity")
                request.start = reg::init::Identity{};
            else if (val == "cog")
                request.start = reg::init::CentreOfGravity{};
            else if (val.starts_with("structure:") && val.size() > 10) {
                const std::string names = val.substr(10);
                const auto comma = names.find(',');
                init_fixed = names.substr(0, comma);
                init_moving = comma == std::string::npos ? init_fixed : names.substr(comma + 1);
            } else
                return fail_with("--init takes auto, identity, cog or structure:NAME[,MOVING NAME]");
        } else if (key == "--out") {
            out = val;
        } else {
            return usage_error("register");
        }
        if (!ok) return fail_with(fmt::format("{} takes a number", key));
    }
    return std::nullopt;
}

// The result line, the transform and its quality analysis.
J result_json(const reg_service::Answer& answered, const progress::Progress& progress) {
    const auto* r = &answered.result;
    const auto& a = r->analysis;
    const auto& rt = r->transform->rigid;
    J j{{"method", reg::method_label(r->method)},
        {"metric_line", r->metric_line()},
        {"initial_metric", text::plain(r->initial_metric)},
        {"final_metric", text::plain(r->final_metric)},
        {"iterations", r->iterations},
        {"progress", progress.get()},
        {"warnings", answered.warnings},
        {"failed", answered.verdict == reg_service::Verdict::Failed},
        {"held", answered.held()},
        {"verdict", reg_service::verdict_word(answered.verdict)},
        {"notes", answered.notes},
        {"overlap", {{"start", text::plain(r->overlap_start)}, {"end", text::plain(r->overlap_end)}}},
        {"rigid",
         {{"angles_rad", vec_json({rt.params[0], rt.params[1], rt.params[2]})},
          {"translation", vec_json(rt.translation)},
          {"centre", vec_json(rt.centre)}}},
        {"warp", r->transform->warp.describe()},
        {"analysis",
         {{"points", a.points},
          {"step_mm", text::plain(a.step_mm)},
          {"displacement", stats_json(a.displacement)},
          {"mean_displacement", vec_json(a.mean_displacement)},
          {"jacobian", a.jacobian.line()},
          {"folded", text::plain(a.jacobian.folded)},
          {"rigid_fit",
           {{"translation", vec_json(a.rigid.translation)},
            {"rotation_deg", vec_json(a.rigid.rotation_deg)},
            {"residual", text::plain(a.rigid.residual)}}}}}};
    if (a.overlap)
        j["analysis"]["overlap"] = {{"dice_before", text::plain(a.overlap->dice_before)},
                                    {"dice_after", text::plain(a.overlap->dice_after)}};
    J landings = J::array();
    for (const auto& l : answered.landings)
        landings.push_back({{"structure", utf8(l.fixed_name)},
                            {"moving_structure", utf8(l.moving_name)},
                            {"centroid_mm", text::plain(l.centroid_mm)},
                            {"dice", text::plain(l.dice)},
                            {"missed", l.missed}});
    j["landings"] = std::move(landings);
    j["checks_s"] = text::plain(std::round(answered.checks_seconds * 100.0) / 100.0);
    return j;
}

// Samples the transform on the fixed lattice and writes it as a Deformable Registration; gives the
// exit code when the write fails.
std::optional<int> write_registration(const std::string& out, const loader::LoadedStudy& fixed,
                                      const loader::LoadedStudy& moving, const reg::RegistrationResult& r, J& j) {
    const auto field = reg::dvf::sample(fixed.volume->grid(), *r.transform, nullptr, 8.0);
    dicom_export::RegMeta meta;
    meta.source_for_uid = moving.volume->frame_of_reference_uid;
    meta.for_uid = fixed.volume->frame_of_reference_uid;
    meta.study_uid = fixed.series.empty() ? dicom_export::new_uid() : fixed.series.front().study_instance_uid;
    meta.patient_name = fixed.meta.patient_name;
    meta.patient_id = fixed.meta.patient_id;
    meta.label = "REG";
    meta.description = std::string(reg::method_label(r.method));
    auto w = dicom_export::write_deformable_registration(out, field, meta);
    if (!w) return fail_with(fmt::format("{:#}", w.error()));
    j["written"] = utf8(out);
    return std::nullopt;
}

int run_register(const Args& args) {
    if (args.size() < 2) return usage_error("register");
    Options o;
    if (const auto code = parse_options(args, o)) return *code;
    reg_service::Request& request = o.request;
    progress::Progress progress;
    auto fixed = loader::load_directory(args[0], progress);
    if (!fixed) return fail_with(fmt::format("{:#}", fixed.error()));
    auto moving = loader::load_directory(args[1], progress);
    if (!moving) return fail_with(fmt::format("{:#}", moving.error()));
    if (!o.init_fixed.empty()) {
        auto fs = workflow::select::find(*fixed, o.init_fixed);
        if (!fs) return fail_with(fmt::format("the fixed study has no structure '{}'", o.init_fixed));
        auto ms = workflow::select::find(*moving, o.init_moving);
        if (!ms) return fail_with(fmt::format("the moving study has no structure '{}'", o.init_moving));
        request.start = reg_service::StructureStart{std::move(*fs), std::move(*ms)};
    }
    request.fixed = reg_service::image_of(*fixed);
    request.moving = reg_service::image_of(*moving);
    request.landing = reg_service::same_named(*fixed, *moving);
    const auto answered = reg_service::answer(request, progress);
    if (!answered) return fail_with(fmt::format("{:#}", answered.error()));
    const auto* r = &answered->result;
    J j = result_json(*answered, progress);
    const std::string desc = moving->series.empty() ? std::string() : moving->series.front().description;
    if (const auto truth = truth_of(truth_text(args[1], desc)))
        j["truth"] = truth_error(*fixed->volume, *r->transform, *truth, answered->params.fixed_threshold);
    if (!o.out.empty()) {
        if (const auto code = write_registration(o.out, *fixed, *moving, *r, j)) return *code;
    }
    print_json(j);
    return 0;
}

Register reg_register("register", {"register FIXED MOVING --method rigid|bspline|dense [--metric msd|mi] [--levels N] "
                                   "[--iterations N] [--samples N] [--grid MM] [--regularization W] [--threshold HU] "
                                   "[--init auto|identity|cog|structure:NAME[,MOVING]] [--out REG.dcm]",
                                   "register the moving study onto the fixed one and print the result and its quality",
                                   run_register});

}  // namespace
}  // namespace qrv::dev
