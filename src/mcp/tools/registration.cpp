// Registering, describing registrations and propagating structures across them.
#include "mcp/tools/registration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analysis/motion.hpp"
#include "analysis/propagate.hpp"
#include "analysis/reg_service.hpp"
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
    // With 0.125 and two digits the scaled value is 12.5, which rounds to 13 and gives 0.13;
    // -0.125 gives -0.13.
    const double scale = std::pow(10.0, digits);
    const double r = std::round(v * scale) / scale;
    // Tested after the arithmetic, so it catches a NaN or infinite input and also a finite value
    // that overflowed when scaled. JSON has no notation for these, hence null.
    if (!std::isfinite(r)) return nullptr;
    return r;
}

json side_json(const std::string& dataset, std::size_t index) {
    // Indexes count from 0 inside the program and series numbers from 1 for the client; the number
    // written here can be sent back as a `series` argument.
    return json{{"dataset", dataset}, {"series", index + 1}};
}

std::string_view trimmed(std::string_view s) {
    // The set is spelled out, so the outcome does not depend on the locale and no negative char is
    // passed to a character-class function.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // Still a view into the caller's text, which has to outlive it. A text of blanks only comes
    // back empty.
    return s;
}

}  // namespace

// Matches whole words exactly. RegMethod::Given is deliberately not reachable from text:
// register_series sets it itself on an alignment that no engine computed.
Result<RegMethod> parse_method(std::string_view text) {
    if (text == "elastix_rigid") return RegMethod::ElastixRigid;
    if (text == "elastix_bspline") return RegMethod::ElastixBSpline;
    if (text == "plastimatch_bspline") return RegMethod::PlastimatchBSpline;
    return fail(ErrorKind::InvalidArgument,
                "method must be elastix_rigid, elastix_bspline or plastimatch_bspline (got '{}')", text);
}

// Absence selects mean squares, but an empty string is present and therefore fails like any
// unknown word.
Result<registration::Metric> parse_metric(const std::optional<std::string>& text) {
    if (!text || *text == "mean_squares") return registration::Metric::MeanSquares;
    if (*text == "mutual_information") return registration::Metric::MutualInformation;
    return fail(ErrorKind::InvalidArgument, "metric must be mean_squares or mutual_information (got '{}')", *text);
}

// Carries the client's numbers over without checking or defaulting them. The metric is left out
// because it needs parsing and can fail; callers run parse_metric for it.
reg_service::Settings settings_of(const ParamInputs& in) {
    reg_service::Settings s;
    // Every 32-bit unsigned value fits a double exactly, so the widening loses nothing, and an
    // empty optional stays empty instead of turning into 0.
    const auto wide = [](const std::optional<std::uint32_t>& v) {
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    };
    s.levels = wide(in.levels);
    s.iterations = wide(in.iterations);
    s.samples = wide(in.samples);
    s.grid_spacing_mm = in.grid_spacing_mm;
    s.regularization = in.regularization;
    if (in.fixed_threshold) s.fixed_threshold = static_cast<double>(*in.fixed_threshold);
    return s;
}

// The metric is the only input that can be refused here; the numbers go to the service, which
// combines them with the method and metric into full parameters.
Result<registration::RegParams> build_params(RegMethod method, const ParamInputs& in) {
    QRV_TRY(const auto metric, parse_metric(in.metric));
    return reg_service::settings_of(method, metric, settings_of(in)).params;
}

// Turns the raw result into JSON: lengths in mm and angles to two decimals, fractions and Jacobian
// figures to three. Non-finite figures come out as null. The overload for an Answer starts from
// this object and replaces some of its entries.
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

// Starts from the raw result's figures and then overwrites `warnings`, `notes` and `failed`, since
// the answer's later checks can judge a run differently from the engine. The assignments have to
// follow the first call, or the raw values would win.
json analysis_json(const reg_service::Answer& answer) {
    json a = analysis_json(answer.result);
    a["warnings"] = answer.warnings;
    a["notes"] = answer.notes;
    a["failed"] = answer.verdict == reg_service::Verdict::Failed;
    a["held"] = answer.held();
    a["verdict"] = reg_service::verdict_word(answer.verdict);
    json landings = json::array();
    for (const auto& l : answer.landings)
        landings.push_back(json{{"structure", phi::clean_text(l.fixed_name)},
                                {"moving_structure", phi::clean_text(l.moving_name)},
                                {"centroid_mm", rounded(l.centroid_mm, 2)},
                                {"dice", rounded(l.dice, 3)},
                                {"missed", l.missed}});
    a["landings"] = std::move(landings);
    a["checks_s"] = rounded(answer.checks_seconds, 2);
    return a;
}

