/*
 * Draws the form for making a new structure and turns its settings into a voxel mask, which is
 * stored either as a segment or as the contours of a new ROI. The widgets write straight into the
 * NewRoi in struct_tools, and insert_section runs a clicked action after the last widget of the
 * frame. create_from_form builds the mask from the chosen source, cleans it if asked, stops if it
 * is empty, and measures it through a contour stack before storing it. Refusals go to the model's
 * status or notice, while success is written to the form's own message.
 */
#include "app/structure/section/insert.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/model/shown.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/widgets/widgets.hpp"
#include "masks/generate.hpp"
#include "masks/segmentation.hpp"
#include "masks/structops.hpp"

namespace qrv::app::structedit {

namespace {

// Empty without a study, when the active series index is past the end, or when the series has no
// factor. The factor is SUV per unit of the image: with 0.0005, a grey level of 5000 reads as SUV
// 2.5.
std::optional<double> suv_factor(const StudySlot& s) {
    if (!s.study || s.study->active_series >= s.study->series.size()) return std::nullopt;
    return s.study->series[s.study->active_series].suv_factor;
}

// Null when dose display is off or no dose is loaded. An index past the end falls back to the last
// dose: with two doses and s.dose at 5, the second is used. The pointer refers into the study's
// list, so use it before that list changes.
const rtdose::DoseGrid* displayed_dose(const editor::EditingView& ctx, const StudySlot& s) {
    if (ctx.dose_display == 0 || !s.study || s.study->doses.empty()) return nullptr;
    return &s.study->doses[std::min(s.dose, s.study->doses.size() - 1)];
}

// The grey-level bounds' unit, precision, drag step and range: HU from -2000 to 6000 for CT,
// else the displayed volume's own real range in its unit.
struct BoundsScale {
    std::string unit = "HU";
    int decimals = 0;
    float step = 5.0f;
    float lo = -2000.0f;
    float hi = 6000.0f;
};
// Without a volume, or for whole-number HU, the defaults of BoundsScale stand. Any other unit or
// precision gets a range worked out from the volume's own extremes.
BoundsScale bounds_scale(const StudySlot& s) {
    BoundsScale b;
    if (!s.has_volume()) return b;
    const volume::Volume& v = *s.study->volume;
    b.unit = value_unit(*s.study);
    b.decimals = value_decimals(v.value_scale);
    if (b.unit == "HU" && b.decimals == 0) return b;
    const double lo = v.real_value(v.min_value), hi = v.real_value(v.max_value);
    b.lo = static_cast<float>(std::min(lo, 0.0));
    // The lower limit is never above zero, and the upper one lies at least one value_scale above
    // the volume's minimum, so a constant image still gives a range to drag in. With both extremes
    // at 3 and a scale of 0.5 the range is 0 to 3.5.
    b.hi = static_cast<float>(std::max(hi, lo + v.value_scale));
    // About 400 drag steps span the data, but a step is not finer than value_scale: 0 to 20 with a
    // scale of 0.01 gives 0.05.
    b.step = static_cast<float>(std::max((hi - lo) / 400.0, v.value_scale));
    return b;
}

// Returns void, so the generator can report a reason and leave in one `return fail(...)`
// statement.
void fail(const editor::Editing& ctx, std::string_view reason) {
    ctx.model.status = fmt::format("Nothing was created: {}.", reason);
}

}  // namespace

void add_point_of_interest(const editor::Editing& ctx, int ws) {
    StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!s.has_volume()) {
        ctx.model.notice = "There is no image volume to place a point on.";
        return;
    }
    // The cursor holds voxel indices, and the grid turns them into the position that the point is
    // stored with.
    const auto p = s.study->volume->grid().position(s.cursor[0], s.cursor[1], s.cursor[2]);
    auto& t = ctx.struct_tools;
    // Raised before the ROI is made, so a refused creation uses up its number and the next point
    // gets a higher one.
    ++t.poi_serial;
    const auto made = editor::new_roi(editor::drawing(ctx), ws, fmt::format("POI {}", t.poi_serial), "MARKER");
    if (!made) return;
    auto& roi = s.study->structure_sets[s.set].rois[*made];
    // The revision changes only if the point was accepted.
    if (roi.set_point(p)) ++ctx.model.model_revision;
}

