/*
 * Puts masks from finished tools into a study as contour structures, as mask segments, or both,
 * and moves the selection to what was added. The kind of output is a number: 0 gives segments
 * only, 1 structures only, other values both. The poll at the end takes the finished copy job's
 * result and passes it to the per-phase filing, while the other two filing functions work on the
 * displayed volume's lattice. They change the workspace slot in place and raise the model's
 * revision as their last step, so an early return leaves the revision alone.
 */
#include "app/structure/tools/filing.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "analysis/landing.hpp"
#include "app/platform/shell.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/job_polls.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::app::editor {

namespace {

// The checked access throws for a workspace number out of range; a negative one turns into a huge
// index and throws too.
StudySlot& slot_of(const Editing& ctx, int ws) { return ctx.model.slots.at(static_cast<std::size_t>(ws)); }

// Tries "GTV (2)", "GTV (3)" and so on until no structure of the set bears the name. Names are
// compared exactly, so "gtv" does not clash with "GTV".
std::string free_name(const rtstruct::StructureSet& set, const std::string& name) {
    auto used = [&](const std::string& n) {
        return std::any_of(set.rois.begin(), set.rois.end(), [&](const rtstruct::Roi& r) { return r.name == n; });
    };
    if (!used(name)) return name;
    for (std::size_t k = 2;; ++k)
        if (auto n = fmt::format("{} ({})", name, k); !used(n)) return n;
}

}  // namespace

// Structures are made before segments because the segment part moves the masks away. A locked
// target set returns before either part, so no segments are filed then even when both were asked
// for.
std::size_t land_masks(const Editing& ctx, int ws, const ToolOutput& o, std::string_view roi_type,
                       std::string_view default_name, std::vector<segmentation::Segmentation> masks) {
    StudySlot& s = slot_of(ctx, ws);
    if (masks.empty() || !s.study) return 0;
    const std::size_t n = masks.size();
    if (o.output != 0) {
        std::size_t set_index = 0;
        // The target is an index chosen earlier, so it is checked against the present list; one
        // that is out of range leads to a new set, as no target does.
        const bool existing = o.target_set && *o.target_set < s.study->structure_sets.size();
        if (existing) {
            set_index = *o.target_set;
        } else {
            const auto made = sets::new_set(ctx, ws, false);
            if (!made) {
                ctx.model.status = "There is no image volume to draw the contours on.";
                return 0;
            }
            set_index = *made;
            const std::string trimmed(text::trim(o.set_name));
            // Only a new set gets the typed name, or the default when that is blank; an existing
            // set keeps its label.
            s.study->structure_sets[set_index].label = trimmed.empty() ? std::string(default_name) : trimmed;
        }
        auto& set = s.study->structure_sets[set_index];
        if (set.approved) {
            ctx.model.notice =
                fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set.label);
            return 0;
        }
        const volume::Grid grid = s.study->volume->grid();
        // Numbers continue after the highest one in use and gaps are not filled: with 1, 2 and 7
        // present, three masks get 8, 9 and 10. An empty set starts at 1.
        std::int32_t top = 0;
        for (const auto& r : set.rois) top = std::max(top, r.number);
        // The contours of every mask at once on the pool, in mask order; names and numbers after.
        std::vector<rtstruct::Roi> made(masks.size());
        // Each task writes only its own element, and top stays unchanged until the loop below, so
        // the tasks share no written state and the numbers don't depend on which finishes first.
        par::for_each_index(masks.size(), [&](std::size_t i) {
            made[i] = segmentation::mask_to_roi(masks[i], grid, top + 1 + static_cast<std::int32_t>(i));
        });
        for (std::size_t i = 0; i < masks.size(); ++i) {
            const auto& m = masks[i];
            rtstruct::Roi roi = std::move(made[i]);
            ++top;
            // The name is chosen after the earlier masks were added, so two masks named "GTV" in
            // one batch become "GTV" and "GTV (2)".
            roi.name = free_name(set, m.name);
            roi.color = m.color;
            roi.interpreted_type = std::string(roi_type);
            set.rois.push_back(std::move(roi));
        }
        // When the set is already selected, resizing keeps the user's hidden structures hidden and
        // shows just the new ones. Otherwise the selection moves to this set, and all flags are
        // reset because the old ones belonged to another list.
        if (set_index == s.set) {
            s.roi_visible.resize(set.rois.size(), true);
        } else {
            s.set = set_index;
            s.roi_visible.assign(set.rois.size(), true);
        }
    }
    if (o.output != 1 && ensure_seg_series(ctx, ws)) {
        auto& series = s.study->seg_series[s.seg_series];
        // Segments carry no position of their own here, so they are added only to a series on the
        // displayed volume's lattice.
        if (series.grid.matches(s.study->volume->grid())) {
            const std::size_t first = series.segments.size();
            for (auto& m : masks)
                if (m.dims() == series.grid.dims) series.segments.push_back(std::move(m));
            // Selects the first segment added, and leaves the selection alone if none was.
            if (series.segments.size() > first) s.segment = first;
        }
    }
    ++ctx.model.model_revision;
    return n;
}