// Goes from cheap to expensive: method and series are resolved first, then the volumes are loaded,
// then the metric, start, region and refinement are settled, and only then does the registration
// run. A failure at any step returns before a handle is minted.
Result<json> register_series(Session& s, const RegisterArgs& args, progress::Progress& progress) {
    QRV_TRY(const RegMethod method, parse_method(args.method));
    QRV_TRY(const auto* fixed_ds, s.dataset(args.fixed.dataset));
    QRV_TRY(const std::size_t fixed_index, Session::series_index(*fixed_ds, args.fixed.series));
    QRV_TRY(const auto* moving_ds, s.dataset(args.moving.dataset));
    QRV_TRY(const std::size_t moving_index, Session::series_index(*moving_ds, args.moving.series));
    // Compares resolved indexes, not the arguments, so the clash is also found when one side names
    // a series and the other omits it and lands on the same one.
    if (args.fixed.dataset == args.moving.dataset && fixed_index == moving_index)
        return fail(ErrorKind::InvalidArgument, "fixed and moving are the same series");

    QRV_TRY(const auto fixed, s.volume(args.fixed.dataset, fixed_index, progress));
    QRV_TRY(const auto moving, s.volume(args.moving.dataset, moving_index, progress));

    reg_service::Request request;
    request.method = method;
    QRV_TRY(request.metric, parse_metric(args.metric));
    request.settings = settings_of(ParamInputs{args.levels, args.iterations, args.samples, args.grid_spacing_mm,
                                               args.fixed_threshold, args.regularization, args.metric});
    // Pairs a volume with the modality and patient of its series. If the index lies outside the
    // study's series list, those two keep their default values and the volume is still used.
    const auto side = [](const mcp::session::Dataset& d, std::size_t index, std::shared_ptr<const volume::Volume> v) {
        reg_service::Image image;
        image.volume = std::move(v);
        if (index < d.study.series.size()) {
            image.modality = d.study.series[index].modality;
            image.patient = reg_service::patient_of(d.study.series[index]);
        }
        return image;
    };
    request.fixed = side(*fixed_ds, fixed_index, fixed);
    request.moving = side(*moving_ds, moving_index, moving);
    request.landing = reg_service::same_named(fixed_ds->study, moving_ds->study);

    if (args.init) {
        // Views into `args`, which outlives their use here. `  auto ` and a blank text both end up
        // as the automatic start.
        const std::string_view word = trimmed(*args.init);
        if (word.empty() || word == "auto") {
            request.start = registration::init::Auto{};
        } else if (word == "identity") {
            request.start = registration::init::Identity{};
        } else if (word == "cog" || word == "center_of_gravity" || word == "centre_of_gravity") {
            request.start = registration::init::CentreOfGravity{};
        } else {
            // Without `init_moving`, the same name is looked up on both sides, which suits
            // structures that are called alike in both datasets.
            const std::string_view moving_name = args.init_moving ? std::string_view(*args.init_moving) : word;
            // Both lookups first, so an unknown name fails before any rasterising.
            QRV_TRY(auto fixed_st, s.structure(args.fixed.dataset, word, std::nullopt));
            QRV_TRY(auto moving_st, s.structure(args.moving.dataset, moving_name, std::nullopt));
            request.start = reg_service::StructureStart{std::move(fixed_st), std::move(moving_st)};
        }
    }

    if (args.region) {
        const auto& ra = *args.region;
        QRV_TRY(auto st, s.structure(args.fixed.dataset, ra.structure,
                                     ra.set ? std::optional<std::string_view>(*ra.set) : std::nullopt));
        request.region = reg_service::Region{std::move(st), ra.margin_mm};
    }

    // The pair has to match in direction as well: a registration with ds1 fixed and ds2 moving
    // cannot refine one with the roles swapped, because its transform maps the other way.
    if (args.start) {
        QRV_TRY(const auto* earlier, s.registration(*args.start));
        if (earlier->fixed != args.fixed.dataset || earlier->fixed_series != fixed_index ||
            earlier->moving != args.moving.dataset || earlier->moving_series != moving_index)
            return fail(ErrorKind::InvalidArgument,
                        "{} was made for another pair of series; a refinement needs the same pair", *args.start);
        request.refine = earlier->result->transform;
    }

    progress.set("Registering");
    QRV_TRY(auto answered, reg_service::answer(request, progress));
    // Const and shared from here on: the filed record and the rest of this function read the same
    // answer, and neither can change it under the other.
    auto shared = std::make_shared<const reg_service::Answer>(std::move(answered));
    json analysis = analysis_json(*shared);

    // Files an answer for this pair under a new handle.
    const auto file = [&](std::shared_ptr<const reg_service::Answer> a) {
        mcp::session::Registration record;
        record.handle = s.mint("reg");
        record.fixed = args.fixed.dataset;
        record.fixed_series = fixed_index;
        record.moving = args.moving.dataset;
        record.moving_series = moving_index;
        // The aliasing constructor points at the result inside the answer while sharing ownership
        // of the whole answer, so the result cannot outlive its storage. It has to come before the
        // move below, which empties `a`.
        record.result = std::shared_ptr<const registration::RegistrationResult>(a, &a->result);
        record.answer = std::move(a);
        // Copied before the record is moved into the list, since its members are not to be relied
        // on afterwards.
        std::string h = record.handle;
        s.registrations().push_back(std::move(record));
        return h;
    };
    const std::string handle = file(shared);

    // A result whose checks failed, or that is held, says so at the top, where a script reads first.
    json out{{"analysis", std::move(analysis)},
             {"failed", shared->verdict == reg_service::Verdict::Failed},
             {"held", shared->held()},
             {"verdict", reg_service::verdict_word(shared->verdict)},
             {"warnings", shared->warnings},
             {"fixed", side_json(args.fixed.dataset, fixed_index)},
             {"moving", side_json(args.moving.dataset, moving_index)},
             {"note", "the transform maps fixed patient coordinates to moving ones"},
             {"reg", handle}};
    // The scanner's alignment of a same-frame pair that the run left is filed as a registration of
    // its own, to propagate through in place of the held one.
    if (shared->alternative) {
        // Built by hand, as no engine ran: it takes the offered transform, computes the
        // displacement analysis for it on the fixed image, and leaves figures such as the metric
        // values and elapsed time at their defaults.
        auto offered = std::make_shared<reg_service::Answer>();
        offered->result.transform = shared->alternative;
        offered->result.method = RegMethod::Given;
        offered->result.analysis = registration::analysis::analyse(*fixed, *shared->alternative, nullptr);
        offered->notes.push_back(
            fmt::format("{}, offered in place of {}, which failed its checks", shared->alternative_label, handle));
        // The note is stored in both places so that a reader of the bare result finds it as well
        // as a reader of the answer.
        offered->result.notes = offered->notes;
        const std::string alt = file(std::move(offered));
        out["alternative"] = alt;
        // Both ways forward are named with their handles. If reg1 is held and the alternative is
        // filed as reg2, a client can propagate through reg2 directly, or through reg1 with
        // accept_held.
        out["advice"] = fmt::format(
            "{} is held; {} is filed as {}: propagate through {}, or through {} with accept_held to use it as it is",
            handle, shared->alternative_label, alt, alt, handle);
    } else if (shared->held()) {
        out["advice"] = fmt::format(
            "{} is held: propagate through it with accept_held to use it as it is, or register again", handle);
    }
    return out;
}