// Rescales both bounds along with the flag, so they keep selecting the same voxels. With a factor
// of 0.0005, a bound of 5000 becomes 2.5 when switched on and 5000 again when switched off. The
// early return matters: a repeated call with the same state would scale the bounds twice.
void set_suv(const editor::Editing& ctx, int ws, bool on) {
    auto& f = ctx.struct_tools.new_roi;
    if (f.suv == on) return;
    const auto k = suv_factor(ctx.model.slots.at(static_cast<std::size_t>(ws)));
    f.suv = on;
    if (!k || !(*k > 0.0)) return;
    const double m = on ? *k : 1.0 / *k;
    f.low = static_cast<float>(f.low * m);
    f.high = static_cast<float>(f.high * m);
}

// Nothing is stored until a mask exists and has at least one voxel set, so a refusal up to that
// point leaves structures, segments and serial numbers as they were.
void create_from_form(const editor::Editing& ctx, int ws) {
    StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    auto& t = ctx.struct_tools;
    NewRoi& f = t.new_roi;
    if (!s.has_volume()) return fail(ctx, "no workspace");
    const volume::Volume& vol = *s.study->volume;
    const volume::Grid grid = vol.grid();
    generate::Mask mask;
    switch (f.kind) {
        case 1:
            // The clamp to 3 keeps the cast within the four shapes that the form offers.
            mask = generate::shape_mask(static_cast<generate::ShapeKind>(std::min<std::uint8_t>(f.shape, 3)), grid,
                                        {f.centre_mm[0], f.centre_mm[1], f.centre_mm[2]},
                                        {f.half_mm[0], f.half_mm[1], f.half_mm[2]});
            break;
        case 2: {
            const rtdose::DoseGrid* dose = displayed_dose(ctx, s);
            if (!dose) return fail(ctx, "this workspace has no dose");
            // The share is taken of the slot's reference dose: 95 % of 60 Gy gives a level of 57
            // Gy. dose_form shows the same formula, so the two must change together.
            const float level = f.dose_absolute ? f.dose_gy : s.ref_dose * f.dose_pct / 100.0f;
            mask = generate::dose_mask(grid, *dose, level);
            break;
        }
        case 3: {
            // The result has two layers: the outer one carries an error, while an empty inner one
            // means that the detection worked but found no smaller field of view. That second case
            // gets its own explanation instead of an error text.
            auto fov = generate::fov_mask(vol);
            if (!fov) return fail(ctx, fmt::format("{:#}", fov.error()));
            if (!*fov) {
                ctx.model.status =
                    "These images are not reconstructed on a smaller field of view - their corners hold data like the "
                    "rest, so there is nothing to outline.";
                return;
            }
            mask = std::move(**fov);
            break;
        }
        // Grey level, kind 0, and any value without a case of its own.
        default: {
            std::optional<std::vector<std::uint8_t>> limit;
            if (f.limit) {
                // A chosen limit that yields no mask ends the run. Going on without it would
                // threshold the whole image, although the user asked for a part of it.
                limit = editor::operand_mask(ctx.model.slots, ws, *f.limit, grid);
                if (!limit) return fail(ctx, "the limiting structure has nothing on this image series");
            }
            float lo = f.low, hi = f.high;
            if (f.suv)
                if (const auto k = suv_factor(s); k && *k > 0.0) {
                    // The threshold works on the image's own values, so SUV bounds are divided
                    // back: 2.5 with a factor of 0.0005 becomes 5000. Local copies are used so
                    // that the form keeps showing the SUV figures.
                    lo = static_cast<float>(lo / *k);
                    hi = static_cast<float>(hi / *k);
                }
            auto m = generate::threshold_mask(
                vol, limit ? std::optional<std::span<const std::uint8_t>>(*limit) : std::nullopt, lo, hi);
            if (!m) return fail(ctx, fmt::format("{:#}", m.error()));
            mask = std::move(*m);
        }
    }
    // Shapes skip the cleanup. The form hides both checkboxes for them, so flags ticked earlier
    // for another source must not act unseen.
    if (f.kind != 1 && (f.keep_largest || f.fill_cavities)) {
        structops::Cleanup c;
        c.fill = f.fill_cavities;
        c.largest = f.keep_largest;
        progress::ProgressSink quiet;
        // Changes the mask in place. The sink is local and is not read, so no progress is shown.
        c.apply(mask, grid, quiet);
    }
    if (std::none_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; })) {
        ctx.model.status =
            "Nothing was created: no voxel of the displayed series matches. Widen the window, or check the limiting "
            "structure.";
        return;
    }
    // Contours are traced across axis 2 for both targets. This has to happen before the mask is
    // moved into a segment, because the volume and slice count below come from the stack.
    const contours::Stack stack = contours::Stack::from_mask(mask, grid.dims, 2);
    double area = 0.0;
    std::size_t slices = 0;
    for (const auto& sl : stack.slices) {
        area += sl.region.area();
        // A ring needs three points to enclose an area, so a slice with only shorter rings is not
        // counted.
        if (std::any_of(sl.region.rings.begin(), sl.region.rings.end(),
                        [](const contours::Poly& p) { return p.size() >= 3; }))
            ++slices;
    }
    // Areas are in voxel units, so the product of the three spacings turns their sum into mm³, and
    // 1000 mm³ make 1 cm³. At 1 x 1 x 3 mm, a summed area of 5000 gives 15 cm³.
    const double cm3 = vol.spacing.x * vol.spacing.y * vol.spacing.z * area / 1000.0;
    if (f.as_segmentation) {
        // Comes first because the code below picks a series from the list and needs one to exist.
        if (!editor::ensure_seg_series(ctx, ws)) {
            ctx.model.status = "Nothing was created: no segmentation series.";
            return;
        }
        // The remainder wraps round, so colours repeat from the first once the palette is used up.
        const auto colour = editor::kPalette[t.seg_serial % editor::kPalette.size()];
        ++t.seg_serial;
        auto& all = s.study->seg_series;
        if (all.empty()) return;
        auto& series = all[std::min(s.seg_series, all.size() - 1)];
        // A segment shares the voxel grid of its series, so a mask with other dimensions is not
        // added.
        if (series.grid.dims != grid.dims) return;
        series.segments.push_back(segmentation::Segmentation::from_mask(f.name, colour, grid.dims, std::move(mask)));
        s.seg_series = std::min(s.seg_series, all.size() - 1);
        // Selects the new segment, which is the last one after the push.
        s.segment = series.segments.size() - 1;
    } else {
        const auto made = editor::new_roi(editor::drawing(ctx), ws, f.name, f.roi_type);
        if (!made) return;
        stack.apply_to_roi(s.study->structure_sets[s.set].rois[*made], grid);
    }
    // Points the editor at the kind of object just made, as the message below tells the user.
    t.edit_segment = f.as_segmentation;
    ++ctx.model.model_revision;
    // Drops the working stack of the earlier selection. Until another one is built, moves fall
    // back to axis 2.
    t.edit_stack.reset();
    f.message = fmt::format("✔ {} created: {:.2f} cm³ on {} slice(s). It is now the {} the editor works on.", f.name,
                            cm3, slices, f.as_segmentation ? "segmentation" : "structure");
}

