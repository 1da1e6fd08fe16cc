// Registration runs: start, job, installation and field re-sampling.
#include "app/reg/run.hpp"

#include <fmt/format.h>

#include "analysis/reg_service.hpp"
#include "app/platform/shell.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/field_sample.hpp"
#include "app/reg/state.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/views/cursor.hpp"
#include "registration/field.hpp"
#include "registration/register.hpp"
#include "study/loader.hpp"

namespace qrv::app::reg {

namespace {

constexpr const char* kLandmarkRefusal =
    "The landmark warp needs paired points: put the crosshair on the same anatomy in both workspaces and press "
    "➕ Add pair (turn off crosshair linking first, or both crosshairs move together).";

// The volume of a side: the shared displayed one, or the series loaded here.
Result<std::shared_ptr<const volume::Volume>> side_volume(std::shared_ptr<const volume::Volume> shown,
                                                          const loader::SeriesInfo& series, const char* side,
                                                          progress::Progress& progress) {
    // The displayed volume is shared and not loaded again. A null pointer means the series has to
    // be read, which happens here because this function is called from inside the job.
    if (shown) return shown;
    progress.set(fmt::format("Loading the {} image", side));
    auto loaded = loader::load_series_volume(series, progress);
    if (!loaded) return fail(std::move(loaded.error()));
    return std::shared_ptr<const volume::Volume>(std::make_shared<const volume::Volume>(std::move(loaded->volume)));
}

}  // namespace

void start_registration(const RegCtx& ctx, bool refine) {
    auto& m = ctx.reg;
    // One registration at a time: while the slot is occupied a second start does nothing and
    // leaves no message.
    if (ctx.model.jobs[kRegJob]) return;
    // The picks are settled before anything reads them. The reference taken above points at the
    // same module, so the checks below see the settled values.
    settle_reg_picks(ctx.model, ctx.reg);
    if (m.reg_fixed == m.reg_moving) {
        ctx.model.refusal = "The fixed and the moving image are the same series.";
        return;
    }
    // Looks a pick up and returns a copy of its series record, which the job can own after the
    // study is gone. The flag says whether that series is the one displayed. A slot or series out
    // of range gives nothing.
    const auto record = [&](const RegPick& p) -> std::optional<std::pair<loader::SeriesInfo, bool>> {
        if (p.slot < 0 || p.slot >= kWorkspaces) return std::nullopt;
        const auto& st = ctx.model.slots[static_cast<std::size_t>(p.slot)].study;
        if (!st || p.series >= st->series.size()) return std::nullopt;
        const auto& v = *st->volume;
        // An extent of zero on any axis counts as not shown even for the active series, so the job
        // will load the volume itself.
        const bool shown = v.dims[0] > 0 && v.dims[1] > 0 && v.dims[2] > 0 && st->active_series == p.series;
        return std::pair{st->series[p.series], shown};
    };
    auto fixed = record(m.reg_fixed);
    auto moving = record(m.reg_moving);
    if (!fixed || !moving) {
        ctx.model.refusal = "Pick a fixed and a moving image.";
        return;
    }
    std::shared_ptr<const registration::RegionMask> region;
    // A region or a structure centroid as the start requires the fixed image to be displayed. For
    // a fixed image not on screen, a whole-image run with another kind of start goes on with a
    // null region, and the rest is refused.
    if (fixed->second) {
        auto r = region_for(ctx, m.reg_fixed.slot, m.reg_region, m.reg_margin_mm);
        if (!r) {
            ctx.model.status = fmt::format("Local registration: {:#}", r.error());
            return;
        }
        region = std::move(*r);
    } else if (m.reg_region.kind != RegRoi::Kind::Whole || std::holds_alternative<Centroid>(m.reg_init)) {
        ctx.model.refusal =
            "Display the fixed image (click its series in the data tree) to use a region or a structure as "
            "the start.";
        return;
    }
    auto request = reg_request(ctx, m.reg_method, region, refine);
    auto init = build_init(ctx);
    // A start that cannot be built ends the attempt here, before any job exists, and the reason
    // goes to the status line.
    if (!init) {
        ctx.model.status = fmt::format("Registration start: {:#}", init.error());
        return;
    }
    // The start is a variant; whichever alternative it holds is assigned to the request.
    std::visit([&](const auto& start) { request.start = start; }, *init);
    // The library picks its start and metric by the kinds of image the pair holds, and names a
    // pair of two patients.
    request.fixed.modality = fixed->first.modality;
    request.moving.modality = moving->first.modality;
    request.fixed.patient = reg_service::patient_of(fixed->first);
    request.moving.patient = reg_service::patient_of(moving->first);
    // Structures both studies hold by name check where the result lands, as in every front end.
    if (const auto *fs = study_of(ctx.model.slots, m.reg_fixed.slot),
        *ms = study_of(ctx.model.slots, m.reg_moving.slot);
        fs && ms)
        request.landing = reg_service::same_named(*fs, *ms);
    // The displayed volumes are taken now, on the GUI thread, as shared pointers, so they outlive
    // a change of the displayed series during the run. A null pointer tells the job to load that
    // side.
    auto fixed_vol = fixed->second ? pick_displayed_volume(ctx, m.reg_fixed.slot, m.reg_fixed.series) : nullptr;
    auto moving_vol = moving->second ? pick_displayed_volume(ctx, m.reg_moving.slot, m.reg_moving.series) : nullptr;
    if (m.reg_method == registration::RegMethod::Landmarks && m.landmarks.empty()) {
        ctx.model.refusal = kLandmarkRefusal;
        return;
    }
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The job belongs to both workspaces, because it reads an image from each of them.
    const Owners both = Owners(m.reg_fixed.slot).with(m.reg_moving.slot);
    // The job captures values and shared pointers, not the context or the module, since the user
    // may go on changing those while it runs. It is mutable because the volumes are put into the
    // request inside the job.
    ctx.model.jobs.start(
        kRegJob, both,
        [fixed_info = std::move(fixed->first), moving_info = std::move(moving->first), request = std::move(request),
         fixed_vol = std::move(fixed_vol), moving_vol = std::move(moving_vol), region, spacing = ctx.field_spacing_mm,
         deform_only = m.field_deform_only, fixed_slot = m.reg_fixed.slot,
         moving_slot = m.reg_moving.slot](progress::Progress& p) mutable -> RegMessage {
            auto fv = side_volume(fixed_vol, fixed_info, "fixed", p);
            // A failure travels back as a message with the fixed slot and the error, and
            // poll_registration reports it on the GUI thread.
            if (!fv) return {fixed_slot, fail(std::move(fv.error()))};
            auto mv = side_volume(moving_vol, moving_info, "moving", p);
            if (!mv) return {fixed_slot, fail(std::move(mv.error()))};
            request.fixed.volume = *fv;
            request.moving.volume = *mv;
            auto answer = reg_service::answer(request, p);
            if (!answer) return {fixed_slot, fail(std::move(answer.error()))};
            p.set("Sampling the vector field");
            RegOutcome out;
            // The field has to be sampled before the next line, which moves the answer and with it
            // the transform read here.
            out.field = sample_field(**fv, *answer->result.transform, region.get(), deform_only, spacing);
            take_answer(out, std::move(*answer));
            // The outcome keeps both volumes with their series ids and slots. The fixed volume is
            // needed again to resample the field or to switch to the alternative.
            out.fixed = {fixed_info.series_instance_uid, *fv, fixed_slot};
            out.moving = {moving_info.series_instance_uid, *mv, moving_slot};
            out.region = region;
            return {fixed_slot, std::move(out)};
        },
        progress);
}

void cancel_registration(const RegCtx& ctx) {
    // This only asks the job to stop. The job stays in its slot, so start_registration keeps
    // refusing until the slot has been emptied.
    if (ctx.model.jobs[reg::kRegJob]) ctx.model.jobs[reg::kRegJob]->progress->cancel();
}

void install_registration(const RegCtx& ctx, RegOutcome outcome) {
    ctx.model.registration.reset();
    ActiveRegistration r;
    r.fixed_series = std::move(outcome.fixed.uid);
    r.fixed_volume = std::move(outcome.fixed.volume);
    r.moving_series = std::move(outcome.moving.uid);
    r.moving_volume = std::move(outcome.moving.volume);
    r.transform = outcome.result.transform;
    // The same pointer is kept beside the registration. standing_of compares the two to tell
    // whether the remembered verdict belongs to the active transform.
    ctx.reg.installed_transform = r.transform;
    // A run built without the library's answer (a test's, a file's) stands by its own checks.
    ctx.reg.installed_verdict = outcome.verdict == reg_service::Verdict::Sound && outcome.result.failed
                                    ? reg_service::Verdict::Failed
                                    : outcome.verdict;
    r.field = std::make_shared<const registration::dvf::VectorField>(std::move(outcome.field));
    r.fixed_slot = outcome.fixed.slot;
    r.moving_slot = outcome.moving.slot;
    // The result is moved last of all, after its transform and its failed flag have been read
    // above.
    r.outcome = std::move(outcome.result);
    r.region = std::move(outcome.region);
    ctx.model.registration = std::move(r);
    // The count lets a field job recognise that the registration it started from has been
    // replaced.
    ++ctx.model.reg_revision;
}

namespace {

// Installs `outcome`, turns the fusion on and sets the fixed workspace's cursor again so linked
// crosshairs follow.
void show_installed(const RegCtx& ctx, RegOutcome outcome) {
    // Read before the outcome is moved away on the next line.
    const int ws = outcome.fixed.slot;
    install_registration(ctx, std::move(outcome));
    ctx.reg_view_mode = 1;
    // The slot is checked again because the workspace may have been emptied between the start of
    // the run and its installation.
    if (ws >= 0 && ws < kWorkspaces && ctx.model.slots[static_cast<std::size_t>(ws)].has_volume())
        views::set_cursor(views::Cursors(ctx.model, ctx.sync_workspaces), ws,
                          ctx.model.slots[static_cast<std::size_t>(ws)].cursor, views::kNoView);
}

}  // namespace

void rebuild_field(const RegCtx& ctx) {
    auto& m = ctx.reg;
    // Needs an active registration with its fixed volume and its transform, and no field job under
    // way; otherwise the call does nothing.
    if (ctx.model.jobs[kFieldJob] || !ctx.model.registration || !ctx.model.registration->fixed_volume ||
        !ctx.model.registration->transform)
        return;
    const auto& r = *ctx.model.registration;
    // Records which registration the new field will belong to; poll_field compares it when the job
    // is done.
    m.field_made_at = ctx.model.reg_revision;
    // The captured pointers share ownership of the volume, the transform and the region, so
    // replacing the registration during the job leaves its inputs alive.
    ctx.model.jobs.start(kFieldJob, {},
                         [volume = r.fixed_volume, transform = r.transform, region = r.region,
                          deform_only = m.field_deform_only, spacing = ctx.field_spacing_mm](progress::Progress&) {
                             return sample_field(*volume, *transform, region.get(), deform_only, spacing);
                         });
}

void poll_registration(const RegCtx& ctx) {
    if (ctx.shell == nullptr) return;
    if (auto msg = poll_job(*ctx.shell, ctx.model.jobs[kRegJob], "Registration", ctx.model.status)) {
        // The message itself may hold an error from the loading or the registration, which is
        // reported here and leaves the active registration as it was.
        if (!msg->second) {
            report_failure("Registration", msg->second.error(), ctx.model.status);
        } else {
            receive_registration(ctx, std::move(*msg->second));
        }
    }
}

std::string hold_status(const RegOutcome& o) {
    switch (o.verdict) {
        case reg_service::Verdict::Sound: return {};
        case reg_service::Verdict::Held:
            return "The images are of two patients, so the registration is held and not applied: accept it to use it "
                   "as it is.";
        case reg_service::Verdict::Failed:
            // The offer of the scanner's alignment is worded only when the outcome carries an
            // alternative, since accept_held_alternative does nothing without one.
            return o.alternative ? "The registration failed its checks and was not applied: accept it, accept the "
                                   "scanner's alignment instead, or run again."
                                 : "The registration failed its checks and was not applied: read its warnings, then "
                                   "accept it or run again.";
    }
    return {};
}

reg_service::Verdict standing_of(const ActiveRegistration& r, const RegModule& module) {
    // The comparison is by pointer, not by matrix: the remembered verdict counts only for the very
    // transform that install_registration put in. The null test matters because two null pointers
    // would compare equal. Any other transform is judged by its own failed flag.
    if (r.transform && r.transform == module.installed_transform) return module.installed_verdict;
    return r.outcome.failed ? reg_service::Verdict::Failed : reg_service::Verdict::Sound;
}

void receive_registration(const RegCtx& ctx, RegOutcome outcome) {
    // An outcome that is not sound is put aside, replacing one held before, and the active
    // registration stays in force until the user accepts.
    if (outcome.verdict != reg_service::Verdict::Sound || outcome.result.failed) {
        ctx.model.hold = hold_status(outcome);
        ctx.reg.held = std::move(outcome);
        return;
    }
    // A sound result makes an earlier held one obsolete, so it can no longer be accepted over the
    // new one.
    ctx.reg.held.reset();
    show_installed(ctx, std::move(outcome));
}

void accept_held_registration(const RegCtx& ctx) {
    if (!ctx.reg.held) return;
    RegOutcome o = std::move(*ctx.reg.held);
    // Moving out of an optional leaves it engaged, so it has to be reset or the emptied outcome
    // would still count as held.
    ctx.reg.held.reset();
    ctx.model.hold.reset();  // the word that it was held
    // The verdict is left as it was, Held or Failed, so standing_of goes on reporting it after the
    // user has accepted.
    show_installed(ctx, std::move(o));
}

void accept_held_alternative(const RegCtx& ctx) {
    // The fixed volume is required as well as the alternative, because the analysis and the
    // sampling below dereference both.
    if (!ctx.reg.held || !ctx.reg.held->alternative || !ctx.reg.held->fixed.volume) return;
    RegOutcome o = std::move(*ctx.reg.held);
    ctx.reg.held.reset();
    ctx.model.hold.reset();
    // A fresh result is built, so the metric figures and warnings of the failed run do not stay
    // attached to the alternative.
    registration::RegistrationResult r;
    r.transform = o.alternative;
    r.method = registration::RegMethod::Given;
    r.analysis = registration::analysis::analyse(*o.fixed.volume, *o.alternative, nullptr);
    r.notes.push_back(
        fmt::format("{}, accepted in place of the registration, which failed its checks", o.alternative_label));
    // The field in the outcome was sampled from the failed transform and must be made anew. This
    // happens directly in the call and not in a job. The null region matches the region being
    // cleared below.
    o.field = sample_field(*o.fixed.volume, *o.alternative, nullptr, ctx.reg.field_deform_only, ctx.field_spacing_mm);
    o.result = std::move(r);
    o.verdict = reg_service::Verdict::Sound;
    // Cleared only after the transform, the analysis and the field have been taken from it.
    o.alternative.reset();
    o.region.reset();
    show_installed(ctx, std::move(o));
}

void poll_field(const RegCtx& ctx) {
    if (ctx.shell == nullptr) return;
    auto field = poll_job(*ctx.shell, ctx.model.jobs[kFieldJob], "Vector field", ctx.model.status);
    // A field is kept only for the registration it was made from: one started at revision 4 is
    // dropped if a new registration has raised the count to 5 meanwhile.
    if (field && ctx.model.registration && ctx.model.reg_revision == ctx.reg.field_made_at)
        ctx.model.registration->field = std::make_shared<const registration::dvf::VectorField>(std::move(*field));
}

}  // namespace qrv::app::reg

// The frame's poll of this feature's jobs.
namespace qrv::app {
namespace {
const jobs::Poll poll_registration_row{reg::kRegKind, jobs::Stage::Start, &reg::poll_registration};
const jobs::Poll poll_field_row{reg::kFieldKind, jobs::Stage::AfterSnapshots, &reg::poll_field};
}  // namespace
}  // namespace qrv::app