namespace {

// The answer of a filed registration: the one it was made with, or (for one filed without) its
// result's own figures.
reg_service::Answer answer_of(const mcp::session::Registration& r) {
    if (r.answer) return *r.answer;
    reg_service::Answer a;
    a.result = *r.result;
    // A warning that also appears among the notes is kept as a note only. With warnings A and B
    // and the note B, the answer gets the warning A and the note B.
    for (const auto& w : r.result->warnings)
        if (std::find(r.result->notes.begin(), r.result->notes.end(), w) == r.result->notes.end())
            a.warnings.push_back(w);
    a.notes = r.result->notes;
    // Only two outcomes are possible on this path, as the raw result records nothing but whether
    // it failed.
    a.verdict = r.result->failed ? reg_service::Verdict::Failed : reg_service::Verdict::Sound;
    return a;
}

}  // namespace

// Runs no registration and changes nothing in the session: it reports the stored answer, or the
// one answer_of derives from the stored result.
Result<json> describe_registration(const Session& s, const RegArgs& args) {
    QRV_TRY(const auto* r, s.registration(args.reg));
    const auto a = answer_of(*r);
    return json{{"analysis", analysis_json(a)},
                {"failed", a.verdict == reg_service::Verdict::Failed},
                {"held", a.held()},
                {"verdict", reg_service::verdict_word(a.verdict)},
                {"warnings", a.warnings},
                {"fixed", side_json(r->fixed, r->fixed_series)},
                {"moving", side_json(r->moving, r->moving_series)},
                {"reg", r->handle}};
}