namespace {

// A structure from the grey levels between two bounds, in the image's unit or as SUV, limited to a structure.
void grey_level_form(const editor::Editing& ctx, int ws, NewRoi& f, const StudySlot& s) {
    // The SUV switch is offered only for a series that carries a factor.
    if (suv_factor(s)) {
        // The checkbox works on a copy because set_suv compares the new state with f.suv. Writing
        // the flag directly would make set_suv return early and leave the bounds unscaled.
        bool suv = f.suv;
        if (ImGui::Checkbox("SUV (body weight)", &suv)) set_suv(ctx, ws, suv);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "Read the two bounds as standardized uptake values instead of stored counts. The factor comes from "
                "this series' own header: patient weight, injected activity and the decay to the acquisition "
                "time.");
        if (f.suv) ImGui::TextDisabled("2.5 is the usual start for a lesion");
    }
    ImGui::TextUnformatted("Between");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f);
    if (f.suv) {
        ImGui::DragFloat("##low", &f.low, 0.1f, 0.0f, 100.0f, "%.2f");
        ImGui::SameLine();
        ImGui::TextUnformatted("and");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(80.0f);
        ImGui::DragFloat("##high", &f.high, 0.1f, 0.0f, 100.0f, "%.2f");
    } else {
        // The bounds are real values of the displayed image, in its unit.
        const BoundsScale b = bounds_scale(s);
        // Builds a printf format for ImGui: 0 decimals and HU give "%.0f HU".
        const std::string shown = fmt::format("%.{}f {}", b.decimals, b.unit);
        ImGui::DragFloat("##low", &f.low, b.step, b.lo, b.hi, shown.c_str());
        ImGui::SameLine();
        ImGui::TextUnformatted("and");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(80.0f);
        ImGui::DragFloat("##high", &f.high, b.step, b.lo, b.hi, shown.c_str());
        // The presets are fixed HU numbers, so they are offered only when the image is in that
        // unit. Their upper bound equals the top of the default range.
        if (b.unit == "HU") {
            ImGui::TextUnformatted("bone:");
            static constexpr std::pair<const char*, float> kBone[3] = {
                {"High (head and neck)", 250.0f}, {"Medium (thorax)", 200.0f}, {"Low (pelvis)", 150.0f}};
            for (const auto& [label, lo] : kBone) {
                ImGui::SameLine();
                if (widgets::small_tip_button(label, fmt::format("Everything above {:.0f} HU", lo))) {
                    f.low = lo;
                    f.high = 6000.0f;
                }
            }
        }
    }
    ImGui::TextUnformatted("Only inside:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200.0f);
    const auto cands = editor::combine_candidates(ctx.model.slots, ws);
    const std::string shown = f.limit ? editor::combine_label(ctx.model.slots, ws, *f.limit) : "(the whole image)";
    if (ImGui::BeginCombo("##newroi_limit", shown.c_str())) {
        // An empty limit stands for the whole image. Otherwise the form keeps the candidate's
        // reference rather than its place in the list, so a reordered list does not change the
        // choice.
        if (ImGui::Selectable("(the whole image)", !f.limit)) f.limit.reset();
        for (const auto& [ref, label] : cands)
            if (ImGui::Selectable(label.c_str(), f.limit && *f.limit == ref)) f.limit = ref;
        ImGui::EndCombo();
    }
}

