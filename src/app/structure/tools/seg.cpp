/*
 * Decides which segmentation series and segment a workspace edits, and carries out whole-mask
 * edits on that segment. The section drawn by seg_edit_section records a button's action and hands
 * it to apply_mask_act, which finds the segment again through selected_segment, changes its mask
 * and raises model_revision. That counter, together with the segment's own revision, tells
 * mask_readout when its cached counts are stale. The region-grow preview is separate: stroke_mask
 * holds the lit voxels, stroke_voxels lists their indices, and the functions here change both
 * together.
 */
#include "app/structure/tools/seg.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/widgets.hpp"
#include "base/progress.hpp"
#include "masks/dicomseg.hpp"
#include "masks/morphology.hpp"
#include "masks/structops.hpp"

namespace qrv::app::editor {

namespace {

// The bounds-checked at() throws for a workspace outside the slots; a negative ws turns into a
// huge index and throws as well.
StudySlot& slot_of(const Editing& ctx, int ws) { return ctx.model.slots.at(static_cast<std::size_t>(ws)); }

// Series UID first, then study UID. Both are empty when active_series points past the list, and an
// empty series UID then compares equal to that of an unbound segmentation series.
std::pair<std::string, std::string> displayed_uids(const loader::LoadedStudy& st) {
    if (st.active_series >= st.series.size()) return {};
    return {st.series[st.active_series].series_instance_uid, st.series[st.active_series].study_instance_uid};
}

// The stored index is clamped to the last series, so a stale index still finds one. A series on
// another lattice gives null, because its mask indices would not address the displayed voxels.
dicomseg::SegSeries* selected_series(const Editing& ctx, int ws) {
    StudySlot& s = slot_of(ctx, ws);
    if (!s.has_volume() || s.study->seg_series.empty()) return nullptr;
    auto& series = s.study->seg_series[std::min(s.seg_series, s.study->seg_series.size() - 1)];
    if (!series.grid.matches(s.study->volume->grid())) return nullptr;
    return &series;
}

}  // namespace

bool ensure_seg_series(const Editing& ctx, int ws) {
    StudySlot& s = slot_of(ctx, ws);
    if (!s.has_volume()) return false;
    loader::LoadedStudy& st = *s.study;
    const volume::Grid grid = st.volume->grid();
    auto& all = st.seg_series;
    if (!all.empty()) {
        // The clamped index is written back to the slot only when that series fits, so a stale
        // selection is repaired here and not just tolerated.
        const std::size_t c = std::min(s.seg_series, all.size() - 1);
        if (all[c].grid.matches(grid)) {
            s.seg_series = c;
            return true;
        }
    }
    const auto [series_uid, study_uid] = displayed_uids(st);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].referenced_series_uid == series_uid && all[i].grid.matches(grid)) {
            s.seg_series = i;
            return true;
        }
    }
    // The number is the count before the append plus one, so with two series present the new one
    // is "Segmentations 3". It starts bound to the displayed series and study. This is the one
    // path here that raises model_revision, since the others merely change the selection.
    all.push_back(
        dicomseg::SegSeries::make(fmt::format("Segmentations {}", all.size() + 1), grid, series_uid, study_uid));
    s.seg_series = all.size() - 1;
    ++ctx.model.model_revision;
    return true;
}

// Calls ensure_seg_series first, so that selected_series below finds a series whose lattice is the
// displayed one.
void create_seg(const Editing& ctx, int ws) {
    if (!ensure_seg_series(ctx, ws)) return;
    StructTools& t = ctx.struct_tools;
    // The serial belongs to the tool state and not to a series, so names go on counting across
    // workspaces and after deletions. Serial 0 gives "Seg 1" with the first palette colour, and
    // the colours start again once the palette is used up.
    const std::uint64_t c = t.seg_serial;
    const Rgb colour = kPalette[c % kPalette.size()];
    t.seg_serial = c + 1;
    const std::string name = fmt::format("Seg {}", c + 1);
    dicomseg::SegSeries* series = selected_series(ctx, ws);
    if (!series) return;
    // The empty mask takes its size from the series grid, one byte per voxel, so that it agrees
    // with the dims handed over beside it.
    const auto dims = series->grid.dims;
    series->segments.push_back(segmentation::Segmentation::from_mask(
        name, colour, dims, std::vector<std::uint8_t>(dims[0] * dims[1] * dims[2], 0)));
    slot_of(ctx, ws).segment = series->segments.size() - 1;
    ++ctx.model.model_revision;
}