Result<json> propagate(Session& s, const PropagateArgs& args, progress::Progress& progress) {
    if (args.structures.empty()) return fail(ErrorKind::InvalidArgument, "nothing selected to propagate");
    QRV_TRY(const auto* r, s.registration(args.reg));
    // Copied out of the record, so nothing below reads through `r` while the session loads volumes
    // and files new masks.
    const std::string fixed_ds = r->fixed, moving_ds = r->moving;
    const std::size_t fixed_index = r->fixed_series, moving_index = r->moving_series;
    const reg_service::Answer standing = answer_of(*r);

    bool to_moving = false;
    if (args.to == "fixed")
        to_moving = false;
    else if (args.to == "moving")
        to_moving = true;
    else
        return fail(ErrorKind::InvalidArgument, "to must be fixed or moving (got '{}')", args.to);
    reg_service::PropRequest request;
    // Gathers the registration's standing and the client's consent into the request. The refusal
    // below covers every verdict other than Sound, so a held result is stopped even when it did
    // not fail.
    request.registration = reg_service::through(standing, args.reg, args.accept_held);
    // A held registration is refused before anything is loaded or rasterised.
    if (request.registration.verdict != reg_service::Verdict::Sound && !args.accept_held)
        return fail(ErrorKind::InvalidArgument, "{}", reg_service::held_refusal(request.registration));
    // With ds1 fixed and ds2 moving, `fixed` makes ds2 the source and ds1 the destination, and
    // `moving` the reverse. Dataset and index have to be switched together.
    const std::string& src_ds = to_moving ? fixed_ds : moving_ds;
    const std::string& dst_ds = to_moving ? moving_ds : fixed_ds;
    const std::size_t src_index = to_moving ? fixed_index : moving_index;
    const std::size_t dst_index = to_moving ? moving_index : fixed_index;

    QRV_TRY(request.source, s.volume(src_ds, src_index, progress));
    QRV_TRY(request.destination, s.volume(dst_ds, dst_index, progress));
    const auto source_grid = request.source->grid();

    request.subjects.reserve(args.structures.size());
    for (const auto& sa : args.structures) {
        QRV_TRY(const auto st,
                s.structure(src_ds, sa.structure, sa.set ? std::optional<std::string_view>(*sa.set) : std::nullopt));
        // All subjects are put on the source volume's grid, so they share one lattice with the
        // image they were taken from. One structure that fails ends the whole call before anything
        // lands.
        QRV_TRY(auto subject, st.subject_on(source_grid));
        request.subjects.push_back(std::move(subject));
    }
    request.to_moving = to_moving;
    // NaN is handled apart because std::clamp would let it through: each comparison with NaN is
    // false. Otherwise -3 becomes 0 and 80 becomes 50.
    request.finish.close_mm = std::isnan(args.close_mm) ? 0.0 : std::clamp(args.close_mm, 0.0, 50.0);
    request.finish.fill = args.fill;
    request.keep_shape = args.keep_shape;

    QRV_TRY(auto answered, reg_service::answer(request, progress));
    const auto destination_grid = request.destination->grid();

    const std::string suffix = args.suffix ? *args.suffix : fmt::format("(from {})", src_ds);
    json items = json::array();
    json warnings = json::array();
    for (const auto& w : answered.warnings) warnings.push_back(phi::clean_text(w));
    std::vector<mcp::session::LandMask> landing;
    // Not const, as the mask is moved out at the end of each round; everything the reply needs
    // from the entry is read before that.
    for (auto& item : answered.items) {
        auto& entry = item.landed;
        std::string warning;
        // Joins the item's warnings into one text, so `a` and `b` become `a; b`, with no separator
        // in front of the first.
        for (const auto& w : item.warnings) warning += (warning.empty() ? "" : "; ") + w;
        const std::string landed_as = entry.name + " " + suffix;
        items.push_back(json{
            {"landed_as", phi::clean_text(landed_as)},
            {"mapped_cm3", session::round2(entry.occupancy_cm3)},
            {"outside", rounded(item.outside, 3)},
            {"result_cm3", session::round2(entry.volume_after_cm3)},
            {"rigid_residual_mm",
             entry.deformation_left_out_mm ? session::round2(*entry.deformation_left_out_mm) : json(nullptr)},
            {"source_cm3", session::round2(entry.volume_before_cm3)},
            {"structure", phi::clean_text(entry.name)},
            {"summary", entry.summary()},
            {"voxels", entry.landed_voxels},
            {"warning", warning.empty() ? json(nullptr) : json(phi::clean_text(warning))},
        });
        // A structure that left no voxels still gets its entry in the reply, with its warning, but
        // no empty mask is filed for it. The filed name is the plain one, while the reply shows it
        // after phi::clean_text.
        if (entry.landed_voxels != 0)
            landing.push_back(mcp::session::LandMask{landed_as, entry.colour, std::move(entry.mask)});
    }
    // Nothing landed: an error, never a success of 0 cm³.
    if (landing.empty()) {
        // Uses the warnings of the whole run, which were already passed through phi::clean_text
        // above.
        std::string why;
        for (const auto& w : warnings) why += (why.empty() ? "" : "; ") + w.get<std::string>();
        return fail(ErrorKind::InvalidArgument, "nothing landed on {}: {}", dst_ds,
                    why.empty() ? std::string("every structure was empty") : why);
    }
    std::string set;
    QRV_TRY(set, s.land_masks(dst_ds, dst_index, destination_grid, landing));

    // The registration's own standing travels with every result made through it.
    json registration = json{{"failed", standing.verdict == reg_service::Verdict::Failed},
                             {"held", standing.held()},
                             {"verdict", reg_service::verdict_word(standing.verdict)},
                             {"warnings", standing.warnings}};
    return json{{"from", side_json(src_ds, src_index)},    {"reg", args.reg},
                {"registration", std::move(registration)}, {"set", phi::clean_text(set)},
                {"structures", std::move(items)},          {"to", side_json(dst_ds, dst_index)},
                {"warnings", std::move(warnings)}};
}