// A box, cylinder, sphere or ellipsoid around a centre.
void shape_form(const editor::Editing& ctx, int ws, NewRoi& f) {
    // The position in this list is stored in f.shape and cast to ShapeKind in create_from_form, so
    // the order of the names must match that type.
    static constexpr const char* kShapes[4] = {"Box", "Cylinder", "Sphere", "Ellipsoid"};
    for (std::uint8_t k = 0; k < 4; ++k) {
        if (k > 0) ImGui::SameLine();
        // The explicit size keeps the item as wide as its text. A Selectable otherwise fills the
        // rest of the row, leaving no room for the next shape beside it.
        if (ImGui::Selectable(kShapes[k], f.shape == k, 0, ImGui::CalcTextSize(kShapes[k]))) {
            f.shape = k;
            // A sphere uses the first half-size as its radius, so 20, 30, 40 becomes 20, 20, 20.
            // The radius field below keeps the three equal in the same way.
            if (k == 2) f.half_mm[1] = f.half_mm[2] = f.half_mm[0];
        }
    }
    if (f.shape == 2) {
        ImGui::TextUnformatted("Radius:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(90.0f);
        if (ImGui::DragFloat("##radius", &f.half_mm[0], 0.5f, 0.5f, 400.0f, "%.1f mm"))
            f.half_mm[1] = f.half_mm[2] = f.half_mm[0];
    } else {
        ImGui::TextUnformatted("Half-sizes x/y/z:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(220.0f);
        ImGui::DragFloat3("##half", f.half_mm.data(), 0.5f, 0.5f, 400.0f, "%.1f mm");
    }
    ImGui::TextUnformatted("Centre:");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Patient coordinates");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(220.0f);
    // Equal minimum and maximum mean no limits in ImGui, so negative patient coordinates can be
    // entered.
    ImGui::DragFloat3("##centre", f.centre_mm.data(), 1.0f, 0.0f, 0.0f, "%.1f mm");
    ImGui::SameLine();
    if (widgets::small_tip_button("⌖", "Take the centre from the crosshair"))
        f.centre_mm = editor::seed_shape_centre(ctx.model.slots, ws);
}

// The region at or above a dose level, absolute or a share of the reference dose.
void dose_form(NewRoi& f, const StudySlot& s) {
    ImGui::TextUnformatted("At least");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(90.0f);
    // The level in Gy and the percentage are separate fields, so switching back and forth keeps
    // both numbers.
    if (f.dose_absolute) {
        ImGui::DragFloat("##gy", &f.dose_gy, 0.5f, 0.0f, 1000.0f, "%.1f Gy");
    } else {
        ImGui::DragFloat("##pct", &f.dose_pct, 1.0f, 0.0f, 200.0f, "%.0f %%");
        ImGui::SameLine();
        ImGui::Text("%s",
                    fmt::format("of {:.1f} Gy = {:.1f} Gy", s.ref_dose, s.ref_dose * f.dose_pct / 100.0f).c_str());
    }
    ImGui::SameLine();
    ImGui::Checkbox("absolute", &f.dose_absolute);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "The displayed dose, sampled the way the isodose lines are, so the structure agrees with what is on "
            "screen");
}

// What the new structure is made as, its name and its type.
void create_as_rows(NewRoi& f) {
    ImGui::TextUnformatted("Create as:");
    ImGui::SameLine();
    if (ImGui::Selectable("RT structure", !f.as_segmentation, 0, ImGui::CalcTextSize("RT structure")))
        f.as_segmentation = false;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Closed planar contours in the active structure set, editable with the contour tools");
    ImGui::SameLine();
    if (ImGui::Selectable("Segmentation", f.as_segmentation, 0, ImGui::CalcTextSize("Segmentation")))
        f.as_segmentation = true;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "A mask in the active segmentation series, editable with the voxel tools and by Grow, Shrink and Tidy");
    ImGui::SetNextItemWidth(120.0f);
    widgets::text_field("##newroi_name", "", f.name);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Name of the new structure");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f);
    // The type is used only when an ROI is made, so it is locked for a segmentation but keeps its
    // value for a later switch back.
    ImGui::BeginDisabled(f.as_segmentation);
    static constexpr const char* kTypes[6] = {"ORGAN", "PTV", "CTV", "GTV", "EXTERNAL", "AVOIDANCE"};
    if (ImGui::BeginCombo("##newroi_type", f.roi_type.c_str())) {
        for (const char* ty : kTypes)
            if (ImGui::Selectable(ty, f.roi_type == ty)) f.roi_type = ty;
        ImGui::EndCombo();
    }
    // The flag is needed because ImGui does not report hovering over a disabled item by default,
    // and the tooltip explains just that state.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip(
            "The RT ROI Interpreted Type. A segmentation carries no such tag, so it is greyed out for one");
    ImGui::EndDisabled();
}

}  // namespace

