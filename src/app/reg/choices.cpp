// The registration module's choices and the settings of a run.
#include "app/reg/choices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "analysis/select.hpp"
#include "app/reg/context.hpp"
#include "app/reg/state.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::reg {

// Narrows the module's context to the two parts that the choice functions read, the model and the
// registration settings.
RegSource::RegSource(const RegCtx& ctx) : model(ctx.model), module(ctx.reg) {}

namespace {

// A pick goes stale when its workspace is emptied or reloaded with fewer series, so it is checked
// against the current study before use.
bool valid_pick(RegSource src, const RegPick& p) {
    const auto* st = study_of(src.model, p.slot);
    return st && p.series < st->series.size();
}

// A loaded study can have a volume with a zero dimension, which counts as nothing displayed.
bool has_dims(const volume::Volume& v) { return v.dims[0] > 0 && v.dims[1] > 0 && v.dims[2] > 0; }

// The selected segmentation series when it lies on the displayed volume's lattice.
const dicomseg::SegSeries* selected_seg(RegSource src, int ws) {
    const auto* st = study_of(src.model, ws);
    if (!st || st->seg_series.empty() || !has_dims(*st->volume)) return nullptr;
    const auto& slot = src.model.slots[static_cast<std::size_t>(ws)];
    // The stored index may be past the end, in which case the last series is used: index 5 among
    // three series gives the third. The caller has to cope with null, which also stands for a
    // lattice that differs, because the segment masks are applied to the volume voxel by voxel
    // without resampling.
    const auto& s = st->seg_series[std::min(slot.seg_series, st->seg_series.size() - 1)];
    return s.grid.matches(st->volume->grid()) ? &s : nullptr;
}

const rtstruct::StructureSet* active_set(RegSource src, int ws) {
    const auto* st = study_of(src.model, ws);
    if (!st) return nullptr;
    const auto set = src.model.slots[static_cast<std::size_t>(ws)].set;
    // Unlike the segmentation index, one past the end is not clamped here but means that no set is
    // active.
    return set < st->structure_sets.size() ? &st->structure_sets[set] : nullptr;
}

// Gives 0 for an empty list, which is not a valid index, so callers check first that the study has
// series.
std::size_t displayed_index(const loader::LoadedStudy& st) {
    return st.series.empty() ? 0 : std::min(st.active_series, st.series.size() - 1);
}

}  // namespace

// Cuts by UTF-8 code points, not bytes, so a character is not split. Each round takes one lead
// byte and the continuation bytes (10xxxxxx) behind it. For "Größe" and n = 3 the position goes 1,
// 2, 4, because ö takes two bytes, and the result is "Grö". Text of n characters or fewer comes
// back whole.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (count == n) return std::string(text.substr(0, pos));
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        ++count;
    }
    return std::string(text);
}