// The pointer leads into the segments vector, so adding or erasing a segment can invalidate it;
// fetch it again after such a change. The index is not clamped: one past the end gives null.
segmentation::Segmentation* selected_segment(const Editing& ctx, int ws) {
    dicomseg::SegSeries* series = selected_series(ctx, ws);
    const std::size_t i = slot_of(ctx, ws).segment;
    if (!series || i >= series->segments.size()) return nullptr;
    return &series->segments[i];
}

void rebind_seg_series(const Editing& ctx, int ws) {
    StudySlot& s = slot_of(ctx, ws);
    if (!s.study || !s.study->volume) return;
    const volume::Volume& v = *s.study->volume;
    const std::string u = displayed_uids(*s.study).first;
    const std::string& f = v.frame_of_reference_uid;
    bool changed = false;
    for (auto& series : s.study->seg_series) {
        // An unbound series is taken by frame of reference, but only when the volume has one.
        // Without the check for an empty f, two blank frames would compare equal and tie unrelated
        // lattices together.
        const bool bound = series.referenced_series_uid == u || (!f.empty() && series.referenced_series_uid.empty() &&
                                                                 series.grid.frame_of_reference_uid == f);
        if (bound && series.rebind(v)) changed = true;
    }
    if (changed) ++ctx.model.model_revision;
}

void clear_grow_preview(const Editing& ctx) {
    if (ctx.struct_tools.stroke_voxels.empty()) return;
    // Only the listed voxels are visited, not the whole mask: a 512 x 512 x 300 volume has
    // 78,643,200 entries, while a preview may light a few thousand. The bounds test skips indices
    // left from a larger mask.
    for (std::uint32_t v : ctx.struct_tools.stroke_voxels)
        if (v < ctx.struct_tools.stroke_mask.size()) ctx.struct_tools.stroke_mask[v] = 0;
    ctx.struct_tools.stroke_voxels.clear();
    ++ctx.struct_tools.stroke_revision;
}

void sync_grow_preview(const Editing& ctx) {
    auto& session = ctx.struct_tools.grow_session;
    if (!session) return;
    // The capped flag is copied before anything else, so the session carries it even when no voxel
    // is lit.
    session->capped = ctx.struct_tools.grow.capped();
    const StudySlot& s = slot_of(ctx, session->ws);
    // Without a volume n is 0: the mask becomes empty and every selected voxel is skipped below,
    // so the preview goes dark.
    const std::size_t n = s.study && s.study->volume ? s.study->volume->grid().voxel_count() : 0;
    // A different voxel count means the listed indices belong to another lattice. The mask is
    // zeroed as a whole and the list dropped, so that they are not used to clear voxels of the new
    // one.
    if (ctx.struct_tools.stroke_mask.size() != n) {
        ctx.struct_tools.stroke_mask.assign(n, 0);
        ctx.struct_tools.stroke_voxels.clear();
    }
    for (std::uint32_t v : ctx.struct_tools.stroke_voxels)
        if (v < ctx.struct_tools.stroke_mask.size()) ctx.struct_tools.stroke_mask[v] = 0;
    ctx.struct_tools.stroke_voxels.clear();
    // Afterwards stroke_voxels lists the voxels lit here, which the next sync or clear relies on
    // to put them out again.
    for (std::uint32_t v : ctx.struct_tools.grow.selected()) {
        if (v >= ctx.struct_tools.stroke_mask.size()) continue;
        ctx.struct_tools.stroke_mask[v] = 1;
        ctx.struct_tools.stroke_voxels.push_back(v);
    }
    ++ctx.struct_tools.stroke_revision;
}