// Samples the transform as a displacement grid over the fixed image and writes it as one DICOM
// file in a folder of its own. It does not look at the registration's verdict.
Result<json> export_registration(Session& s, const ExportRegArgs& args, progress::Progress& progress) {
    QRV_TRY(const auto* r, s.registration(args.reg));
    const std::string fixed_ds = r->fixed, moving_ds = r->moving;
    const std::size_t fixed_index = r->fixed_series;
    // A shared owner of its own, which keeps the result and its transform alive while volumes are
    // loaded.
    const std::shared_ptr<const registration::RegistrationResult> result = r->result;
    QRV_TRY(const auto fixed, s.volume(fixed_ds, fixed_index, progress));
    QRV_TRY(const auto moving, s.volume(moving_ds, r->moving_series, progress));

    progress.set("Sampling the vector field");
    // The bounds keep the grid to a workable size. NaN gets the finest step, 1 mm, and has to be
    // caught first because std::clamp would pass it on.
    const double step = std::isnan(args.step_mm) ? 1.0 : std::clamp(args.step_mm, 1.0, 50.0);
    const auto field = registration::dvf::sample(fixed->grid(), *result->transform, nullptr, step);

    const std::string folder_name = args.folder ? *args.folder : fmt::format("{}-registration", args.reg);
    // Asked for only after the volumes are loaded and the field is sampled, so a failure there
    // leaves no folder behind.
    QRV_TRY(const std::filesystem::path folder, s.fresh_out_subdir(folder_name));
    // The overload with an error code does not throw, so a full disk or a missing permission comes
    // back as an Io error like the other failures.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).context("create the output folder"));
    const std::filesystem::path file = folder / fmt::format("{}.dcm", args.reg);

    QRV_TRY(const auto* d, s.dataset(fixed_ds));
    dicom_export::RegMeta meta;
    meta.source_for_uid = fixed->frame_of_reference_uid;
    meta.for_uid = moving->frame_of_reference_uid;
    // When the index is outside the series list, the study UID is left as RegMeta initialises it.
    if (fixed_index < d->study.series.size()) meta.study_uid = d->study.series[fixed_index].study_instance_uid;
    meta.patient_name = d->study.meta.patient_name;
    meta.patient_id = d->study.meta.patient_id;
    meta.label = std::string(registration::engine_name(result->method));
    meta.description = fmt::format("qrv-mcp {} {} -> {}{}", args.reg, fixed_ds, moving_ds,
                                   result->region ? fmt::format(" (local: {})", *result->region) : std::string());
    QRV_CHECK(dicom_export::write_deformable_registration(file, field, meta));

    // A path need not be valid UTF-8 on every platform, but a JSON string has to be. The
    // dimensions and step come from the sampled field, so the client sees the grid that was
    // written and not just the step it asked for.
    return json{{"file", text::lossy_utf8(file)},
                {"grid_dims", json::array({field.dims[0], field.dims[1], field.dims[2]})},
                {"reg", args.reg},
                {"step_mm", json::array({field.spacing[0], field.spacing[1], field.spacing[2]})}};
}

}  // namespace qrv::mcp::tools::reg