std::vector<RegChoice> reg_choices(RegSource src) {
    std::vector<RegChoice> out;
    for (int ws : src.model.open_slots()) {
        const auto* st = study_of(src.model, ws);
        if (!st) continue;
        for (std::size_t i = 0; i < st->series.size(); ++i) {
            RegChoice c;
            // The whole description: the drop-downs shorten it by their width and show it whole on hover.
            c.label = fmt::format("{} · {} {}", workspace_letter(ws), i + 1, st->series[i].description);
            c.slot = ws;
            c.series = i;
            // The active series counts as displayed only when there are voxels to show.
            c.displayed = has_dims(*st->volume) && st->active_series == i;
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Offers only regions that can produce voxels. The index kept in an entry is the one in the full
// structure or segment list, not the row in this list: if structures 0 and 2 are drawn, the
// entries carry 0 and 2. The whole image comes first and is present even without a study, so the
// result is never empty.
std::vector<std::pair<RegRoi, std::string>> region_choices_for(RegSource src, int ws) {
    std::vector<std::pair<RegRoi, std::string>> out;
    out.emplace_back(RegRoi::whole(), "Whole image");
    if (const auto* set = active_set(src, ws)) {
        for (std::size_t i = 0; i < set->rois.size(); ++i) {
            const auto& roi = set->rois[i];
            // A contour needs three points to enclose an area; structures made of points or lines
            // alone are left out.
            const bool drawn = std::any_of(roi.contours.begin(), roi.contours.end(),
                                           [](const rtstruct::Contour& c) { return c.points.size() >= 3; });
            if (drawn) out.emplace_back(RegRoi::structure(i), fmt::format("▣ {}", roi.name));
        }
    }
    if (const auto* seg = selected_seg(src, ws)) {
        for (std::size_t i = 0; i < seg->segments.size(); ++i)
            if (seg->segments[i].voxel_count() > 0)
                out.emplace_back(RegRoi::segment(i), fmt::format("✏ {}", seg->segments[i].name));
    }
    return out;
}

// Nothing means that the stored region is no longer on offer, for example after another structure
// set was selected.
std::optional<std::string> region_label(RegSource src, int ws) {
    for (auto& [roi, label] : region_choices_for(src, ws))
        if (roi == src.module.reg_region) return label;
    return std::nullopt;
}

std::vector<std::pair<RegInit, std::string>> init_choices_for(RegSource src, int ws) {
    std::vector<std::pair<RegInit, std::string>> out;
    out.emplace_back(InitAuto{}, "Automatic");
    out.emplace_back(InitIdentity{}, "Identity");
    out.emplace_back(InitCentres{}, "Centres of gravity");
    // The whole image is skipped because it names no structure whose centroid could be matched.
    for (auto& [roi, label] : region_choices_for(src, ws))
        if (roi.kind != RegRoi::Kind::Whole) out.emplace_back(Centroid{roi}, fmt::format("Centroids of {}", label));
    return out;
}

// Repairs picks that no longer hold and leaves valid ones alone. The fixed pick is settled first
// because the moving one is chosen relative to it.
void settle_reg_picks(const Model& model, RegModule& m) {
    const RegSource src(model, m);
    const auto open = src.model.open_slots();
    if (!valid_pick(src, m.reg_fixed)) {
        for (int ws : open) {
            const auto* st = study_of(src.model, ws);
            if (st && !st->series.empty()) {
                m.reg_fixed = {ws, displayed_index(*st)};
                break;
            }
        }
    }
    // A moving pick equal to the fixed one is also replaced, since that would register an image
    // with itself.
    if (valid_pick(src, m.reg_moving) && !(m.reg_moving == m.reg_fixed)) return;
    // The next open workspace after the fixed one, cyclically (A counts as open).
    int candidate = m.reg_fixed.slot;
    // With four workspaces and the fixed image in the third (index 2), the order tried is 3, 0, 1,
    // and the first open one wins.
    for (int step = 1; step < kWorkspaces; ++step) {
        const int ws = (m.reg_fixed.slot + step) % kWorkspaces;
        if (std::find(open.begin(), open.end(), ws) != open.end()) {
            candidate = ws;
            break;
        }
    }
    if (const auto* st = study_of(src.model, candidate); st && !st->series.empty()) {
        m.reg_moving = {candidate, displayed_index(*st)};
        return;
    }
    // Takes the series after the fixed one and wraps at the end: with three series and the fixed
    // one at index 2, the moving one becomes 0.
    if (const auto* st = study_of(src.model, m.reg_fixed.slot); st && st->series.size() >= 2)
        m.reg_moving = {m.reg_fixed.slot, (m.reg_fixed.series + 1) % st->series.size()};
}

// Builds the voxel mask for a region on the displayed volume of the workspace. Success with a null
// pointer means no restriction, which differs from a failure, so callers have to test both the
// result and the pointer.
Result<std::shared_ptr<const registration::RegionMask>> region_for(RegSource src, int ws, const RegRoi& roi,
                                                                   double margin_mm) {
    if (roi.kind == RegRoi::Kind::Whole) return std::shared_ptr<const registration::RegionMask>{};
    const auto* st = study_of(src.model, ws);
    if (!st) return fail("workspace {} is not loaded", workspace_letter(ws));
    const volume::Volume& vol = *st->volume;
    std::vector<std::uint8_t> mask;
    std::string label;
    if (roi.kind == RegRoi::Kind::Structure) {
        const auto* set = active_set(src, ws);
        if (!set || roi.index >= set->rois.size()) return fail("the selected structure is gone");
        const auto& r = set->rois[roi.index];
        auto m = has_dims(vol) ? segmentation::rasterize_roi(vol.grid(), r) : std::nullopt;
        // Rasterizing can succeed without setting a voxel, for instance when the contours lie
        // outside the volume; that is reported by the structure's name.
        const bool any = m && std::any_of(m->begin(), m->end(), [](std::uint8_t b) { return b != 0; });
        if (!any) return fail("'{}' has no planar contour inside the displayed volume", r.name);
        mask = std::move(*m);
        label = r.name;
    } else {
        const auto* seg = selected_seg(src, ws);
        if (!seg || roi.index >= seg->segments.size()) return fail("the selected segmentation is gone");
        // The segment's mask fits the volume as it is, because the selection has already checked
        // that both share one lattice.
        mask = seg->segments[roi.index].mask();
        label = seg->segments[roi.index].name;
    }
    auto region = registration::RegionMask::from_mask(vol, mask, label, margin_mm);
    if (!region) return fail("'{}' is empty on this volume", label);
    return std::shared_ptr<const registration::RegionMask>(
        std::make_shared<const registration::RegionMask>(std::move(*region)));
}

// Does not load anything: null means the series exists but is not the one on display, or the pick
// is stale.
std::shared_ptr<const volume::Volume> pick_displayed_volume(RegSource src, int ws, std::size_t series) {
    const auto* st = study_of(src.model, ws);
    if (!st || series >= st->series.size()) return nullptr;
    if (has_dims(*st->volume) && st->active_series == series) return st->volume;
    return nullptr;
}

// The user's choice of metric applies to the Plastimatch B-spline method alone; the others run
// with mean squares whatever is chosen.
registration::Metric run_metric(registration::RegMethod method, registration::Metric chosen) {
    return method == registration::RegMethod::PlastimatchBSpline ? chosen : registration::Metric::MeanSquares;
}

registration::RegParams current_reg_params(RegSource src, std::shared_ptr<const registration::RegionMask> region,
                                           bool refine) {
    return reg_params_for(src, src.module.reg_method, std::move(region), refine);
}

registration::RegParams reg_params_for(RegSource src, registration::RegMethod method,
                                       std::shared_ptr<const registration::RegionMask> region, bool refine) {
    const auto& m = src.module;
    // The library's front-end settings (the server's and the command line's), then the module's.
    registration::RegParams p = registration::front_end_defaults(method, run_metric(method, m.reg_metric));
    // The start stays automatic here. The module's chosen start is resolved by build_init, which
    // can fail, while this function cannot.
    p.init = registration::init::Auto{};
    p.landmarks = m.landmarks;
    p.landmark_stiffness = m.landmark_stiffness;
    p.landmark_reach_mm = m.landmark_reach_mm;
    p.landmark_kernel = m.landmark_kernel;
    p.levels = m.reg_levels;
    p.iterations = m.reg_iterations;
    p.samples = m.reg_samples;
    p.grid_spacing_mm = m.reg_grid_mm;
    // An unset regularization keeps the default for the method instead of replacing it with zero.
    if (m.reg_regularization) p.regularization = *m.reg_regularization;
    p.region = std::move(region);
    // The present transform serves as a start only if it was made for the same fixed workspace;
    // otherwise the wish to refine is dropped without a message.
    if (refine && src.model.registration && src.model.registration->fixed_slot == m.reg_fixed.slot)
        p.start_transform = src.model.registration->transform;
    p.fixed_threshold = m.reg_threshold_hu;
    return p;
}

// Carries the same choices as reg_params_for in the form of a service request, so a new setting
// has to be added in both. An unset regularization is passed on as unset, and the rigid Elastix
// method takes no starting transform.
reg_service::Request reg_request(RegSource src, registration::RegMethod method,
                                 std::shared_ptr<const registration::RegionMask> region, bool refine) {
    const auto& m = src.module;
    reg_service::Request r;
    r.method = method;
    r.metric = run_metric(method, m.reg_metric);
    r.settings.levels = static_cast<double>(m.reg_levels);
    r.settings.iterations = static_cast<double>(m.reg_iterations);
    r.settings.samples = static_cast<double>(m.reg_samples);
    r.settings.grid_spacing_mm = m.reg_grid_mm;
    r.settings.regularization = m.reg_regularization;
    r.settings.fixed_threshold = m.reg_threshold_hu;
    r.landmarks = m.landmarks;
    r.landmark_stiffness = m.landmark_stiffness;
    r.landmark_reach_mm = m.landmark_reach_mm;
    r.landmark_kernel = m.landmark_kernel;
    r.region_mask = std::move(region);
    if (refine && method != registration::RegMethod::ElastixRigid && src.model.registration &&
        src.model.registration->fixed_slot == m.reg_fixed.slot)
        r.refine = src.model.registration->transform;
    return r;
}

void take_answer(RegOutcome& out, reg_service::Answer answer) {
    out.verdict = answer.verdict;
    out.alternative = std::move(answer.alternative);
    out.alternative_label = std::move(answer.alternative_label);
    // The result is assigned as a whole, so the warnings and notes have to follow it; set earlier,
    // they would be overwritten.
    out.result = std::move(answer.result);
    out.result.warnings = std::move(answer.warnings);
    out.result.notes = std::move(answer.notes);
    // The failed flag is derived from the verdict and replaces whatever the answer's result
    // carried.
    out.result.failed = out.verdict == reg_service::Verdict::Failed;
}

// Turns the chosen start into the library's form. The first three choices need no image data; the
// centroid start needs a structure on the fixed image and one of the same name drawn on the moving
// series.
Result<registration::RegInit> build_init(RegSource src) {
    const auto& m = src.module;
    if (std::holds_alternative<InitAuto>(m.reg_init)) return registration::RegInit{registration::init::Auto{}};
    if (std::holds_alternative<InitIdentity>(m.reg_init)) return registration::RegInit{registration::init::Identity{}};
    if (std::holds_alternative<InitCentres>(m.reg_init))
        return registration::RegInit{registration::init::CentreOfGravity{}};
    const RegRoi roi = std::get<Centroid>(m.reg_init).region;
    // A margin of 0 keeps the region to the structure itself. A null region stands for the whole
    // image, which has no structure to start from.
    auto region = region_for(src, m.reg_fixed.slot, roi, 0.0);
    if (!region) return fail(std::move(region.error()));
    if (!*region) return fail("pick a structure to start from");
    // The name refers into the region, which lives until the end of the function.
    const std::string& name = (*region)->label;
    const auto* fixed = study_of(src.model, m.reg_fixed.slot);
    if (!fixed) return fail("workspace {} is not loaded", workspace_letter(m.reg_fixed.slot));
    // The structure itself, as the library's start from structures takes it (`region_for` has
    // already checked that it exists and covers voxels of the displayed fixed volume).
    std::optional<workflow::select::Structure> fixed_structure;
    if (roi.kind == RegRoi::Kind::Structure) {
        if (const auto* set = active_set(src, m.reg_fixed.slot); set && roi.index < set->rois.size())
            fixed_structure = workflow::select::Structure::from_roi(set->rois[roi.index]);
    } else if (const auto* seg = selected_seg(src, m.reg_fixed.slot)) {
        fixed_structure = workflow::select::Structure::from_segment(*seg, roi.index);
    }
    if (!fixed_structure) return fail("the selected structure is gone");
    const auto* moving = study_of(src.model, m.reg_moving.slot);
    if (!moving) return fail("workspace {} is not loaded", workspace_letter(m.reg_moving.slot));
    if (m.reg_moving.series >= moving->series.size()) return fail("the moving series is gone");
    // The match is by name and restricted to the picked series through its instance UID, so a
    // structure of that name drawn on another series of the study does not count.
    const auto found =
        workflow::select::find_drawn_on(*moving, name, moving->series[m.reg_moving.series].series_instance_uid);
    if (!found)
        return fail("workspace {} has no structure '{}' to match the centroids with",
                    workspace_letter(m.reg_moving.slot), name);
    // The centroid is worked out on the moving volume itself, which is at hand only while that
    // series is displayed.
    const auto vol = pick_displayed_volume(src, m.reg_moving.slot, m.reg_moving.series);
    if (!vol) return fail("display the moving image to start from a structure");
    auto start = workflow::select::centroid_start(*fixed_structure, *fixed->volume, *found, *vol);
    if (!start) return fail(std::move(start.error()));
    return registration::RegInit{*start};
}

}  // namespace qrv::app::reg