// The session can go first because clear_grow_preview works from stroke_voxels and does not look
// at the session.
void end_grow_session(const Editing& ctx) {
    ctx.struct_tools.grow_session.reset();
    ctx.struct_tools.grow_drag = false;
    clear_grow_preview(ctx);
    ctx.struct_tools.grow = segmentation::GrowState{};
}

std::string MaskReadout::text() const {
    return fmt::format("{:.2f} cm³ · {} slice(s) · {} voxels", cm3, slices, voxels);
}

std::optional<MaskReadout> mask_readout(const Editing& ctx, int ws) {
    const segmentation::Segmentation* seg = selected_segment(ctx, ws);
    if (!seg) return std::nullopt;
    const auto& sp = slot_of(ctx, ws).study->volume->spacing;
    ReadoutCache& c = ctx.struct_tools.readout;
    // The segment's address alone does not identify it, since another segment can move to the same
    // place after an erase. Its revision catches mask edits, and model_revision catches changes to
    // the list.
    if (!c.valid || c.segment != seg || c.revision != seg->revision() || c.model != ctx.model.model_revision) {
        const auto& d = seg->dims();
        const std::size_t plane = d[0] * d[1];
        std::size_t slices = 0;
        const auto& m = seg->mask();
        // Only the slices of the segment's box can hold a voxel.
        if (seg->extent() && plane > 0) {
            // The box's upper corner is inclusive. For a box over slices 10 to 12 three planes are
            // tested, and if 11 is empty the count is 2.
            for (std::size_t z = seg->extent()->first[2]; z <= seg->extent()->second[2] && z < d[2]; ++z) {
                const auto* p = m.data() + z * plane;
                if (std::any_of(p, p + plane, [](std::uint8_t b) { return b != 0; })) ++slices;
            }
        }
        c = ReadoutCache{seg, seg->revision(), ctx.model.model_revision, true, slices, seg->voxel_count()};
    }
    // The spacing is applied outside the cache, which holds plain counts. Cubic millimetres
    // divided by 1000 give cm³: 8000 voxels of 1 x 1 x 2 mm make 16 cm³.
    return MaskReadout{static_cast<double>(c.voxels) * sp.x * sp.y * sp.z / 1000.0, c.slices, c.voxels};
}

// An action that ends in an error message returns early and leaves model_revision as it was; the
// others reach the increment at the end. After a delete, seg no longer refers to the removed
// segment and must not be used.
void apply_mask_act(const Editing& ctx, int ws, MaskAct act) {
    StudySlot& s = slot_of(ctx, ws);
    segmentation::Segmentation* seg = selected_segment(ctx, ws);
    if (!seg) return;
    const volume::Grid grid = s.study->volume->grid();
    const morphology::Spacing spacing{grid.spacing.x, grid.spacing.y, grid.spacing.z};
    switch (act) {
        case kKeepLargest:
        case kRemoveHoles: {
            // The cleanup works in place on a copy, and replace_mask then installs the result as a
            // whole. Each of the two actions switches on just its own flag.
            std::vector<std::uint8_t> mask = seg->mask();
            progress::Quiet quiet;
            structops::Cleanup{0.0, 0.0, act == kRemoveHoles, act == kKeepLargest}.apply(mask, grid, quiet);
            seg->replace_mask(std::move(mask));
            break;
        }
        case kGrowMask:
        case kShrinkMask: {
            const double r = ctx.struct_tools.seg_margin_mm;
            auto made = act == kGrowMask ? morphology::dilate_mm(seg->mask(), seg->dims(), spacing, r)
                                         : morphology::erode_mm(seg->mask(), seg->dims(), spacing, r);
            // On failure the error goes to the status line and the segment keeps its old mask.
            if (!made) {
                ctx.model.status = fmt::format("{:#}", made.error());
                return;
            }
            seg->replace_mask(std::move(*made));
            break;
        }
        case kClearMask: seg->replace_mask(std::vector<std::uint8_t>(seg->mask().size(), 0)); break;
        case kDeleteSegment: {
            auto& segs = s.study->seg_series[s.seg_series].segments;
            segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(s.segment));
            // The index stays put, so the following segment becomes selected. Deleting the last of
            // three, index 2, leaves two and selects index 1.
            s.segment = segs.empty() ? 0 : std::min(s.segment, segs.size() - 1);
            break;
        }
        case kToRoi: {
            // The contours are traced before a ROI is made, so an empty mask leaves no empty ROI
            // behind.
            auto traced = segmentation::mask_to_roi(*seg, grid, 0);
            if (traced.contours.empty()) {
                ctx.model.status =
                    fmt::format("{} has no voxels, so there is nothing to make contours from.", seg->name);
                return;
            }
            // Name and colour are copied out before new_roi changes the study, so nothing after
            // that call reads through seg.
            const std::string name = seg->name;
            const Rgb colour = seg->color;
            const auto made = new_roi(drawing(ctx), ws, name, "ORGAN");
            if (!made) return;
            auto& sets = s.study->structure_sets;
            // The index from new_roi is checked against the set that is selected now, since the
            // contours go into that one.
            if (s.set < sets.size() && *made < sets[s.set].rois.size()) {
                auto& roi = sets[s.set].rois[*made];
                roi.contours = std::move(traced.contours);
                roi.color = colour;
            }
            // Turns segment editing off, so that work goes on in the new ROI.
            ctx.struct_tools.edit_segment = false;
            break;
        }
    }
    ++ctx.model.model_revision;
}