void insert_section(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    const int ws = t.ws;
    NewRoi& f = t.new_roi;
    StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    // A centre of all zeros counts as not chosen yet and is seeded for the workspace before the
    // form is drawn.
    if (f.centre_mm[0] == 0.0f && f.centre_mm[1] == 0.0f && f.centre_mm[2] == 0.0f)
        f.centre_mm = editor::seed_shape_centre(ctx.model.slots, ws);
    // Clicks are only noted here and carried out at the end, so the rest of the frame is drawn
    // from unchanged data.
    bool empty = false, poi = false, create = false;
    if (widgets::small_tip_button("+ Empty structure",
                                  "New, empty structure in the active set - and the one the contour tools draw into"))
        empty = true;
    ImGui::SameLine();
    if (widgets::small_tip_button("✱ Point of interest",
                                  "A marker, a reference point or the point the patient is lined up on, at the "
                                  "crosshair. It exports as a POINT contour like any other"))
        poi = true;
    ImGui::Separator();
    ImGui::TextUnformatted("Generate");
    ImGui::TextUnformatted("From:");
    static constexpr const char* kKinds[4] = {"Grey level", "Shape", "Dose", "Field of view"};
    const bool has_dose = s.study && !s.study->doses.empty();
    for (std::uint8_t k = 0; k < 4; ++k) {
        ImGui::SameLine();
        // Needs only a loaded dose. create_from_form also requires the dose to be displayed, and
        // reports it when it is not.
        ImGui::BeginDisabled(k == 2 && !has_dose);
        if (ImGui::Selectable(kKinds[k], f.kind == k, 0, ImGui::CalcTextSize(kKinds[k]))) f.kind = k;
        ImGui::EndDisabled();
    }
    if (f.kind == 0) {
        grey_level_form(ctx, ws, f, s);
    } else if (f.kind == 1) {
        shape_form(ctx, ws, f);
    } else if (f.kind == 2) {
        dose_form(f, s);
    } else {
        ImGui::TextWrapped(
            "The part of the images that carries data: the circle a CT was reconstructed on, found from the value its "
            "corners are padded with. A threshold or a body contour limited to it stops at the edge of the data "
            "instead "
            "of the edge of the matrix.");
    }
    // Must match the condition for the cleanup in create_from_form.
    if (f.kind != 1) {
        ImGui::Checkbox("keep the largest piece", &f.keep_largest);
        ImGui::SameLine();
        ImGui::Checkbox("fill cavities", &f.fill_cavities);
    }
    create_as_rows(f);
    ImGui::SameLine();
    if (widgets::small_tip_button("▶ Create", "On the displayed image series")) create = true;
    // Passed through "%s" because the message contains the structure's name, in which a percent
    // sign would be read as a format.
    if (f.message) ImGui::TextDisabled("%s", f.message->c_str());

    // Ignores the form's name and type: no name is passed, and the type is ORGAN.
    if (empty) editor::new_roi(editor::drawing(ctx), ws, std::nullopt, "ORGAN");
    if (poi) add_point_of_interest(ctx, ws);
    if (create) create_from_form(ctx, ws);
}

}  // namespace qrv::app::structedit