std::size_t land_phases(const Editing& ctx, int ws, std::string_view group, std::uint8_t kind,
                        std::string_view roi_type, std::vector<workflow::group::PhaseCopy> phases) {
    StudySlot& s = slot_of(ctx, ws);
    if (!s.study) return 0;
    loader::LoadedStudy& st = *s.study;
    std::vector<std::string> notes;
    std::size_t reached = 0;
    for (auto& phase : phases) {
        // Notes are kept even for a phase that has no segments or is skipped below.
        notes.insert(notes.end(), phase.notes.begin(), phase.notes.end());
        if (phase.segments.empty()) continue;
        // Phases are matched by series UID, not by index, so a changed series list cannot send
        // masks to the wrong phase.
        const bool present = std::any_of(st.series.begin(), st.series.end(), [&](const loader::SeriesInfo& x) {
            return x.series_instance_uid == phase.series_uid;
        });
        if (!present) {
            notes.push_back(fmt::format("phase {}: its image series is no longer in the workspace", phase.phase));
            continue;
        }
        bool got = false;
        if (kind != 0) {
            std::vector<propagate::Propagated> items;
            for (const auto& seg : phase.segments) {
                propagate::Propagated p;
                p.name = seg.name;
                p.mask = seg.mask();
                p.colour = seg.color;
                p.landed_voxels = seg.voxel_count();
                items.push_back(std::move(p));
            }
            const auto landed = workflow::group::land_items_as(st, phase.series_uid, phase.study_uid, phase.grid, items,
                                                               fmt::format("{} {}", group, phase.phase), roi_type);
            // Structures count as landed if at least one item came back with a name.
            if (landed &&
                std::any_of(landed->names.begin(), landed->names.end(), [](const auto& x) { return x.has_value(); }))
                got = true;
        }
        if (kind != 1) {
            dicomseg::SegSeries* target = nullptr;
            // The search runs on after a match, so of several segment series on this image series
            // the last one receives the segments.
            for (auto& series : st.seg_series)
                if (series.referenced_series_uid == phase.series_uid) target = &series;
            if (target) {
                for (const auto& seg : phase.segments) {
                    // The mask must have the target's dimensions, so it is resampled whenever the
                    // two lattices differ.
                    std::vector<std::uint8_t> mask =
                        phase.grid.matches(target->grid)
                            ? seg.mask()
                            : dicomseg::resample_mask(seg.mask(), phase.grid, target->grid);
                    target->segments.push_back(
                        segmentation::Segmentation::from_mask(seg.name, seg.color, target->grid.dims, std::move(mask)));
                    target->segments.back().description = seg.description;
                }
            } else {
                st.seg_series.push_back(phase.seg_series(group));
            }
            got = true;
        }
        if (got) ++reached;
    }
    // The notes become the status text, one per line, and the selection stays as it was. If any
    // phase was reached, they join the study's warnings instead.
    if (reached == 0) {
        std::string joined;
        for (const auto& m : notes) joined += (joined.empty() ? "" : "\n") + m;
        ctx.model.status = joined.empty() ? std::string("nothing reached any phase") : joined;
        return 0;
    }
    st.warnings.insert(st.warnings.end(), notes.begin(), notes.end());
    rebind_seg_series(ctx, ws);
    if (kind != 1 && st.active_series < st.series.size()) {
        const std::string& uid = st.series[st.active_series].series_instance_uid;
        // Counts down from the end to find the newest series on the active image series: with
        // three, it looks at 2, 1, 0. The test comes before the decrement, so the unsigned index
        // never wraps inside the loop. The last segment is selected, or 0 if there are none.
        for (std::size_t i = st.seg_series.size(); i-- > 0;) {
            if (st.seg_series[i].referenced_series_uid != uid) continue;
            s.seg_series = i;
            s.segment = st.seg_series[i].segments.empty() ? 0 : st.seg_series[i].segments.size() - 1;
            break;
        }
    }
    ++ctx.model.model_revision;
    return reached;
}

// The lattice and the dimensions are both checked before the label map is read; only label 1
// becomes part of the segment.
std::optional<std::size_t> add_colored_segmentation(const Editing& ctx, int ws, std::string name,
                                                    std::array<std::uint8_t, 3> colour, std::array<std::size_t, 3> dims,
                                                    std::span<const std::uint8_t> labels) {
    if (!ensure_seg_series(ctx, ws)) return std::nullopt;
    StudySlot& s = slot_of(ctx, ws);
    auto& series = s.study->seg_series[s.seg_series];
    if (!s.has_volume() || !series.grid.matches(s.study->volume->grid()) || dims != series.grid.dims)
        return std::nullopt;
    series.segments.push_back(segmentation::Segmentation::from_label_map(std::move(name), colour, dims, labels, 1));
    s.segment = series.segments.size() - 1;
    ++ctx.model.model_revision;
    return s.segment;
}

void poll_phases_copy(const Editing& ctx) {
    auto& slot = ctx.model.jobs[kPhasesCopyJob];
    if (!slot || !ctx.shell) return;
    auto value = poll_job(*ctx.shell, slot, "Copy to phases", ctx.model.status);
    // A slot that is still filled means the job has not ended, so the stored request must stay for
    // a later frame.
    if (slot) return;
    // The request is taken out whatever the outcome, so a failed or cancelled copy leaves none
    // behind for the next job.
    const std::optional<PhasesCopy> taken = std::exchange(ctx.struct_tools.phases_copy, std::nullopt);
    if (!value || !taken) return;
    if (!*value) {
        if (!is_cancellation(value->error()))
            ctx.model.status = fmt::format("Copy to phases failed: {:#}", value->error());
        return;
    }
    const PhasesCopy& req = *taken;
    const std::size_t reached = land_phases(ctx, req.group_ws, req.group_name, req.flags[0], "GTV", std::move(**value));
    // The originals are removed only after at least one phase was reached, and only when the
    // second flag is 0; removing them earlier could lose the masks if nothing landed.
    if (reached > 0 && req.flags[1] == 0) sets::remove_carried(ctx, req);
}

}  // namespace qrv::app::editor

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_phases_copy_row{editor::kPhasesCopyKind, jobs::Stage::Start, &editor::poll_phases_copy};
}  // namespace
}  // namespace qrv::app