void seg_edit_section(const Editing& ctx, int ws) {
    segmentation::Segmentation* seg = selected_segment(ctx, ws);
    if (!seg) return;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 10.0f, p.y + 10.0f),
                                              IM_COL32(seg->color[0], seg->color[1], seg->color[2], 255), 2.0f);
    // The draw list paints without taking up layout space. This dummy reserves the same 10 x 10
    // area, so the name lands beside the swatch and not on top of it.
    ImGui::Dummy(ImVec2(10.0f, 10.0f));
    ImGui::SameLine();
    ImGui::TextUnformatted(fmt::format("✏ {}", seg->name).c_str());
    if (const auto r = mask_readout(ctx, ws)) ImGui::TextDisabled("%s", r->text().c_str());
    // Buttons just record their action, which runs after the last row, because an action may
    // delete the segment these rows were drawn for.
    std::optional<MaskAct> act;
    ImGui::TextUnformatted("Tidy");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "The two things a painted or thresholded mask usually needs, and the same pass the "
            "generators and the auto tools use");
    if (widgets::small_tip_button("Keep largest",
                                  "Throw away every connected piece but the biggest: the specks a "
                                  "threshold picks up, gone in one pass"))
        act = kKeepLargest;
    ImGui::SameLine();
    if (widgets::small_tip_button("Remove holes",
                                  "Fill the enclosed holes slice by slice - the marrow inside a bone, "
                                  "the lumen inside a wall"))
        act = kRemoveHoles;
    ImGui::TextUnformatted("Grow and shrink");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "A true millimetre margin on the volume's own lattice, not a pixel count: anisotropic "
            "spacing is accounted for");
    ImGui::SetNextItemWidth(90.0f);
    ImGui::DragFloat("##margin", &ctx.struct_tools.seg_margin_mm, 0.5f, 0.1f, 50.0f, "%.1f mm");
    ImGui::SameLine();
    if (widgets::small_tip_button("➕ Grow", "Dilate the mask by that margin")) act = kGrowMask;
    ImGui::SameLine();
    if (widgets::small_tip_button("➖ Shrink", "Erode the mask by that margin")) act = kShrinkMask;
    ImGui::TextUnformatted("Whole segmentation");
    if (widgets::small_tip_button("▣ To RT structure",
                                  "Convert this mask to closed planar contours in the active structure set, and go on "
                                  "editing it there. The segmentation stays where it is"))
        act = kToRoi;
    ImGui::SameLine();
    if (widgets::small_tip_button("Clear", "Empty the mask, keeping the segmentation")) act = kClearMask;
    ImGui::SameLine();
    if (widgets::small_tip_button("🗑 Delete", "Remove this segmentation from the series")) act = kDeleteSegment;
    if (act) apply_mask_act(ctx, ws, *act);
}

}  // namespace qrv::app::editor
